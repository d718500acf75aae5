#pragma once
// The shared calculation of the complement images 1 - F0/Fi, 1 - F0/Fj and
// 1 - Fi/Fm: two named frames of the "PSD" measurement, 1 - a / b where
// b > a, everything else NaN.
#include <string>

#include "core/source_location.h"
#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

struct OneMinusRatio {
  const InductionTexts& texts;
  std::string numerator;    // frame name of a
  std::string denominator;  // frame name of b
  // Whether automatic contrast falls back to `value_range` for bounds that
  // are not finite.
  bool fallback = true;
};

// Per pixel: 1 - a / b in float32 where b > a (as stored) and b > 0 as a
// float32; NaN elsewhere. ValueError for frames of two shapes.
Image one_minus_ratio_image(const Image& a, const Image& b);

// The whole run of a complement member: its arguments, the frames, the
// image, the bounds and the record. A missing frame gives the error record
// "Required images (a, b) not found in PSD measurement for <label>
// calculation" without prefix or log line; every other failure the frame's
// prefixed error record, logged as from `loc` (the member's file).
ResultRecord run_one_minus_ratio(const InductionImageOperation& op, const CaptureSet& capture,
                                 const ParamMap& params, const OneMinusRatio& ratio,
                                 vx::SourceLocation loc = vx::SourceLocation::current());

}  // namespace vx

#pragma once
// Values derived from an OJIP frame sequence: initial slope and M0, frame
// rate, area between Fm and the curve before the Fm frame, time of Fm and
// of the highest mean.
#include <cstdint>
#include <optional>
#include <string>

#include "measurements/induction/ojip_frames.h"

namespace vx {

// Initial slope of the dark-adapted curve from the two records at the
// smallest indices. Normalised by Fv = Fm - F1 when the second record is
// "Fj", raw otherwise.
struct InitialSlope {
  double slope_per_ms = 0.0;
  std::optional<double> m0;
  std::string kind;  // "normalized (Fj=2nd frame)" or "raw"
  int64_t first_index = 0;
  int64_t second_index = 0;
};
// None when there are fewer than two records, a mean is missing, or the
// second time stamp is missing or not above 0.
std::optional<InitialSlope> psd_initial_slope(const OjipFrameMap& frames, const OjipNameMap& names);

// Light-adapted slope per microsecond: (second mean - first mean) divided by
// the second time stamp; none under the same conditions as above.
std::optional<double> psl_initial_slope(const OjipFrameMap& frames);

// Frame rate estimated from the records' time stamps, sorted: (count - 1)
// over the span in seconds. None with fewer than two stamps or no span.
// The dark-adapted form divides by the span in seconds; the light-adapted
// form divides the interval count by the span in microseconds, then scales.
std::optional<double> psd_estimated_fps(const OjipFrameMap& frames);
std::optional<double> psl_estimated_fps(const OjipFrameMap& frames);

// Area between the named record's mean and the curve before it: the sum of
// (peak mean - mean at i) over the present indices 0 <= i < its index with a
// mean, divided by fps. None unless the record is in the sequence at an
// index above 0 with a mean and fps is above 0.
struct AreaResult {
  double area = 0.0;
  int64_t peak_index = 0;
};
std::optional<AreaResult> area_before_peak(const OjipFrameMap& frames, const OjipRecord& peak,
                                           std::optional<double> fps);

// The (time stamp, mean) of the first record with the largest mean, among
// those with both; none when there is no such record.
std::optional<TimedMean> highest_mean(const OjipFrameMap& frames);

// A record's time stamp in milliseconds; none without record or stamp.
std::optional<double> timestamp_ms(const OjipRecord& record);

}  // namespace vx

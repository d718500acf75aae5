#pragma once
// What the segmentation mask operations share: reading the call, the six
// post-processing parameters, the clean-up tail (cleaning, bool mask,
// constraint to the current mask), the "MEASUREMENT/IMAGE" channel of the
// threshold operations, and small array helpers.
//
// Failures come in three kinds that callers tell apart:
//   TypeError     an argument of the wrong kind, raised before any work;
//   ValueError    an empty result (texts telling the user what to adjust);
//   RuntimeError  "<Kind> segmentation failed. Check logs or contact
//                 support.", thrown with std::throw_with_nested so that the
//                 caught failure is its cause (std::rethrow_if_nested).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "capture/measurement_core.h"
#include "core/errors.h"
#include "core/image.h"
#include "core/logger.h"
#include "core/source_location.h"
#include "core/value.h"
#include "operations/framework/op_core.h"

namespace vx {

class CaptureSet;

// The post-processing switches and sizes of one call.
struct PostProcessing {
  bool remove_small_objects = false;
  int64_t min_object_size = 0;
  bool fill_holes = false;
  int64_t max_hole_size = 0;
  bool remove_one_pixels = false;
  bool invert = false;
};

namespace segmentation {

// ---- Reading the call ----

// The six post-processing keywords: switches by truth value (a text is a
// TypeError), the two sizes within their declared bounds (ValueError).
PostProcessing read_post_processing(const ParamReader& args);
// What apply() takes for an omitted switch: every post-processing step off,
// where the form offers small-object removal and the erosion on.
ParamMap post_processing_call_defaults();

// ---- Parameters ----

// The six post-processing parameters, with the form defaults that switch
// small-object removal and the one-pixel erosion on.
std::vector<OperationParameter> post_processing_parameters();
// The channel parameter of the threshold operations, with the preference
// list ["CHL/Chlfl", "SPC/NIR", "APH/FarRed", "Fm"] as its default.
OperationParameter channel_parameter();

// ---- Log texts ----

// "True" / "False".
std::string flag_text(bool b);
// An image value as text: whole numbers for integer element types.
std::string value_text(double v, DType t);

// ---- Images and masks ----

// Whether `images` holds an array under `name`.
bool has_image(const ImageSet& images, const std::string& name);
// Three 2-D images as the channels of one image, in the order given. Images
// of different element types are stacked as float64.
Image stack_channels(const Image& c0, const Image& c1, const Image& c2);
// Row r of the image, every element converted to double, into `out`
// (cols x channels values).
void row_as_doubles(const Image& img, int r, double* out);
// Every element as (value - lo) / (hi - lo) x 255 in 32-bit floats,
// saturated to 0..255 and truncated to uint8; NaN becomes 0. Needs hi > lo.
Image stretch_to_uint8(const Image& img, double lo, double hi);
// A 0/255 uint8 mask from a bool (or any 0/non-zero single-channel) mask.
Image to_u8_mask(const Image& mask);
// 0 and 255 swapped.
Image invert_u8_mask(const Image& mask_u8);
// Number of non-zero elements of a single-channel mask.
int64_t positive_pixels(const Image& mask);
// ValueError unless `current_mask` is a single-channel rows x cols mask.
void check_mask_shape(const Image& current_mask, int rows, int cols);

// Inside a catch block: throws RuntimeError "<kind_word> segmentation
// failed. Check logs or contact support." with the caught failure nested.
[[noreturn]] void throw_wrapped(const std::string& kind_word);
// "<kind_word> segmentation failed. Check logs or contact support."
std::string wrapped_message(const std::string& kind_word);

// The members' epilogue around `steps` (their segmentation and clean-up
// tail, giving the final mask): a failure is logged as `error_line` and its
// text, from the caller's file, and raised again by throw_wrapped(); a mask
// without positive pixels raises ValueError `empty_message`. Steps that give
// std::optional<Image> end the run with nullopt unchecked.
template <class Steps>
auto segmented(Steps&& steps, const std::string& error_line, const std::string& kind_word,
               const char* empty_message, vx::SourceLocation loc = vx::SourceLocation::current()) {
  decltype(steps()) mask;
  try {
    mask = steps();
  } catch (const std::exception& e) {
    logger.error(error_line + error_text(e), loc);
    throw_wrapped(kind_word);
  }
  if constexpr (std::is_same_v<decltype(mask), Image>) {
    if (positive_pixels(mask) == 0) throw ValueError(empty_message);
  } else {
    if (mask && positive_pixels(*mask) == 0) throw ValueError(empty_message);
  }
  return mask;
}

}  // namespace segmentation

// Base of the segmentation operations: preview is apply without the current
// mask, and the clean-up tail every member runs after its own segmentation.
class SegmentationOperation : public MaskOperation {
 protected:
  // The full, unconstrained segmentation; the caller constrains it.
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;

  // Cleaning steps in their fixed order on a 0/255 mask (inversion has been
  // done), then the bool mask and its constraint to `current_mask`. With
  // `step_logs`, one debug line per step, each starting with `prefix`
  // ("BinarySegmentation.apply: ").
  Image finish_mask(Image mask_u8, const PostProcessing& pp,
                    const std::optional<Image>& current_mask, const std::string& prefix,
                    bool step_logs = true) const;
  // The colour members' tail: the count line of the raw 0/255 mask, the
  // inversion when asked, finish_mask, and the closing count line.
  Image finish_colour_mask(Image mask_u8, const PostProcessing& pp,
                           const std::optional<Image>& current_mask,
                           const std::string& prefix) const;
};

// The measurement image a "MEASUREMENT/IMAGE" channel names, fetched as the
// threshold operations do. Logs with `prefix`; nullopt (after its error
// line, whose text without the prefix goes to `why`) where the operation
// returns the empty mask.
std::optional<Image> fetch_channel_image(const CaptureSet& image_stack, const std::string& code,
                                         const std::string& image_name, const std::string& prefix,
                                         const std::string& found_line, std::string& why);

}  // namespace vx

/*
 * Turns one measurement image into a mask by testing each pixel against a closed value range.
 * do_apply reads the arguments, splits the channel text into measurement and image name, then
 * hands a lambda to segmented, which runs fetching, range test and clean-up under one error
 * handler. Trouble ends in one of two ways: a channel that cannot be resolved or fetched records a
 * step failure and returns the capture's empty mask, whereas a failure during processing, or a
 * final mask without positive pixels, is thrown.
 */
#include "operations/mask/segmentation/threshold_mask.h"

#include <algorithm>
#include <opencv2/core.hpp>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

// Goes in front of log lines only; the texts given to record_step_failure are passed without it.
constexpr const char* kPrefix = "BinarySegmentation.apply: ";
// Text of the ValueError that segmented throws. The count is taken after clean-up and the
// constraint to the current mask, so it also appears when pixels matched the range but none
// survived those steps.
constexpr const char* kEmpty =
    "No pixels matched the threshold range. Adjust the threshold parameters.";

// Bound i of the range as a double. Entries past the second are ignored. It is called inside the
// steps lambda, so its IndexError or TypeError is logged by segmented and reaches the caller
// nested in a RuntimeError.
double bound(const ValueList& threshold, size_t i) {
  if (threshold.size() <= i) {
    throw IndexError("Parameter 'threshold': expected two bounds [low, high], got " +
                     std::to_string(threshold.size()));
  }
  const Value& v = threshold[i];
  if (!(v.is_int() || v.is_real() || v.is_bool())) {
    throw TypeError(std::string("Parameter 'threshold': bounds must be numbers, got ") +
                    v.kind_phrase());
  }
  return v.as_number();
}

// 0/255 mask of the closed range [lo, hi], or of its outside; NaN in neither.
// Compared as doubles on the image's own element type.
Image range_mask(const Image& image, double lo, double hi, bool invert) {
  cv::Mat out(image.rows(), image.cols(), CV_8U);
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < image.rows(); ++r) {
      const T* p = image.row<T>(r);
      uint8_t* o = out.ptr<uint8_t>(r);
      for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
        const double v = static_cast<double>(p[c]);
        // With lo 100 and hi 200, the values 100 and 200 are on and 201 is off; inverted, 99 and
        // 201 are on and 200 is off. Every comparison with NaN is false, which keeps such pixels
        // off both ways, whereas swapping 0 and 255 afterwards would turn them on. If lo exceeds
        // hi, the plain test matches nothing and the inverted one every value but NaN.
        const bool on = invert ? (v < lo || v > hi) : (v >= lo && v <= hi);
        o[c] = on ? 255 : 0;
      }
    }
  });
  return Image(out, DType::UInt8);
}

}  // namespace

std::vector<OperationParameter> BinarySegmentation::get_parameters() {
  std::vector<OperationParameter> params{
      segmentation::channel_parameter(),
      OperationParameter(
          {.name = "threshold",
           .param_type = ParameterType::RANGE,
           .default_value = Value::list({4000, 65535}),
           .min_value = 0,
           .max_value = 65535,
           .description = "Threshold range for binary segmentation (min, max values)"}),
  };
  // The returned vector lives until the loop ends, so its elements can be moved out. The clean-up
  // parameters follow channel and threshold.
  for (auto& p : segmentation::post_processing_parameters()) params.push_back(std::move(p));
  return params;
}

std::optional<Image> BinarySegmentation::do_apply(const CaptureSet& image_stack,
                                                  const std::optional<Image>& current_mask,
                                                  const ParamMap& params) {
  using namespace segmentation;
  ParamMap call_defaults = post_processing_call_defaults();
  // An omitted threshold means 0 to 32767 here, not the 4000 to 65535 that get_parameters declares
  // for the form. Changing one does not change the other.
  call_defaults["threshold"] = Value::list({0, 32767});
  const ParamReader args = read_params(params, std::move(call_defaults));
  const std::string channel = args.required_text("input_channel", "BinarySegmentation.apply");
  const ValueList threshold =
      args.optional_list("threshold").value_or(args.default_of("threshold").as_list());
  const PostProcessing pp = read_post_processing(args);

  const std::string threshold_text = text::repr(Value(threshold));
  logger.info("Applying binary segmentation mask on channel: " + channel +
              ", threshold range: " + threshold_text);
  logger.debug(
      std::string(kPrefix) + "Parameters - channel=" + channel + ", threshold=" + threshold_text +
      ", remove_small=" + flag_text(pp.remove_small_objects) + ", min_size=" +
      std::to_string(pp.min_object_size) + ", fill_holes=" + flag_text(pp.fill_holes) +
      ", max_hole_size=" + std::to_string(pp.max_hole_size) +
      ", remove_pixels=" + flag_text(pp.remove_one_pixels) + ", invert=" + flag_text(pp.invert));

  // Channel resolution: an unusable channel gives the empty mask, no error.
  Image empty = image_stack.empty_mask();
  const std::vector<std::string> types = image_stack.get_measurement_types();
  logger.debug(std::string(kPrefix) + "Available measurements: " + text::text_list(types));
  // Splits at the first slash: "SPC/NIR" gives SPC and NIR, and any further slash stays in the
  // image name.
  const size_t slash = channel.find('/');
  if (slash == std::string::npos) {
    const std::string why =
        "Invalid channel format '" + channel + "'. Expected 'MEASUREMENT/IMAGE' format";
    logger.error(std::string(kPrefix) + why);
    record_step_failure(why);
    return empty;
  }
  const std::string code = channel.substr(0, slash);
  const std::string image_name = channel.substr(slash + 1);
  if (std::find(types.begin(), types.end(), code) == types.end()) {
    const std::string why = "Measurement '" + code + "' from channel '" + channel + "' not found";
    logger.error(std::string(kPrefix) + why);
    record_step_failure(why);
    return empty;
  }
  logger.debug(std::string(kPrefix) + "Parsed channel - measurement: " + code +
               ", image: " + image_name);
  if (code.empty()) {
    const std::string why = "No valid measurement channel specified";
    logger.error(std::string(kPrefix) + why);
    record_step_failure(why);
    return empty;
  }
  logger.info(std::string(kPrefix) + "Using measurement: " + code + ", image: " + image_name);

  std::string unread;  // why the channel's image could not be had
  // Runs inside segmented, before do_apply goes on, so capturing locals by reference is fine. A
  // failed fetch fills unread and gives nullopt, before the bounds are looked at.
  const auto steps = [&]() -> std::optional<Image> {
    const std::optional<Image> image = fetch_channel_image(
        image_stack, code, image_name, kPrefix,
        std::string(kPrefix) + "Using specific image '" + image_name + "' from measurement",
        unread);
    if (!image) return std::nullopt;
    // range_mask reads one element per column, so interleaved channels would be taken for
    // neighbouring pixels.
    if (image->channels() != 1) {
      throw ValueError("Image '" + image_name + "' of shape " + image->shape_text() +
                       " is not a single-channel image");
    }
    // Both bounds are checked before the debug line below indexes threshold[0] and threshold[1]
    // directly.
    const double lo = bound(threshold, 0);
    const double hi = bound(threshold, 1);
    const auto [data_min, data_max] = arr::minmax_nan(*image);
    logger.debug(std::string(kPrefix) + "Data range: [" + value_text(data_min, image->dtype()) +
                 ", " + value_text(data_max, image->dtype()) + "], threshold range: [" +
                 text::str(threshold[0]) + ", " + text::str(threshold[1]) + "]");
    const Image mask_u8 = range_mask(*image, lo, hi, pp.invert);
    logger.debug(std::string(kPrefix) + "Binary mask created, positive pixels: " +
                 std::to_string(positive_pixels(mask_u8)));
    // finish_mask expects inversion to be done already, which is why pp.invert went into
    // range_mask. Inverting again here would undo it.
    Image final_mask = finish_mask(mask_u8, pp, current_mask, kPrefix);
    logger.info(std::string(kPrefix) + "Final mask created with " +
                std::to_string(positive_pixels(final_mask)) + " positive pixels");
    return final_mask;
  };
  std::optional<Image> mask =
      segmented(steps, std::string(kPrefix) + "Error processing measurement " + code + " - ",
                "Binary", kEmpty);
  // Only the failed fetch gives nullopt. The empty mask is returned outside segmented, so its
  // check for positive pixels does not turn this case into a ValueError.
  if (!mask) {
    record_step_failure(unread);
    return empty;
  }
  return mask;
}

OperationModule threshold_mask_module() {
  return mask_operation_module<BinarySegmentation>("threshold_mask");
}

}  // namespace vx

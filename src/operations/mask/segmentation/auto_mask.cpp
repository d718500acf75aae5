#include "operations/mask/segmentation/auto_mask.h"

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

constexpr const char* kPrefix = "AutomaticSegmentation.apply: ";
constexpr const char* kOtsuPrefix = "AutomaticSegmentation._get_otsu_threshold: ";
constexpr const char* kEmpty =
    "No pixels remained after Otsu thresholding. Try adjusting the threshold bias or channel.";

const char* const kOwnNames[] = {"input_channel",     "threshold_bias", "remove_small_objects",
                                 "min_object_size",   "fill_holes",     "max_hole_size",
                                 "remove_one_pixels", "invert"};

bool own_name(const std::string& name) {
  for (const char* n : kOwnNames)
    if (name == n) return true;
  return false;
}

// The pixels the threshold is computed from: inside `mask` (zeros
// included), else those greater than zero; all pixels when none qualify.
std::vector<double> relevant_values(const Image& image, const std::optional<Image>& mask,
                                    bool log) {
  std::vector<double> values;
  if (mask) {
    segmentation::check_mask_shape(*mask, image.rows(), image.cols());
    const Image inside(segmentation::to_u8_mask(*mask));
    values = arr::values(image, &inside);
    if (log) {
      logger.debug(std::string(kOtsuPrefix) + "Using " + std::to_string(values.size()) +
                   " masked pixels for Otsu calculation");
    }
  } else {
    for (double v : arr::values(image))
      if (v > 0) values.push_back(v);
    if (log) {
      logger.debug(std::string(kOtsuPrefix) + "Using " + std::to_string(values.size()) +
                   " non-zero pixels for Otsu calculation");
    }
  }
  if (values.empty()) {
    if (log) {
      logger.warning(std::string(kOtsuPrefix) + "No valid pixels found, using entire image");
    }
    values = arr::values(image);
  }
  return values;
}

// Smallest and largest value; NaN when any value is NaN.
std::pair<double, double> value_range(const std::vector<double>& values) {
  if (values.empty()) {
    throw ValueError("zero-size array to reduction operation minimum which has no identity");
  }
  double lo = values.front();
  double hi = values.front();
  for (double v : values) {
    if (std::isnan(v)) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return {nan, nan};
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

// 0/255 mask of the pixels at or above `threshold` (below it when `below`).
Image threshold_mask(const Image& image, double threshold, bool below) {
  cv::Mat out;
  cv::compare(arr::astype(image, DType::Float64).mat(), threshold, out,
              below ? cv::CMP_LT : cv::CMP_GE);
  return Image(out, DType::UInt8);
}

}  // namespace

std::vector<OperationParameter> AutomaticSegmentation::get_parameters() {
  std::vector<OperationParameter> params{
      segmentation::channel_parameter(),
      OperationParameter({.name = "threshold_bias",
                          .param_type = ParameterType::RANGE,
                          .default_value = 0.0,
                          .min_value = -100.0,
                          .max_value = 100.0,
                          .description = "Threshold bias adjustment (-50 to +50). Applied directly "
                                         "to Otsu threshold (0-255 range)"}),
  };
  for (auto& p : segmentation::post_processing_parameters()) params.push_back(std::move(p));
  params.push_back(OperationParameter({.name = "info_label",
                                       .param_type = ParameterType::INFO_LABEL,
                                       .default_value = "Ready to apply Otsu thresholding",
                                       .description = "Operation information"}));
  return params;
}

void AutomaticSegmentation::update_info_label(const std::string& info_text) {
  current_parameters["info_label"] = info_text;
}

Value AutomaticSegmentation::get_parameter_value(const std::string& param_name) const {
  auto it = current_parameters.find(param_name);
  return it == current_parameters.end() ? Value() : it->second;
}

double AutomaticSegmentation::_get_otsu_threshold(const Image& image,
                                                  const std::optional<Image>& mask) const {
  const std::vector<double> values = relevant_values(image, mask, true);
  const auto [lo, hi] = value_range(values);
  logger.debug(std::string(kOtsuPrefix) +
               "Relevant pixel range: min=" + segmentation::value_text(lo, image.dtype()) +
               ", max=" + segmentation::value_text(hi, image.dtype()));
  cv::Mat u8(static_cast<int>(values.size()), 1, CV_8U);
  if (hi > lo) {
    for (size_t i = 0; i < values.size(); ++i) {
      u8.at<uint8_t>(static_cast<int>(i)) =
          static_cast<uint8_t>((values[i] - lo) / (hi - lo) * 255.0);
    }
  } else {
    logger.warning(std::string(kOtsuPrefix) +
                   "Image has uniform values (min=" + segmentation::value_text(lo, image.dtype()) +
                   ", max=" + segmentation::value_text(hi, image.dtype()) +
                   "), using threshold 128");
    u8.setTo(128);
  }
  cv::Mat unused;
  return cv::threshold(u8, unused, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
}

std::optional<Image> AutomaticSegmentation::do_apply(const CaptureSet& image_stack,
                                                     const std::optional<Image>& current_mask,
                                                     const ParamMap& params) {
  using namespace segmentation;
  const std::string channel =
      required_text_arg(params, "input_channel", "AutomaticSegmentation.apply");
  const double bias = number_arg(params, "threshold_bias", 0.0);
  const PostProcessing pp = read_post_processing(read_params(params));

  ParamMap stored;
  stored["input_channel"] = channel;
  stored["threshold_bias"] = bias;
  stored["remove_small_objects"] = pp.remove_small_objects;
  stored["min_object_size"] = pp.min_object_size;
  stored["fill_holes"] = pp.fill_holes;
  stored["max_hole_size"] = pp.max_hole_size;
  stored["remove_one_pixels"] = pp.remove_one_pixels;
  stored["invert"] = pp.invert;
  for (const auto& [name, value] : params)
    if (!own_name(name)) stored[name] = value;
  current_parameters = std::move(stored);

  logger.info("Applying automatic segmentation mask on channel: " + channel);
  logger.debug(std::string(kPrefix) + "Parameters - channel=" + channel +
               ", remove_small=" + flag_text(pp.remove_small_objects) + ", min_size=" +
               std::to_string(pp.min_object_size) + ", fill_holes=" + flag_text(pp.fill_holes) +
               ", max_hole_size=" + std::to_string(pp.max_hole_size) + ", remove_pixels=" +
               flag_text(pp.remove_one_pixels) + ", invert=" + flag_text(pp.invert));

  Image empty = image_stack.empty_mask();
  const size_t slash = channel.find('/');
  if (slash == std::string::npos) {
    logger.error(std::string(kPrefix) + "Invalid channel format '" + channel +
                 "'. Expected format: 'MEASUREMENT/IMAGE'");
    return empty;
  }
  const std::string code = channel.substr(0, slash);
  const std::string image_name = channel.substr(slash + 1);
  logger.info(std::string(kPrefix) + "Using measurement: " + code + ", image: " + image_name);

  Image final_mask;
  try {
    const std::optional<Image> found = fetch_channel_image(
        image_stack, code, image_name, kPrefix,
        std::string(kPrefix) + "Using image '" + image_name + "' from measurement '" + code + "'");
    if (!found) return empty;
    const Image& image = *found;
    if (image.channels() != 1) {
      throw ValueError("Image '" + image_name + "' of shape " + image.shape_text() +
                       " is not a single-channel image");
    }
    const DType t = image.dtype();

    const double otsu = _get_otsu_threshold(image, current_mask);
    logger.debug(std::string(kPrefix) + "Otsu threshold: " + text::real(otsu));
    const auto [lo, hi] = value_range(relevant_values(image, current_mask, false));
    logger.debug(std::string(kPrefix) + "Image value range: min=" + value_text(lo, t) +
                 ", max=" + value_text(hi, t));

    double b = otsu + bias;
    b = std::isnan(b) ? 255.0 : std::max(std::min(b, 255.0), 0.0);
    logger.debug(std::string(kPrefix) + "Otsu threshold: " + text::real(otsu) + ", after bias (" +
                 text::real(bias) + "): " + text::real(b));
    const double T = hi > lo ? lo + (b / 255.0) * (hi - lo) : lo;
    logger.debug(std::string(kPrefix) +
                 "Final threshold value in original scale: " + text::real(T));

    const std::string info =
        "Otsu threshold: " + text::fixed(T, 3) + " | Channel: " + code + "/" + image_name;
    update_info_label(info);
    logger.info("AutomaticSegmentation: Updated info_label with: " + info);
    logger.debug("AutomaticSegmentation: current_parameters after update: " +
                 text::repr(Value(current_parameters)));

    Image mask_u8 = threshold_mask(image, T, pp.invert);
    int64_t n = positive_pixels(mask_u8);
    const int64_t total = static_cast<int64_t>(image.total());
    logger.debug(
        std::string(kPrefix) + "Binary mask created, positive pixels: " + std::to_string(n) +
        " out of " + std::to_string(total) + " total pixels (" +
        text::fixed(total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0, 1) +
        "%)");
    if (n == 0) {
      // Fallbacks over all pixels, keeping the side `invert` asks for.
      logger.warning(std::string(kPrefix) +
                     "Otsu resulted in empty mask, trying alternative thresholds");
      const std::vector<double> all = arr::values(image);
      const double median = arr::percentile(all, 50.0);
      mask_u8 = threshold_mask(image, median, pp.invert);
      n = positive_pixels(mask_u8);
      logger.debug(std::string(kPrefix) + "Median threshold (" + text::real(median) +
                   ") resulted in " + std::to_string(n) + " positive pixels");
      if (n == 0) {
        const double mean = arr::mean(all);
        mask_u8 = threshold_mask(image, mean, pp.invert);
        n = positive_pixels(mask_u8);
        logger.debug(std::string(kPrefix) + "Mean threshold (" + text::real(mean) +
                     ") resulted in " + std::to_string(n) + " positive pixels");
      }
    }
    final_mask = finish_mask(mask_u8, pp, current_mask, kPrefix);
    logger.info(std::string(kPrefix) + "Final mask created with " +
                std::to_string(positive_pixels(final_mask)) + " positive pixels");
  } catch (const std::exception& e) {
    logger.error(std::string(kPrefix) + "Error processing measurement " + code + " - " + e.what());
    throw_wrapped("Automatic");
  }
  if (positive_pixels(final_mask) == 0) throw ValueError(kEmpty);
  return final_mask;
}

OperationModule auto_mask_module() {
  return mask_operation_module<AutomaticSegmentation>("auto_mask");
}

}  // namespace vx

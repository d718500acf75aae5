/*
 * Provides the shared steps by which an induction operation turns camera frames into a clipped
 * parameter image and a result record. A derived operation reads its arguments, fetches its
 * frames, computes a pixel map, passes it through bounded() and gives the outcome to
 * finish_record(). Lookups of single frames or earlier results report absence as nullopt, while
 * the required-frame and range checks throw, so they belong inside guarded_run().
 */
#include "operations/result/photosynthesis/induction_image_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "capture/capture_group.h"
#include "core/array_ops.h"

namespace vx {
namespace {

// The percentiles named in this text must agree with the 2.0 and 98.0 used in contrast_bounds().
constexpr const char* kAutomaticContrastDescription =
    "Whether to apply automatic contrast to the colormap visualization (using 2nd and 98th "
    "percentiles of the signal image). \n"
    "USE WITH CAUTION: automatic contrast may produce inconsistent visualizations across "
    "different experiments and is not recommended for quantitative comparisons. This option "
    "overrides the value_range parameter if enabled.";

}  // namespace

// The base is initialised before label, so label_text is still intact while the captions are built
// and is moved from only afterwards. For "VJ" and "vj" this gives "vj_colormap", "VJ Colormap" and
// "Failed to calculate VJ: ".
InductionTexts::InductionTexts(std::string key, std::string label_text, const std::string& stem)
    : ResultTexts{.operation_key = std::move(key),
                  .picture_key = stem + "_colormap",
                  .picture_caption = label_text + " Colormap",
                  .histogram_key = stem + "_histogram",
                  .histogram_title = label_text + " Distribution",
                  .histogram_xlabel = label_text + " Value",
                  .failure_prefix = "Failed to calculate " + label_text + ": "},
      label(std::move(label_text)) {
  failure_log = failure_prefix;
}

std::vector<OperationParameter> InductionImageOperation::induction_parameters(
    const InductionParameterValues& v) {
  using P = OperationParameter;
  using T = ParameterType;
  // Only the two contrast parameters are built here; the rest come from image_parameters(). The
  // type, default, bounds and step of value_range all come from v, so a member that changes
  // range_type must keep the others in step with it.
  return image_parameters(
      {.include_histogram_description = v.include_histogram_description,
       .colormap_default = v.colormap_default},
      Value(ColormapMixin::get_available_colormaps()),
      {P({.name = "apply_automatic_contrast",
          .param_type = T::BOOL,
          .default_value = false,
          .description = kAutomaticContrastDescription}),
       P({.name = "value_range",
          .param_type = v.range_type,
          .default_value = v.range_default,
          .min_value = v.range_min,
          .max_value = v.range_max,
          .step = v.range_step,
          .description = "Value range for colormap visualization (overridden by automatic "
                         "contrast if enabled)"})});
}

// The accessors look values up by name, so each string must match a declared parameter name. A
// read that throws does so at the call, which is why members call them inside guarded_run().
bool FrameRunArgs::apply_automatic_contrast() const {
  return reader_.flag("apply_automatic_contrast");
}
Value FrameRunArgs::value_range() const { return reader_.value("value_range"); }
std::string FrameRunArgs::colormap_name() const { return reader_.text("colormap_name"); }
int64_t FrameRunArgs::stretch() const { return reader_.integer("stretch"); }
bool FrameRunArgs::include_histogram() const { return reader_.flag("include_histogram"); }
bool FrameRunArgs::include_csv() const { return reader_.flag("include_csv"); }
int64_t FrameRunArgs::bins() const { return reader_.integer("bins"); }

FrameRunArgs InductionImageOperation::read_frame_args(const ParamMap& params,
                                                      ParamMap call_defaults) const {
  return FrameRunArgs(read_params(params, std::move(call_defaults)));
}

std::pair<double, double> InductionImageOperation::range_pair(const Value& value_range) {
  if (!value_range.is_list()) {
    throw TypeError(std::string("value_range must be a list of two numbers, got ") +
                    value_range.kind_phrase());
  }
  const ValueList& items = value_range.as_list();
  if (items.size() != 2) {
    throw ValueError("value_range must be a list of two numbers, got " +
                     std::to_string(items.size()) + " values");
  }
  // Booleans pass as numbers. The order of the two is not checked: [1.0, 0.2] is returned as
  // given, and clipping with it then sets every non-NaN pixel to 0.2.
  for (const Value& item : items) {
    if (!(item.is_number() || item.is_bool())) {
      throw TypeError(std::string("value_range must hold two numbers, got ") + item.kind_phrase());
    }
  }
  return {items[0].as_number(), items[1].as_number()};
}

std::pair<double, double> InductionImageOperation::contrast_bounds(const Image& image,
                                                                   bool automatic,
                                                                   const Value& value_range,
                                                                   bool fallback) {
  // value_range is examined only when it is used, so with automatic contrast and finite
  // percentiles a malformed one raises no error.
  if (!automatic) return range_pair(value_range);
  std::vector<double> values;
  values.reserve(image.total() * static_cast<size_t>(std::max(image.channels(), 1)));
  // Counts values per row, not pixels: a 640-column image with 3 channels has 1920. Fetching each
  // row by its own pointer means the rows need not lie next to each other in memory.
  const size_t n =
      static_cast<size_t>(image.cols()) * static_cast<size_t>(std::max(image.channels(), 1));
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    for (int r = 0; r < image.rows(); ++r) {
      const auto* p = image.row<decltype(tag)>(r);
      // NaN has to be left out because it breaks the ordering that nth_element relies on.
      // Infinities are kept and can make a percentile non-finite.
      for (size_t i = 0; i < n; ++i)
        if (const double x = static_cast<double>(p[i]); !std::isnan(x)) values.push_back(x);
    }
  });
  // The first call reorders values but keeps the same set, so the second can reuse the vector. An
  // image with no non-NaN value yields NaN for both.
  const double v_low = linear_percentile(values, 2.0);
  const double v_high = linear_percentile(values, 98.0);
  if (fallback && !(std::isfinite(v_low) && std::isfinite(v_high))) {
    return range_pair(value_range);
  }
  return {v_low, v_high};
}

// For {10, 20, 30, 40, 50} and q = 98 the rank is 0.98 * 4 = 3.92, so the neighbours are 40 and 50
// and the result is 50 - 10 * 0.08 = 49.2.
double InductionImageOperation::linear_percentile(std::vector<double>& values, double q) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  // The two neighbours of rank (n - 1) q / 100 by selection instead of a
  // full sort; the interpolation is arr::percentile's.
  const double rank = (q / 100.0) * (static_cast<double>(values.size()) - 1.0);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, values.size() - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
  const double a = values[lo];
  // After nth_element nothing behind position lo is smaller than a, so the minimum of that tail is
  // the next value in sorted order. hi equals lo only when lo is the last position, as with a
  // single value.
  const double b =
      hi == lo ? a
               : *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(hi), values.end());
  const double frac = rank - static_cast<double>(lo);
  const double d = b - a;
  // Both forms describe the same line; each starts from the nearer neighbour.
  return frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
}

namespace {

// Clips the non-NaN pixels of a float32 image in place (see clip_image).
void clip_in_place(Image& out, double low, double high) {
  // The bounds are narrowed so that they are compared in the pixels' own type; bounded() still
  // reports them as doubles.
  const float lo = static_cast<float>(low);
  const float hi = static_cast<float>(high);
  arr::for_each_float(out, [lo, hi](float& x) {
    if (std::isnan(x)) return;
    // Low is applied before high, and swapping the two lines would let low win when the bounds are
    // reversed. After a NaN low, hi < x is false, so the pixel stays NaN.
    if (std::isnan(lo) || lo > x) x = lo;
    if (std::isnan(hi) || hi < x) x = hi;
  });
}

}  // namespace

// u is null when the cv::Mat wraps memory it did not allocate, so such pixels are never treated as
// owned. A count above 1 means another header shares the buffer, and a view with gaps between rows
// is refused too.
bool InductionImageOperation::sole_owner(const Image& image) {
  const cv::Mat& m = image.mat();
  return m.u != nullptr && m.u->refcount == 1 && m.isContinuous();
}

Image InductionImageOperation::clip_image(const Image& image, double low, double high) {
  // The clone is needed because as_float32() returns a float32 image as it is, and clipping that
  // directly could change the caller's pixels.
  Image out = as_float32(image).clone();
  clip_in_place(out, low, high);
  return out;
}

InductionImage InductionImageOperation::bounded(Image image, bool automatic,
                                                const Value& value_range, bool fallback) {
  // The bounds must be taken before clipping, since the in-place branch overwrites the values from
  // which the percentiles are computed.
  const auto [v_low, v_high] = contrast_bounds(image, automatic, value_range, fallback);
  // A float32 image made for this call is clipped where it lies.
  if (image.dtype() == DType::Float32 && sole_owner(image)) {
    clip_in_place(image, v_low, v_high);
    return {std::move(image), v_low, v_high};
  }
  return {clip_image(image, v_low, v_high), v_low, v_high};
}

std::optional<Image> InductionImageOperation::fetch_frame(const Measurement& measurement,
                                                          const std::string& name) {
  try {
    std::optional<Image> image = measurement.get_image(name);
    if (!image || image->empty()) return std::nullopt;
    return image;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Measurement& InductionImageOperation::psd_measurement(const CaptureSet& capture,
                                                            const std::string& missing_message) {
  const Measurement* psd = capture.get_measurement("PSD");
  if (!psd) throw ValueError(missing_message);
  return *psd;
}

std::vector<Image> InductionImageOperation::required_frames(const Measurement& measurement,
                                                            const std::vector<std::string>& names,
                                                            const std::string& missing_message) {
  std::vector<std::optional<Image>> fetched;
  fetched.reserve(names.size());
  // Fetching is finished before anything is checked. Results keep the order of names, so callers
  // can rely on position.
  for (const std::string& name : names) fetched.push_back(fetch_frame(measurement, name));
  std::vector<Image> frames;
  frames.reserve(names.size());
  for (std::optional<Image>& f : fetched) {
    if (!f) throw ValueError(missing_message);
    frames.push_back(std::move(*f));
  }
  return frames;
}

Image InductionImageOperation::relative_variable_fluorescence(const Image& f0, const Image& fx,
                                                              const Image& fm) {
  return map_pixels(
      [](double o, double x, double m) {
        // For o = 100, x = 300 and m = 500 the result is 200 / 400 = 0.5. A NaN input fails the
        // comparisons and gives NaN.
        if (o < x && x < m) {
          const float numerator = static_cast<float>(x) - static_cast<float>(o);
          const float denominator = static_cast<float>(m) - static_cast<float>(o);
          // Distinct doubles can become equal as floats: 33554432 and 33554434 both convert to
          // 33554432, which makes the denominator 0 although o < m held.
          if (denominator > 0) return numerator / denominator;
        }
        return std::numeric_limits<float>::quiet_NaN();
      },
      f0, fx, fm);
}

Image InductionImageOperation::as_float32(const Image& image) {
  if (image.dtype() == DType::Float32) return image;
  return arr::astype(image, DType::Float32);
}

std::optional<Image> InductionImageOperation::previous_image(const ResultMap* previous_results,
                                                             const std::string& key) {
  if (!previous_results) return std::nullopt;
  const auto record = previous_results->find(key);
  if (record == previous_results->end()) return std::nullopt;
  const ResultRecord& r = record->second;
  // The error and presence tests must come before r.data is dereferenced. The same key is then
  // used again inside the data.
  if (r.has_error() || !r.data) return std::nullopt;
  const auto image = r.data->find(key);
  if (image == r.data->end() || image->second.empty()) return std::nullopt;
  return image->second;
}

ResultRecord InductionImageOperation::finish_record(const CaptureSet& capture,
                                                    const InductionTexts& texts,
                                                    const FrameRunArgs& args,
                                                    const InductionImage& result) const {
  // The range passed on is the one the image was clipped to, so the record's bounds and its pixels
  // agree.
  return image_record(capture, texts, args,
                      IndexImage{result.image, ValueRange{result.v_low, result.v_high}});
}

}  // namespace vx

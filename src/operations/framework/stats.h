#pragma once
// Helpers that result operations compose: the masked statistics of an index
// image and its 8-bit display form, the analysis of one named channel of a
// measurement, and the NDVI image of a multispectral capture. None of them
// keeps state; they are safe on any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "core/value.h"

namespace vx {

class CaptureSet;

// The values a masked statistic or histogram takes: with a mask that has any
// non-zero element, the elements of `data` whose mask value is greater than
// zero; otherwise (no mask, or an all-zero mask) every element. The mask has
// the height and width of `data` and one channel (a pixel then selects all of
// its channels) or as many channels as `data`; ValueError otherwise. Values
// come in row-major order, channels of a pixel together.
std::vector<double> masked_values(const Image& data, const std::optional<Image>& mask);

// The values of masked_values(), gathered in parallel into image memory
// (large buffers are reused once freed, so a gather touches no fresh pages).
class MaskedValues {
 public:
  MaskedValues() = default;
  explicit MaskedValues(size_t n);

  std::span<const double> values() const { return {data_, size_}; }
  double* data() { return data_; }
  size_t size() const { return size_; }

 private:
  cv::Mat pixels_;
  std::vector<double> heap_;  // when the count exceeds one matrix row
  double* data_ = nullptr;
  size_t size_ = 0;
};
MaskedValues gather_masked_values(const Image& data, const std::optional<Image>& mask);

struct IndexCalculationMixin {
  // {"<prefix>.average": mean, "<prefix>.std": population standard
  // deviation} over the masked values with NaNs skipped, both rounded to 3
  // decimals (ties to even). No values: 0.0 for both; only NaNs: NaN.
  static ValueMap _calculate_index_statistics(const Image& index_array,
                                              const std::optional<Image>& mask,
                                              const std::string& metric_prefix);
  // The same of values gathered already (masked_values()).
  static ValueMap _index_statistics_of(std::span<const double> values,
                                       const std::string& metric_prefix);

  // 8-bit display form: `normalize_func(index_array)` when given, else
  // x * 255 clipped to 0..255 and truncated (NaN gives 0). With a mask, the
  // elements whose mask value is not greater than zero become 0 and the
  // result is converted to 8 bits; without one the result is returned as is.
  static Image _normalize_index_for_display(
      const Image& index_array, const std::function<Image(const Image&)>& normalize_func = {},
      const std::optional<Image>& mask = std::nullopt);
};

struct ChannelAnalysisMixin {
  // The channel image and the measurement's combined mask, or the text of
  // what is missing ("CLR measurement not found", "Red image not found in CLR
  // measurement", "Mask not found in CLR measurement").
  struct ChannelLookup {
    std::optional<std::pair<Image, Image>> found;
    std::optional<std::string> error;
  };
  // Either `metrics` and `image` or `error` is set.
  struct ChannelAnalysis {
    std::optional<ValueMap> metrics;
    std::optional<Image> image;
    std::optional<std::string> error;
  };

  // Errors raised by the capture or the measurement reach the caller.
  static ChannelLookup _get_channel_from_measurement(const CaptureSet& source_capture,
                                                     const std::string& measurement_type,
                                                     const std::string& channel_name);

  // Statistics of the channel over the pixels of the combined mask, under
  // the channel name itself (the average) and P.average,
  // P.masked_pixel_count, P.min_value, P.max_value, P.std_deviation with P =
  // `metric_prefix` or "color.<channel in lower case>_channel"; reals rounded
  // to 3 decimals, NaN propagating; no counted pixel gives 0.0 and 0. The
  // image is the channel in 16 bits (reals x 65535 clamped, uint8 x 256,
  // uint16 itself, any other type converted unscaled). Never raises: a
  // failure is {"error": "Failed to analyze <channel> channel: <text>"}.
  static ChannelAnalysis _analyze_channel(const CaptureSet& source_capture,
                                          const std::string& measurement_type,
                                          const std::string& channel_name,
                                          const std::optional<std::string>& metric_prefix = {});
};

struct NDVIMixin {
  // (NIR - Red) / (NIR + Red) in float32 from the capture's "NIR" and "Red"
  // bands, each first divided by its own maximum when that is above 0; 0
  // where the sum is 0 and wherever the result is not finite. The band
  // lookup's KeyError ("Band 'NIR' not found") reaches the caller; an empty
  // band is a ValueError "Required bands (NIR, Red) not found", bands of
  // different shapes a ValueError.
  static Image _calculate_ndvi(const CaptureSet& source_capture);
};

}  // namespace vx

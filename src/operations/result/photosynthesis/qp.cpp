/*
 * Computes the qP image from Fm', Fs' and F0' and logs figures about it along the way. The
 * callback in do_run gathers the bands through measurement_configs(), settles F0' and calls
 * qp_map; two hooks passed to run_index beside it write the log lines. The hooks only report and
 * leave the map as it is.
 */
#include "operations/result/photosynthesis/qp.h"

#include <algorithm>
#include <limits>

#include "capture/capture_group.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {
namespace {

// "qP image stats: min=<min>, max=<max>, mean=<mean>": the extremes over the
// whole map, the mean over the mask's set pixels (over the whole map
// without a mask; NaN for a mask without set pixels).
std::string stats_line(const Image& map, const std::optional<Image>& mask) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  int64_t count = 0;
  // At least 1, because the channel count is also the divisor that finds the mask pixel below.
  const int channels = std::max(map.channels(), 1);
  for (int r = 0; r < map.rows(); ++r) {
    const float* p = map.row<float>(r);
    const uint8_t* m = mask ? mask->row<uint8_t>(r) : nullptr;
    for (int i = 0, i_end = map.cols() * channels; i < i_end; ++i) {
      // The running value goes first on purpose: std::min and std::max return their first argument
      // when the comparison fails, so a NaN pixel would leave the extremes alone. It would still
      // spoil the mean if the mask includes it.
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
      // Channel values lie side by side in a row while the mask has one entry per pixel: with 3
      // channels, i = 7 belongs to column 2.
      if (!m || m[i / channels] != 0) {
        sum += p[i];
        ++count;
      }
    }
  }
  const float mean = count > 0 ? static_cast<float>(sum / static_cast<double>(count))
                               : std::numeric_limits<float>::quiet_NaN();
  return "qP image stats: min=" + text::real32(lo) + ", max=" + text::real32(hi) +
         ", mean=" + text::real32(mean);
}

}  // namespace

std::vector<OperationParameter> QP::_parameters() {
  return fluorescence_parameters("Include histogram plot for qP values", "Gray");
}

const BandTable& QP::measurement_configs() {
  // The columns are Fm', Fs', F0', read by position in do_run. Only PMT offers an F0'; for the
  // other types it has to come from the previous results.
  static const BandTable table = {
      {"PMT", {"LightAdapted_Fm_prime", "LightAdapted_Fs_prime", "F0_prime"}},
      {"NPQ", {"Fm_prime", "Fs_prime", std::nullopt}},
      {"PSL", {"Fm_prime", "Fs_prime", std::nullopt}},
      {"PML", {"Fm_prime", "Fs_prime", std::nullopt}},
  };
  return table;
}

const IndexTexts& QP::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "qp",
                                           .picture_caption = "qP Colormap",
                                           .histogram_title = "qP Distribution",
                                           .histogram_xlabel = "qP Value",
                                           .failure_prefix = "",
                                           .failure_log = "Error in qP calculation: "});
  return t;
}

// With Fm' 500, Fs' 350 and F0' 200 this gives 150 / 300 = 0.5. Where Fm' equals F0' the division
// has no finite result and the pixel becomes 0.0.
Image QP::qp_map(const Image& fm_prime, const Image& fs_prime, const Image& f0_prime) {
  return float_map(
      [](float fm, float fs, float f0) {
        const float n = fm - fs;
        const float d = fm - f0;
        return finite_or_zero(n / d);
      },
      fm_prime, fs_prime, f0_prime);
}

ResultRecord QP::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                        const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  IndexHooks hooks;
  hooks.after_statistics = [](const Image& map, const std::optional<Image>& mask) {
    logger.debug(stats_line(map, mask));
  };
  hooks.after_colormap = [](bool produced) {
    logger.debug(std::string("Colormap RGB result: ") + text::boolean(produced));
    if (!produced) logger.warning("qP colormap generation returned None");
  };
  return run_index(
      source_capture, texts(), args, params,
      [&] {
        const std::vector<std::optional<Image>> bands =
            walk_bands(source_capture, measurement_configs());
        // Fm' and Fs' have no source but the capture, so an empty entry ends the calculation
        // before F0' is looked for.
        if (!bands[0]) throw IndexRunStop("Required band (Fm') not found in any measurement");
        if (!bands[1]) throw IndexRunStop("Required band (Fs') not found in any measurement");
        const F0Prime f0 = f0_prime(bands[2], previous_results);
        IndexImage index{qp_map(*bands[0], *bands[1], f0.image), *attributes()._value_range};
        index.extra_metrics[texts().operation_key + ".f0_prime_source"] = f0.source;
        return index;
      },
      hooks);
}

OperationModule qp_module() { return result_operation_module<QP>(); }

}  // namespace vx

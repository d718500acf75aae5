/*
 * Computes the qN image from light-adapted Fm' and F0' and dark-adapted Fm and F0. The callback in
 * do_run collects the bands through measurement_configs(), obtains F0' from the capture or from
 * previous results, and passes all four images to qn_map. The light and dark bands may come from
 * different measurements of one capture.
 */
#include "operations/result/photosynthesis/qn.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QN::_parameters() {
  return fluorescence_parameters("Include histogram plot for qN values", "Gray");
}

const BandTable& QN::measurement_configs() {
  // The columns are Fm', F0', Fm, F0, and do_run reads them by these positions. The PMD and PSD
  // rows offer dark bands alone, PSL and PML just Fm', so a capture with PSD and PSL takes Fm and
  // F0 from the first and Fm' from the second.
  static const BandTable table = {
      {"PMT", {"LightAdapted_Fm_prime", "F0_prime", "DarkAdapted_Fm", "DarkAdapted_F0"}},
      {"PMD", {std::nullopt, std::nullopt, "Fm", "F0"}},
      {"PSD", {std::nullopt, std::nullopt, "Fm", "F0"}},
      {"NPQ", {"Fm_prime", std::nullopt, "Fm", "F0"}},
      {"PSL", {"Fm_prime", std::nullopt, std::nullopt, std::nullopt}},
      {"PML", {"Fm_prime", std::nullopt, std::nullopt, std::nullopt}},
  };
  return table;
}

const IndexTexts& QN::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "qn",
                                           .picture_caption = "qN Colormap",
                                           .histogram_title = "qN Distribution",
                                           .histogram_xlabel = "qN Value",
                                           .failure_prefix = "",
                                           .failure_log = "Error in qN calculation: "});
  return t;
}

// With Fm' 500, F0' 200, Fm 1000 and F0 250 this gives 1 - 300 / 750 = 0.6.
Image QN::qn_map(const Image& fm_prime, const Image& f0_prime, const Image& fm, const Image& f0) {
  return float_map(
      [](float fmp, float f0p, float m, float o) {
        const float n = fmp - f0p;
        const float d = m - o;
        const float r = n / d;
        // The check covers the finished value, not the ratio: where Fm equals F0 the pixel becomes
        // 0.0, whereas replacing the ratio alone would make it 1.0.
        return finite_or_zero(1.0f - r);
      },
      fm_prime, f0_prime, fm, f0);
}

ResultRecord QN::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                        const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<std::optional<Image>> bands =
        walk_bands(source_capture, measurement_configs());
    // F0' is tested before the other bands.
    const F0Prime f0p = f0_prime(bands[1], previous_results);
    // When several of these bands are absent, the first one tested is the one named in the
    // message.
    if (!bands[0]) throw IndexRunStop("Required band (Fm') not found in any measurement");
    if (!bands[2]) throw IndexRunStop("Required band (Fm) not found in any measurement");
    if (!bands[3]) throw IndexRunStop("Required band (F0) not found in any measurement");
    IndexImage index{qn_map(*bands[0], f0p.image, *bands[2], *bands[3]),
                     *attributes()._value_range};
    index.extra_metrics[texts().operation_key + ".f0_prime_source"] = f0p.source;
    return index;
  });
}

OperationModule qn_module() { return result_operation_module<QN>(); }

}  // namespace vx

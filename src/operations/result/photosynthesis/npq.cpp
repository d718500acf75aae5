/*
 * Computes the NPQ image from one Fm and one Fm' frame. do_run hands run_index a callback that
 * looks both frames up through the band table, stops the run if either is absent, and returns the
 * map with the value range from the attributes.
 */
#include "operations/result/photosynthesis/npq.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> NPQCalculation::_parameters() {
  return fluorescence_parameters("Include histogram plot for NPQ values", "ETR & NPQ",
                                 "Colormap to apply (standard color table)");
}

const BandTable& NPQCalculation::measurement_configs() {
  // The columns line up with bands[0] and bands[1] in do_run. An empty slot marks a type that
  // cannot supply that band, so PML alone gives Fm' but no Fm.
  static const BandTable table = {
      {"NPQ", {"Fm", "Fm_prime"}},         {"PMT", {"DarkAdapted_Fm", "LightAdapted_Fm_prime"}},
      {"PML", {std::nullopt, "Fm_prime"}}, {"PSL", {std::nullopt, "Fm_prime"}},
      {"PMD", {"Fm", std::nullopt}},       {"PSD", {"Fm", std::nullopt}},
  };
  return table;
}

const IndexTexts& NPQCalculation::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "npq",
                                           .picture_caption = "NPQ Colormap",
                                           .histogram_title = "NPQ Distribution",
                                           .histogram_xlabel = "NPQ Value",
                                           .failure_prefix = "Error retrieving images: "});
  return t;
}

Image NPQCalculation::npq_map(const Image& fm, const Image& fm_prime) {
  return rounded_map(
      [](int32_t m, int32_t mp) {
        // Zero or negative Fm' gives 0 instead of a division.
        if (!(mp > 0)) return 0.0f;
        // Subtracting in 64 bits avoids signed overflow. Fm 1500 and Fm' 600 give 900 / 600 = 1.5.
        const int32_t d = static_cast<int32_t>(static_cast<int64_t>(m) - mp);
        return static_cast<float>(static_cast<double>(d) / static_cast<double>(mp));
      },
      fm, fm_prime);
}

ResultRecord NPQCalculation::do_run(const CaptureSet& source_capture, const ResultMap*,
                                    const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<std::optional<Image>> bands =
        walk_bands(source_capture, measurement_configs());
    if (!bands[0] || !bands[1]) {
      throw IndexRunStop("Required bands (Fm, Fm') not found in NPQ measurement");
    }
    return IndexImage{npq_map(*bands[0], *bands[1]), *attributes()._value_range};
  });
}

OperationModule npq_module() { return result_operation_module<NPQCalculation>(); }

}  // namespace vx

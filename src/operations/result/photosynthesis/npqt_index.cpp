/*
 * Computes the NPQ(T) image from Fm' and F0'. do_run looks both bands up in the capture, requires
 * Fm', and lets f0_prime settle F0' from the band or the earlier results. The source it reports is
 * stored beside the image as an extra metric.
 */
#include "operations/result/photosynthesis/npqt_index.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> NPQT_INDEX::_parameters() {
  return fluorescence_parameters("Include histogram plot for NPQ(T) values", "Gray");
}

const BandTable& NPQT_INDEX::measurement_configs() {
  // Only PMT has a slot for F0'; the other rows can supply Fm' alone.
  static const BandTable table = {
      {"PMT", {"LightAdapted_Fm_prime", "F0_prime"}},
      {"NPQ", {"Fm_prime", std::nullopt}},
      {"PSL", {"Fm_prime", std::nullopt}},
      {"PML", {"Fm_prime", std::nullopt}},
  };
  return table;
}

const IndexTexts& NPQT_INDEX::texts() {
  static const IndexTexts t =
      index_texts({.operation_key = *attributes()._operation_key,
                   .stem = "npqt_index",
                   .picture_caption = "NPQ(T) Colormap",
                   .histogram_title = "NPQ(T) Distribution",
                   .histogram_xlabel = "NPQ(T) Value",
                   .failure_prefix = "Exception during NPQT_INDEX calculation: ",
                   .failure_log = "Error in NPQT_INDEX operation: "});
  return t;
}

Image NPQT_INDEX::npqt_map(const Image& fm_prime, const Image& f0_prime) {
  // A float constant keeps the whole chain in 32 bits; a double here would change the rounding.
  constexpr float k = static_cast<float>(4.88);
  return float_map(
      [](float fm, float f0) {
        // Fm' 3000 and F0' 1000 give 3, then 2, then 2.44, and 1.44 is stored. Equal values divide
        // by 0, and the infinite result becomes 0.
        const float r = fm / f0;
        const float d = r - 1.0f;
        const float q = k / d;
        return finite_or_zero(q - 1.0f);
      },
      fm_prime, f0_prime);
}

ResultRecord NPQT_INDEX::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                                const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<std::optional<Image>> bands =
        walk_bands(source_capture, measurement_configs());
    if (!bands[0]) throw IndexRunStop("Required image Fm' not found in available measurements.");
    const F0Prime f0p = f0_prime(bands[1], previous_results);
    IndexImage index{npqt_map(*bands[0], f0p.image), *attributes()._value_range};
    index.extra_metrics[texts().operation_key + ".f0_prime_source"] = f0p.source;
    return index;
  });
}

OperationModule npqt_index_module() { return result_operation_module<NPQT_INDEX>(); }

}  // namespace vx

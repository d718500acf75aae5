/*
 * Supplies the F0' map, preferring a frame measured by the PAM protocol and otherwise estimating
 * it from F0, Fm' and the Fv/Fm map of an earlier operation. The estimate takes its two frames
 * through walk_bands(), so they may come from different measurements. Which path was taken is
 * stored as a metric. The map is kept under this operation's key, where f0_prime() looks for it.
 */
#include "operations/result/photosynthesis/f0p_estimate.h"

#include <exception>

#include "capture/capture_group.h"
#include "core/logger.h"

namespace vx {
namespace {

// F0 / (Fv/Fm + F0/Fm'), the sum and the last quotient in W.
template <class W>
float f0_prime_pixel(float f0, float fm_prime, W fv_fm) {
  // The ratio is formed in 32-bit floats even when W is double; only the sum and the final
  // quotient use the wider type.
  const float ratio = fm_prime != 0.0f ? f0 / fm_prime : 0.0f;
  const W denominator = fv_fm + static_cast<W>(ratio);
  // Guards the division; only an exact zero is caught. For F0 300, Fm' 600 and Fv/Fm 0.7 the sum
  // is 0.7 + 0.5 = 1.2 and the result 250.
  if (denominator == 0) return 0.0f;
  return static_cast<float>(static_cast<W>(f0) / denominator);
}

}  // namespace

std::vector<OperationParameter> F0PrimeCalculated::_parameters() {
  return fluorescence_parameters("Include histogram plot for F0' values", "Gray");
}

// Row order is priority order. The first row must keep two entries, because its length sets the
// size of the walk's result, which do_run() indexes at 0 and 1.
const BandTable& F0PrimeCalculated::measurement_configs() {
  // A protocol without an F0' frame of its own gives its own F0 and Fm'.
  static const BandTable table = {
      {"PMT", {"DarkAdapted_F0", "LightAdapted_Fm_prime"}},
      {"PMD", {"F0", std::nullopt}},
      {"PSD", {"F0", std::nullopt}},
      {"NPQ", {"F0", "Fm_prime"}},
      {"PSL", {std::nullopt, "Fm_prime"}},
      {"PML", {std::nullopt, "Fm_prime"}},
  };
  return table;
}

const IndexTexts& F0PrimeCalculated::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "f0_prime",
                                           .picture_caption = "F0' Colormap",
                                           .histogram_title = "F0' Distribution",
                                           .histogram_xlabel = "F0' Value",
                                           .failure_prefix = "Failed to calculate F0': "});
  return t;
}

Image F0PrimeCalculated::f0_prime_map(const Image& f0, const Image& fm_prime, const Image& fv_fm) {
  if (fv_fm.dtype() == DType::Float64) {
    return map_pixels<double, float>(
        [](double o, double m, double y) {
          // The pixels arrive as doubles because Fv/Fm needs that width; F0 and Fm' are narrowed
          // again so that their ratio is rounded as in the 32-bit path.
          return f0_prime_pixel<double>(static_cast<float>(o), static_cast<float>(m), y);
        },
        f0, fm_prime, fv_fm);
  }
  return float_map([](float o, float m, float y) { return f0_prime_pixel<float>(o, m, y); }, f0,
                   fm_prime, fv_fm);
}

ResultRecord F0PrimeCalculated::do_run(const CaptureSet& source_capture,
                                       const ResultMap* previous_results, const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    std::optional<Image> f0_prime;
    std::string source;
    // Only a capture with a PMT measurement is asked for the frame. A failed fetch is not an error
    // but leads to the estimate, where the PMT row is again tried first.
    if (source_capture.has_measurement("PMT")) {
      try {
        f0_prime = source_capture.get_band("F0_prime");
        logger.debug("F0' Using directly measured value from PMT");
        source = "measured";
      } catch (const std::exception&) {
        // No frame of its own for F0': it is calculated.
        f0_prime.reset();
      }
    }
    if (!f0_prime) {
      // The Fv/Fm map is demanded before the frames are fetched, so its absence is the failure
      // reported when both are missing. A measured F0' never needs it.
      const Image fv_fm = previous_map(previous_results, "photosynthesis.fv_fm",
                                       "Cannot calculate F0' - missing Fv/Fm operation result",
                                       "Fv/Fm data not found in previous operation result");
      // With only PSD and PSL in the capture, F0 is taken from PSD and Fm' from PSL.
      const std::vector<std::optional<Image>> bands =
          walk_bands(source_capture, measurement_configs());
      if (!bands[0]) throw IndexRunStop("Required band (F0) not found in any measurement");
      if (!bands[1]) throw IndexRunStop("Required band (Fm') not found in any measurement");
      f0_prime = f0_prime_map(*bands[0], *bands[1], fv_fm);
      logger.debug("F0' Calculated from F0, Fv/Fm, and Fm'");
      source = "calculated";
    }
    IndexImage index{std::move(*f0_prime), *attributes()._value_range};
    index.extra_metrics[texts().operation_key + ".source"] = source;
    return index;
  });
}

OperationModule f0p_estimate_module() { return result_operation_module<F0PrimeCalculated>(); }

}  // namespace vx

/*
 * Computes a per-pixel ratio image from one light-adapted pair of images and hands it, with its
 * value range, to the shared index runner. do_run() passes that runner a callback, which picks a
 * row of measurement_configs(), maps its two images through fq_fm_map() and returns the result.
 * The titles, stem and failure prefix come from texts().
 */
#include "operations/result/photosynthesis/fqfm_yield.h"

#include "capture/capture_group.h"
#include "core/logger.h"

namespace vx {

std::vector<OperationParameter> FqFmPrimeRatio::_parameters() {
  return fluorescence_parameters("Include histogram plot for Fq'/Fm' ratio values",
                                 "Fv/fm Brenlow");
}

// The order inside a row matters: do_run() passes images[0] as Fs' and images[1] as Fm'. PMT
// stores the pair under longer names than the other types.
const BandTable& FqFmPrimeRatio::measurement_configs() {
  static const BandTable table = {
      {"PMT", {"LightAdapted_Fs_prime", "LightAdapted_Fm_prime"}},
      {"PSL", {"Fs_prime", "Fm_prime"}},
      {"NPQ", {"Fs_prime", "Fm_prime"}},
      {"PML", {"Fs_prime", "Fm_prime"}},
  };
  return table;
}

const IndexTexts& FqFmPrimeRatio::texts() {
  static const IndexTexts t =
      index_texts({.operation_key = *attributes()._operation_key,
                   .stem = "fqfm_yield",
                   .picture_caption = "Fq'/Fm' Ratio Colormap",
                   .histogram_title = "Fq'/Fm' Ratio Distribution",
                   .histogram_xlabel = "Fq'/Fm' Ratio Value",
                   .failure_prefix = "Failed to calculate Fq'/Fm' ratio: "});
  return t;
}

Image FqFmPrimeRatio::fq_fm_map(const Image& fs_prime, const Image& fm_prime) {
  return rounded_map(
      [](int32_t s, int32_t m) {
        const int32_t fq = static_cast<int32_t>(static_cast<int64_t>(m) - s);
        // With s = 300 and m = 500 the result is 200 / 500 = 0.4. The fq > 0 test also rejects a
        // difference too large for int32_t that turned negative in the cast.
        if (!(m > 0 && fq > 0 && s < m)) return 0.0f;
        return static_cast<float>(static_cast<double>(fq) / static_cast<double>(m));
      },
      fs_prime, fm_prime);
}

ResultRecord FqFmPrimeRatio::do_run(const CaptureSet& source_capture, const ResultMap*,
                                    const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::optional<ChosenRow> chosen =
        first_complete_row(source_capture, measurement_configs());
    // Throwing from inside the callback hands the message, with the accepted measurement types, to
    // run_index() instead of returning an image.
    if (!chosen) {
      throw IndexRunStop(bands_not_found_text("Required bands (Fs', Fm') not found. Need one of: ",
                                              *attributes()._required_measurements,
                                              source_capture));
    }
    logger.debug("Fq'Fm' Using measurement type: " + chosen->type_code);
    return IndexImage{fq_fm_map(chosen->images[0], chosen->images[1]), *attributes()._value_range};
  });
}

OperationModule fqfm_yield_module() { return result_operation_module<FqFmPrimeRatio>(); }

}  // namespace vx

/*
 * Computes a per-pixel ratio image from one dark-adapted F0 and Fm pair and supplies the texts for
 * its record. Control runs from do_run() into run_index(), which receives a callback that selects
 * the image pair, applies fv_fm_map() and attaches the value range from attributes().
 */
#include "operations/result/photosynthesis/fvfm_yield.h"

#include "capture/capture_group.h"
#include "core/logger.h"

namespace vx {

std::vector<OperationParameter> FvFmRatio::_parameters() {
  return fluorescence_parameters("Include histogram plot for Fv/Fm ratio values", "Fv/fm Brenlow");
}

const BandTable& FvFmRatio::measurement_configs() {
  // F0 must stay first and Fm second in each row, because do_run() takes them by position. Swapped
  // names would make fv_fm_map() return 0.0 wherever Fm exceeds F0.
  static const BandTable table = {
      {"PMT", {"DarkAdapted_F0", "DarkAdapted_Fm"}},
      {"PMD", {"F0", "Fm"}},
      {"PSD", {"F0", "Fm"}},
      {"NPQ", {"F0", "Fm"}},
  };
  return table;
}

const IndexTexts& FvFmRatio::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "fvfm_yield",
                                           .picture_caption = "Fv/Fm Ratio Colormap",
                                           .histogram_title = "Fv/Fm Ratio Distribution",
                                           .histogram_xlabel = "Fv/Fm Value",
                                           .failure_prefix = "Failed to calculate Fv/Fm ratio: "});
  return t;
}

Image FvFmRatio::fv_fm_map(const Image& f0, const Image& fm) {
  return rounded_map(
      [](int32_t o, int32_t m) {
        // With o = 100 and m = 500 the result is 400 / 500 = 0.8. Equal values, as in o = m = 500,
        // give 0.0, and the m > 0 test keeps zero out of the divisor.
        if (!(m > 0 && o < m)) return 0.0f;
        const int32_t fv = static_cast<int32_t>(static_cast<int64_t>(m) - o);
        return static_cast<float>(static_cast<double>(fv) / static_cast<double>(m));
      },
      f0, fm);
}

ResultRecord FvFmRatio::do_run(const CaptureSet& source_capture, const ResultMap*,
                               const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::optional<ChosenRow> chosen =
        first_complete_row(source_capture, measurement_configs());
    if (!chosen) {
      throw IndexRunStop(bands_not_found_text(
          "Required bands (F0, Fm) not found. Need one of: ", *attributes()._required_measurements,
          source_capture));
    }
    logger.debug("Fv/Fm Using measurement type: " + chosen->type_code);
    return IndexImage{fv_fm_map(chosen->images[0], chosen->images[1]), *attributes()._value_range};
  });
}

OperationModule fvfm_yield_module() {
  // The operation key in attributes() ends in fv_fm, while the name given here matches the stem in
  // texts(), so the two are not interchangeable.
  return result_operation_module<FvFmRatio>("photosynthesis", "fvfm_yield");
}

}  // namespace vx

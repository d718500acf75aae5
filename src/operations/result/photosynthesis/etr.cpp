/*
 * Multiplies the Fq'/Fm' map of an earlier operation by an absorption factor, the PSII ratio and
 * the actinic light to give a map of electron transport rate. The Fq'/Fm' map is required and its
 * absence stops the run, while the alpha map is optional and gives way to a constant. The factors
 * used are recorded as extra metrics beside the map, so a reader of the result can tell which
 * alpha went into it.
 */
#include "operations/result/photosynthesis/etr.h"

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "operations/result/photosynthesis/band_walk.h"

namespace vx {
namespace {

// These keys must match the operation keys under which the earlier results are stored, since each
// is used to find both the record and the map inside it.
constexpr const char* kFqFm = "photosynthesis.fqfm_yield";
constexpr const char* kAlpha = "spectral.alpha";

}  // namespace

std::vector<OperationParameter> ETRCalculation::_parameters() {
  using P = OperationParameter;
  using T = ParameterType;
  std::vector<OperationParameter> list = {
      P({.name = "alpha_constant",
         .param_type = T::FLOAT,
         .default_value = 0.8,
         .min_value = 0.0,
         .max_value = 1.0,
         .description = "Alpha constant (used only if spectral.alpha operation not available)"}),
      P({.name = "psii_ratio",
         .param_type = T::FLOAT,
         .default_value = 0.5,
         .min_value = 0.0,
         .max_value = 1.0,
         .description = "PSII ratio constant"}),
      P({.name = "actinic_light",
         .param_type = T::FLOAT,
         .default_value = 500.0,
         .min_value = 0.0,
         .max_value = 2000.0,
         .description = "Actinic light intensity (micromols)"}),
  };
  // The common parameters are appended after the three factors, so the order here is the order of
  // the returned list. The source list is a temporary, which lets its entries be moved out.
  for (OperationParameter& p :
       fluorescence_parameters("Include histogram plot for ETR values", "ETR & NPQ",
                               "Colormap to apply (standard color table)")) {
    list.push_back(std::move(p));
  }
  return list;
}

const IndexTexts& ETRCalculation::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "etr",
                                           .picture_caption = "ETR Colormap",
                                           .histogram_title = "ETR Distribution",
                                           .histogram_xlabel = "ETR Value",
                                           .failure_prefix = "Failed to calculate ETR: ",
                                           .keeps_data = false});
  return t;
}

Image ETRCalculation::etr_map(const Image& fq_fm, const std::optional<Image>& alpha,
                              double alpha_constant, double psii_ratio, double actinic_light) {
  // The alpha map's element type alone picks the precision; a Float64 Fq'/Fm' map with a 32-bit
  // alpha is still computed in 32-bit floats.
  if (alpha && alpha->dtype() == DType::Float64) {
    return map_pixels<double, double>(
        [=](double y, double a) { return ((y * a) * psii_ratio) * actinic_light; }, fq_fm, *alpha);
  }
  const float psii = static_cast<float>(psii_ratio);
  const float actinic = static_cast<float>(actinic_light);
  if (alpha) {
    // The grouping fixes where each rounding happens, so reordering the factors could change the
    // last digits of a pixel.
    return float_map([=](float y, float a) { return ((y * a) * psii) * actinic; }, fq_fm, *alpha);
  }
  // Reached only without an alpha map. With Fq'/Fm' 0.5, alpha 0.8, PSII ratio 0.5 and light 500,
  // the steps are 0.4, 0.2 and then 100.
  const float a = static_cast<float>(alpha_constant);
  return float_map([=](float y) { return ((y * a) * psii) * actinic; }, fq_fm);
}

ResultRecord ETRCalculation::do_run(const CaptureSet& source_capture,
                                    const ResultMap* previous_results, const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    // Must come before the at() below, which throws its own exception for an absent key.
    if (!previous_results || !previous_results->count(kFqFm)) {
      throw IndexRunStop(
          "ETR requires Fq'/Fm' operation to run first. Please add 'Fq'/Fm' Ratio' before ETR in "
          "workflow.");
    }
    const ResultRecord& fq_fm_record = previous_results->at(kFqFm);
    // Tested before the map is sought, so that the earlier operation's own error text is reported
    // instead of a plain "not found".
    if (fq_fm_record.error) {
      throw IndexRunStop("Cannot calculate ETR - Fq'/Fm' operation failed: " + *fq_fm_record.error);
    }
    const std::optional<Image> fq_fm = find_previous_map(previous_results, kFqFm);
    if (!fq_fm) throw IndexRunStop("Fq'/Fm' data matrix not found in previous operation result");

    // An alpha record with an error, or without its map, leaves the constant.
    std::optional<Image> alpha;
    // Unlike a failed Fq'/Fm', a failed alpha operation does not stop the run; `alpha` stays empty
    // and the constant is used.
    if (const auto it = previous_results->find(kAlpha);
        it != previous_results->end() && !it->second.error) {
      alpha = find_previous_map(previous_results, kAlpha);
    }
    const ParamReader args = read_params(params);
    // With an alpha map the caller's constant is not read at all. The default merely fills the
    // argument, which etr_map() ignores in that case.
    const double alpha_constant =
        alpha ? args.default_of("alpha_constant").as_number() : args.real("alpha_constant");
    const double psii_ratio = args.real("psii_ratio");
    const double actinic_light = args.real("actinic_light");

    IndexImage index{etr_map(*fq_fm, alpha, alpha_constant, psii_ratio, actinic_light),
                     *attributes()._value_range};
    index.extra_metrics[texts().operation_key + ".alpha_source"] = alpha ? kAlpha : "constant";
    // Rounding to three decimals touches the metrics only; the map above was computed from the
    // unrounded factors.
    index.extra_metrics[texts().operation_key + ".psii_ratio"] = text::round(psii_ratio, 3);
    index.extra_metrics[texts().operation_key + ".actinic_light"] = text::round(actinic_light, 3);
    return index;
  });
}

OperationModule etr_module() { return result_operation_module<ETRCalculation>(); }

}  // namespace vx

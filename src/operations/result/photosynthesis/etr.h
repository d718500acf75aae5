#pragma once
// The relative electron transport rate per pixel, Fq'/Fm' x alpha x PSII
// ratio x actinic light, from the Fq'/Fm' map of the same pass and the alpha
// map of the spectral alpha operation (or a constant alpha).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class ETRCalculation : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(ETRCalculation, "Relative electron transport rate, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.etr",
        ._display_name = "Electron Transport Rate (ETR)",
        ._description =
            "Calculate ETR using Fq'/Fm' and optionally Alpha: ETR = Fq'/Fm' x Alpha x PSIIratio x "
            "Actinic",
        ._required_measurements = RequiredMeasurements::any({"PMT", "PSL", "PML", "NPQ"}),
        ._required_operations = std::vector<std::string>{"photosynthesis.fqfm_yield"},
        ._optional_operations = std::vector<std::string>{"spectral.alpha"},
        ._value_range = std::pair{0.0, 130.0},
    };
  }
  // The three factors first, then the five common parameters.
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // ((Fq'/Fm' x alpha) x psii_ratio) x actinic_light, element-wise in that
  // order: in 32-bit floats (the factors rounded to them), or in doubles when
  // the alpha map holds doubles. Without an alpha map every pixel takes
  // `alpha_constant` as a 32-bit float. No value is cleaned or clipped.
  // ValueError for maps of two shapes.
  static Image etr_map(const Image& fq_fm, const std::optional<Image>& alpha, double alpha_constant,
                       double psii_ratio, double actinic_light);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule etr_module();

}  // namespace vx

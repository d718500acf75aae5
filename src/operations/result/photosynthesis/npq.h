#pragma once
// NPQ, the non-photochemical quenching, per pixel: (Fm - Fm') / Fm' on the
// images rounded to whole numbers, where Fm' > 0; Fm and Fm' each from the
// first measurement type that holds it. PhiNO reads the map.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class NPQCalculation : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(NPQCalculation, "Non-photochemical quenching, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.npq",
        ._display_name = "Non-Photochemical Quenching (NPQ)",
        ._description = "Calculate Non-Photochemical Quenching (NPQ) from Fm and Fm' measurements",
        ._required_measurements = light_and_dark_requirements(),
        ._value_range = std::pair{0.0, 5.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm, Fm'.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  // (Fm - Fm') / Fm' where the rounded Fm' > 0, 0.0 elsewhere. ValueError for
  // images of two shapes.
  static Image npq_map(const Image& fm, const Image& fm_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule npq_module();

}  // namespace vx

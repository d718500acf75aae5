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

  static std::optional<std::string> _display_name() { return "Non-Photochemical Quenching (NPQ)"; }
  static std::optional<std::string> _description() {
    return "Calculate Non-Photochemical Quenching (NPQ) from Fm and Fm' measurements";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return light_and_dark_requirements();
  }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 5.0}; }
  static std::optional<std::string> _operation_key() { return "photosynthesis.npq"; }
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

#pragma once
// qN, the non-photochemical quenching fraction, per pixel:
// 1 - (Fm' - F0') / (Fm - F0) in 32-bit floats, non-finite values 0.0. Fm',
// Fm and F0 come from the first measurement type that holds each, F0' from
// the PAM protocol or the calculated-F0' operation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QN : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QN, "Non-photochemical quenching fraction, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.qn",
        ._display_name = "qN (Non-Photochemical Quenching Fraction)",
        ._description =
            "Calculate non-photochemical quenching fraction: qN = 1 - (Fm' - F0') / (Fm - F0)",
        ._category = "Photosynthesis",
        ._required_measurements = light_and_dark_requirements(),
        ._optional_operations = std::vector<std::string>{kF0PrimeOperation},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm', F0', Fm, F0.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image qn_map(const Image& fm_prime, const Image& f0_prime, const Image& fm,
                      const Image& f0);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qn_module();

}  // namespace vx

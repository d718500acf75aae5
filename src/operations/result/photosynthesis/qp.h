#pragma once
// qP, the photochemical quenching coefficient, per pixel:
// (Fm' - Fs') / (Fm' - F0') in 32-bit floats, non-finite values 0.0. Fm' and
// Fs' come from the first measurement type that holds each, F0' from the PAM
// protocol or the calculated-F0' operation. qL reads the map.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QP : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QP, "Photochemical quenching coefficient, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.qp",
        ._display_name = "qP (Photochemical Quenching)",
        ._description =
            "Calculate photochemical quenching coefficient: qP = (Fm' - Fs') / (Fm' - F0')",
        ._category = "Photosynthesis",
        ._required_measurements = light_and_dark_requirements(),
        ._required_operations = std::vector<std::string>{kF0PrimeOperation},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm', Fs', F0'.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image qp_map(const Image& fm_prime, const Image& fs_prime, const Image& f0_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qp_module();

}  // namespace vx

#pragma once
// NPQ(T), the theoretical non-photochemical quenching, per pixel:
// 4.88 / (Fm' / F0' - 1) - 1 in 32-bit floats, non-finite values 0.0, from
// Fm' of the first measurement type that holds it and F0' of the PAM
// protocol or the calculated-F0' operation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class NPQT_INDEX : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(NPQT_INDEX, "Theoretical non-photochemical quenching, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.npqt_index",
        ._display_name = "NPQ(T)",
        ._description =
            "Calculate Theoretical Non-Photochemical Quenching (NPQ(T)) : NPQ(t)\t= 4.88 / "
            "(Fm'/F0' - 1) - 1",
        ._category = "Photosynthesis",
        ._required_measurements = light_and_dark_requirements(),
        ._optional_operations = std::vector<std::string>{kF0PrimeOperation},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm', F0'.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image npqt_map(const Image& fm_prime, const Image& f0_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule npqt_index_module();

}  // namespace vx

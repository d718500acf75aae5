#pragma once
// qE, the energy-dependent quenching, per pixel of a PAM protocol capture:
// Fm x (Fm'' - Fm') / (Fm'' x Fm') in 32-bit floats, non-finite values 0.0,
// from Fm of the first dark pulse, Fm' of the last light pulse and Fm'' of
// the last dark-recovery pulse.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QE : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QE, "Energy-dependent quenching, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.qe",
        ._display_name = "qE (Energy-Dependent Quenching)",
        ._description =
            "Calculate energy-dependent quenching: qE = Fm * (Fm'' - Fm') / (Fm'' * Fm')",
        ._category = "Photosynthesis",
        ._required_measurements = RequiredMeasurements::all({"PMT"}),
        ._required_operations = std::vector<std::string>{},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  static Image qe_map(const Image& fm, const Image& fm_prime, const Image& fm_second);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qe_module();

}  // namespace vx

#pragma once
// qI, the photoinhibitory quenching, per pixel of a PAM protocol capture:
// (Fm - Fm'') / Fm'' in 32-bit floats, non-finite values 0.0, from Fm of the
// first dark pulse and Fm'' of the last dark-recovery pulse.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QI : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QI, "Photoinhibitory quenching, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.qi",
        ._display_name = "qI (Photoinhibitory Quenching)",
        ._description = "Calculate photoinhibitory quenching: qI = (Fm - Fm'') / Fm''",
        ._category = "Photosynthesis",
        ._required_measurements = RequiredMeasurements::all({"PMT"}),
        ._required_operations = std::vector<std::string>{},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  static Image qi_map(const Image& fm, const Image& fm_second);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qi_module();

}  // namespace vx

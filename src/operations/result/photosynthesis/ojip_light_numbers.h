#pragma once
// The average Fq'/Fm' of a light-adapted capture: (mean Fm' - mean Fs') /
// mean Fm' over the plant, from the first measurement type that holds both
// frames (PAM protocol, light-adapted induction, NPQ, single light pulse).
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class NumericalResultsForOJIPLightMeasurements : public ResultOperation {
  VX_OPERATION_CLASS(NumericalResultsForOJIPLightMeasurements,
                     "Average Fq'/Fm' of a light-adapted capture.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.ojip_light_measurements_numerical_results",
        ._display_name = "Numerical Results for OJIP Light Measurements",
        ._description = "Calculate numerical results for OJIP light measurements (PSL)",
        ._required_measurements = RequiredMeasurements::any({"PMT", "PSL", "PML", "NPQ"}),
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Where each type keeps its Fs' and Fm' frames, in search order.
  struct FrameSource {
    std::string type_code;
    std::string fs_prime;
    std::string fm_prime;
  };
  static const std::vector<FrameSource>& measurement_configs();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule ojip_light_numbers_module();

}  // namespace vx

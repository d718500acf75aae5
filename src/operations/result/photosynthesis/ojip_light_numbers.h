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

  static std::optional<std::string> _display_name() {
    return "Numerical Results for OJIP Light Measurements";
  }
  static std::optional<std::string> _description() {
    return "Calculate numerical results for OJIP light measurements (PSL)";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::any({"PMT", "PSL", "PML", "NPQ"});
  }
  static std::optional<std::string> _operation_key() {
    return "photosynthesis.ojip_light_measurements_numerical_results";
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

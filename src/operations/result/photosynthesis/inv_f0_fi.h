#pragma once
// The 1 - F0/Fi image: 1 - F0/Fi per pixel from the "F0" and "Fi" frames of a
// dark-adapted induction capture, NaN where Fi is not above F0.
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class OneMinusF0OverFi : public InductionImageOperation {
  VX_OPERATION_CLASS(OneMinusF0OverFi, "Per-pixel 1 - F0/Fi of a dark-adapted induction capture.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.inv_f0_fi",
        ._display_name = "1 - F0/Fi",
        ._description = "Calculate 1 - F0/Fi: 1 - F0/Fi = 1 - (F0 / Fi)",
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule inv_f0_fi_module();

}  // namespace vx

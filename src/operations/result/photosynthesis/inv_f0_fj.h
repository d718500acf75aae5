#pragma once
// The 1 - F0/Fj image: 1 - F0/Fj per pixel from the "F0" and "Fj" frames of a
// dark-adapted induction capture, NaN where Fj is not above F0.
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class OneMinusF0OverFj : public InductionImageOperation {
  VX_OPERATION_CLASS(OneMinusF0OverFj, "Per-pixel 1 - F0/Fj of a dark-adapted induction capture.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.inv_f0_fj",
        ._display_name = "1 - F0/Fj",
        ._description = "Calculate 1 - F0/Fj: 1 - F0/Fj = 1 - (F0 / Fj)",
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule inv_f0_fj_module();

}  // namespace vx

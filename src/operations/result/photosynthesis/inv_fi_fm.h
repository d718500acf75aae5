#pragma once
// The 1 - Fi/Fm image: 1 - Fi/Fm per pixel from the "Fi" and "Fm" frames of a
// dark-adapted induction capture, NaN where Fm is not above Fi.
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class OneMinusFiOverFm : public InductionImageOperation {
  VX_OPERATION_CLASS(OneMinusFiOverFm, "Per-pixel 1 - Fi/Fm of a dark-adapted induction capture.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.inv_fi_fm",
        ._display_name = "1 - Fi/Fm",
        ._description = "Calculate 1 - Fi/Fm: 1 - Fi/Fm = 1 - (Fi / Fm)",
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule inv_fi_fm_module();

}  // namespace vx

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

  static std::optional<std::string> _display_name() { return "1 - Fi/Fm"; }
  static std::optional<std::string> _description() {
    return "Calculate 1 - Fi/Fm: 1 - Fi/Fm = 1 - (Fi / Fm)";
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.inv_fi_fm"; }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule inv_fi_fm_module();

}  // namespace vx

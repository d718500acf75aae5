#pragma once
// VJ, the relative variable fluorescence at the J step, per pixel of a
// dark-adapted induction capture: (Fj - F0) / (Fm - F0).
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class VJ : public InductionImageOperation {
  VX_OPERATION_CLASS(VJ, "Relative variable fluorescence at the J step, per pixel.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.vj",
        ._display_name = "VJ (Variable Fluorescence at J - step)",
        ._description = "Calculate variable fluorescence at J-step: VJ = (FJ - F0) / (Fm - F0)",
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

  // The VJ image (NaN unless F0 < Fj < Fm) clipped to its contrast bounds,
  // and the bounds. Raises ValueError when the capture has no "PSD"
  // measurement or it lacks "F0", "Fj" or "Fm"; logs nothing itself.
  static InductionImage _calculate_vj(const CaptureSet& source_capture,
                                      bool apply_automatic_contrast = false,
                                      const Value& value_range = unit_range());

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule vj_module();

}  // namespace vx

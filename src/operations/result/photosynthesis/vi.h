#pragma once
// VI, the relative variable fluorescence at the I step, per pixel of a
// dark-adapted induction capture: (Fi - F0) / (Fm - F0).
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class VI : public InductionImageOperation {
  VX_OPERATION_CLASS(VI, "Relative variable fluorescence at the I step, per pixel.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.vi",
        ._display_name = "VI (Variable Fluorescence at I - step)",
        ._description = "Calculate variable fluorescence at I-step: VI = (FI - F0) / (Fm - F0)",
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

  // The VI image (NaN unless F0 < Fi < Fm) clipped to its contrast bounds,
  // and the bounds. Raises ValueError when the capture has no "PSD"
  // measurement or it lacks "F0", "Fi" or "Fm"; logs nothing itself.
  static InductionImage _calculate_vi(const CaptureSet& source_capture,
                                      bool apply_automatic_contrast = false,
                                      const Value& value_range = unit_range());

 protected:
  // `previous_results` is not read: VI is computed afresh on every call.
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule vi_module();

}  // namespace vx

#pragma once
// Delta R0 = (1 - VI) / (1 - VJ) per pixel of a dark-adapted induction
// capture, from the VI and VJ images of earlier operations (computed here
// when absent).
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class DeltaR0 : public InductionImageOperation {
  VX_OPERATION_CLASS(DeltaR0, "Delta R0, the efficiency of reducing PSI end acceptors, per pixel.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.delta_ro_param",
        ._display_name = "Delta R0",
        ._description =
            "Calculate Delta R0: delta_ro_param = (1 - Vi) / (1 - Vj). Shows efficiency of "
            "reducing end electron acceptors at PSI",
        ._required_operations = std::vector<std::string>{"photosynthesis.vi", "photosynthesis.vj"},
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();

  // The Delta R0 image clipped to its contrast bounds, and the bounds. A
  // pixel has a value where VI and VJ are finite, 1 - VJ > 0 and, when the
  // capture's PSD measurement holds both frames, Fi > Fj. A missing (or
  // empty) VI or VJ image is computed with that operation's defaults; its
  // failures pass through. TypeError before any work when `value_range` is
  // not a list.
  static InductionImage _calculate_delta_ro_param(const CaptureSet& source_capture,
                                                  std::optional<Image> vi_image = std::nullopt,
                                                  std::optional<Image> vj_image = std::nullopt,
                                                  bool apply_automatic_contrast = false,
                                                  const Value& value_range = unit_range());

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule delta_ro_param_module();

}  // namespace vx

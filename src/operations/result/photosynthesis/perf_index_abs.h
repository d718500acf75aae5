#pragma once
// The performance index on absorption basis per pixel of a dark-adapted
// induction capture: (Fv/Fm) x (Fv/F0) x ((1 - VJ) / M0), with the
// capture's M0 and the VJ image of an earlier operation (computed here when
// absent).
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/induction_image_frame.h"

namespace vx {

class PERF_INDEX_ABS : public InductionImageOperation {
  VX_OPERATION_CLASS(PERF_INDEX_ABS, "Performance index on absorption basis, per pixel.")

  static OperationAttributes attributes() {
    return InductionImageOperation::attributes().with({
        ._operation_key = "photosynthesis.perf_index_abs",
        ._display_name = "Performance Index - Absorption",
        ._description =
            "Calculate Performance Index on Absorption Basis: PERF_INDEX_ABS = (RC/ABS) * (Phi_Po "
            "/ (1 - Phi_Po)) * (Psi_o / (1 - Psi_o))",
        ._required_operations = std::vector<std::string>{"photosynthesis.vj"},
    });
  }
  static std::vector<OperationParameter> _parameters();

  static const InductionTexts& texts();
  // [0, 25], two whole numbers.
  static Value default_value_range() { return Value::list({0, 25}); }

  // The index image clipped to its contrast bounds, and the bounds. A pixel
  // has a value where Fm > F0 > 0 and VJ is finite. Raises ValueError for a
  // capture without "PSD", without "F0" or "Fm", or whose metadata "m0" is
  // absent, not finite or not above 0 (tested before any VJ is computed);
  // a missing (or empty) VJ image is computed with VJ's defaults. TypeError
  // before any work when `value_range` is not a list.
  static InductionImage _calculate_perf_index_abs(const CaptureSet& source_capture,
                                                  std::optional<Image> vj_image = std::nullopt,
                                                  bool apply_automatic_contrast = false,
                                                  const Value& value_range = default_value_range());

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule perf_index_abs_module();

}  // namespace vx

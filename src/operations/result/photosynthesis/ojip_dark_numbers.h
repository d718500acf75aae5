#pragma once
// The JIP-test table of a dark-adapted induction capture: 37 entries from
// the means of the F0, Fj, Fi and Fm frames, the time of Fm and the curve
// values the PSD measurement carries (M0, area, rise-time fit).
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class NumericalResultsForOJIPDarkMeasurements : public ResultOperation {
  VX_OPERATION_CLASS(NumericalResultsForOJIPDarkMeasurements,
                     "JIP-test parameters of a dark-adapted induction capture.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.ojip_dark_measurements_numerical_results",
        ._display_name = "Numerical Results for OJIP Dark Measurements",
        ._description = "Calculate numerical results for OJIP dark measurements (PSD)",
        ._required_measurements = RequiredMeasurements::all({"PSD"}),
    };
  }
  static std::vector<OperationParameter> _parameters();

 protected:
  // "agg_batch_numerical": the 37 entries in table order, each a number
  // rounded to 4 decimals (entry 5: 6) or "n.a.". Failures come back as an
  // "error" record.
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule ojip_dark_numbers_module();

}  // namespace vx

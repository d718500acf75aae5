#pragma once
// The green channel of a colour capture: its statistics over the mask, a
// picture in the "Greens_r" colour map over 0..65535 and the histogram.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class GreenChannelAnalysis : public IndexOperation {
  VX_OPERATION_CLASS(GreenChannelAnalysis,
                     "Statistics, picture and histogram of the green channel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "color.green_stats",
        ._display_name = "Green Channel Analysis",
        ._description = "Analyze green channel and calculate average values for Green",
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
        ._value_range = std::make_pair(0.0, 65535.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule green_stats_module();

}  // namespace vx

#pragma once
// The blue channel of a colour capture: its statistics over the mask, a
// picture in the "Blues_r" colour map over 0..65535 and the histogram.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class BlueChannelAnalysis : public IndexOperation {
  VX_OPERATION_CLASS(BlueChannelAnalysis, "Statistics, picture and histogram of the blue channel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "color.blue_stats",
        ._display_name = "Blue Channel Analysis",
        ._description = "Analyze blue channel and calculate average values for Blue",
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

OperationModule blue_stats_module();

}  // namespace vx

#pragma once
// The hue of a colour capture: the statistics of its "Hue" band (degrees)
// over the mask, a picture in the cyclic "hsv" colour map over 0..360 and
// the histogram.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class HueAnalysis : public IndexOperation {
  VX_OPERATION_CLASS(HueAnalysis, "Statistics, picture and histogram of the hue band.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "color.hue",
        ._display_name = "HSV Hue Analysis",
        ._description =
            "Analyze the Hue channel from HSV color space and calculate hue distribution",
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
        ._value_range = std::make_pair(0.0, 360.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule hue_stats_module();

}  // namespace vx

#pragma once
// The green leaf index of a colour capture: (2G - R - B) / (2G + R + B) per
// pixel, in float64; 0 where the denominator is 0.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class GreenLeafIndex : public IndexOperation {
  VX_OPERATION_CLASS(GreenLeafIndex, "Green leaf index per pixel of a colour capture.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "color.gli_idx",
        ._display_name = "GLI (Green Leaf Index)",
        ._description = "Calculate Green Leaf Index: (2G - R - B) / (2G + R + B)",
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
        ._value_range = std::make_pair(-1.0, 1.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // ValueError for bands of different shapes.
  static Image _calculate_gli(const Image& red, const Image& green, const Image& blue);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule gli_idx_module();

}  // namespace vx

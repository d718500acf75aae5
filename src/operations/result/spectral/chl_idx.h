#pragma once
// The chlorophyll index of a spectral capture: (1/RedEdge - 1/NIR) x NIR per
// pixel, in float64; 0 where a band is 0 or the value is not finite.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class ChlorophyllIndex : public IndexOperation {
  VX_OPERATION_CLASS(ChlorophyllIndex, "Chlorophyll index per pixel from red edge and NIR.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "spectral.chl_idx",
        ._display_name = "Chlorophyll Index",
        ._description = "Calculate the Chlorophyll Index using formula: (1/RedEdge - 1/NIR) * NIR",
        ._required_measurements = RequiredMeasurements::all({"SPC"}),
        ._value_range = std::make_pair(0.0, 10.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // ValueError for bands of different shapes.
  static Image _calculate_chl_idx(const Image& red_edge, const Image& nir);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule chl_idx_module();

}  // namespace vx

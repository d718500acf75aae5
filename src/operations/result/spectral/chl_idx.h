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

  static std::optional<std::string> _display_name() { return "Chlorophyll Index"; }
  static std::optional<std::string> _description() {
    return "Calculate the Chlorophyll Index using formula: (1/RedEdge - 1/NIR) * NIR";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"SPC"});
  }
  static std::optional<std::pair<double, double>> _value_range() {
    return std::make_pair(0.0, 10.0);
  }
  static std::optional<std::string> _operation_key() { return "spectral.chl_idx"; }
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

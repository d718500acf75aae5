#pragma once
// NDVI of a capture with a spectral and a colour measurement: the "NIR" and
// "Red" bands, each scaled by its own maximum, (NIR - Red) / (NIR + Red).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class NDVI : public IndexOperation, public NDVIMixin {
  VX_OPERATION_CLASS(NDVI, "Normalised difference vegetation index per pixel.")

  static std::optional<std::string> _display_name() {
    return "NDVI (Normalized Difference Vegetation Index)";
  }
  static std::optional<std::string> _description() {
    return "Calculate NDVI with optional histogram analysis. (NIR - Red) / (NIR + Red)";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"SPC", "CLR"});
  }
  static std::optional<std::pair<double, double>> _value_range() {
    return std::make_pair(-1.0, 1.0);
  }
  static std::optional<std::string> _operation_key() { return "spectral.ndvi"; }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule ndvi_module();

}  // namespace vx

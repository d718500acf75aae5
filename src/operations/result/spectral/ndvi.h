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

  static OperationAttributes attributes() {
    return {
        ._operation_key = "spectral.ndvi",
        ._display_name = "NDVI (Normalized Difference Vegetation Index)",
        ._description =
            "Calculate NDVI with optional histogram analysis. (NIR - Red) / (NIR + Red)",
        ._required_measurements = RequiredMeasurements::all({"SPC", "CLR"}),
        ._value_range = std::make_pair(-1.0, 1.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule ndvi_module();

}  // namespace vx

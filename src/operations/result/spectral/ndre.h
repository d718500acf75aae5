#pragma once
// NDRE, the normalised difference red-edge index of a spectral capture:
// (NIR - RedEdge) / (NIR + RedEdge) per pixel, in float32.
#include <optional>
#include <string>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class NDRE : public IndexOperation {
  VX_OPERATION_CLASS(NDRE, "Normalised difference red-edge index per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "spectral.ndre",
        ._display_name = "NDRE (Normalized Difference Red Edge)",
        ._description =
            "NDRE = (NIR - RedEdge) / (NIR + RedEdge). Sensitive to early changes in chlorophyll "
            "content, particularly dense vegetation.",
        ._required_measurements = RequiredMeasurements::all({"SPC"}),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // The index in float32; NaN where both bands are 0 and where the quotient
  // is infinite. ValueError for bands of different shapes.
  static Image _calculate_ndre(const Image& nir, const Image& red_edge);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule ndre_module();

}  // namespace vx

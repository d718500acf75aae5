#pragma once
// The anthocyanin index of a spectral capture: (1/Anthocyanin - 1/RedEdge) x
// NIR per pixel, in float64; a band that is 0 has the inverse 0, and a value
// that is not finite becomes 0.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class AnthocyaninIndex : public IndexOperation {
  VX_OPERATION_CLASS(AnthocyaninIndex, "Anthocyanin index per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "spectral.antho_idx",
        ._display_name = "Anthocyanin Index",
        ._description =
            "Calculate the Anthocyanin Index using formula: (1/R_anth - 1/R_red_edge) * R_nir",
        ._required_measurements = RequiredMeasurements::all({"SPC"}),
        ._value_range = std::make_pair(0.0, 10.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // ValueError for bands of different shapes.
  static Image _calculate_antho_idx(const Image& anthocyanin, const Image& red_edge,
                                    const Image& nir);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule antho_idx_module();

}  // namespace vx

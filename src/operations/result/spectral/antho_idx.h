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

  static std::optional<std::string> _display_name() { return "Anthocyanin Index"; }
  static std::optional<std::string> _description() {
    return "Calculate the Anthocyanin Index using formula: (1/R_anth - 1/R_red_edge) * R_nir";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"SPC"});
  }
  static std::optional<std::pair<double, double>> _value_range() {
    return std::make_pair(0.0, 10.0);
  }
  static std::optional<std::string> _operation_key() { return "spectral.antho_idx"; }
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

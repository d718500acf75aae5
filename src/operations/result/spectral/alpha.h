#pragma once
// The alpha index: 1 - Red / FarRed per pixel; 1 where FarRed is 0, 0 where
// the value is not finite. Its image is read by the electron transport rate.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class Alpha : public IndexOperation {
  VX_OPERATION_CLASS(Alpha, "Alpha index per pixel from the red and far-red bands.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "spectral.alpha",
        ._display_name = "Alpha Index",
        ._description = "Calculate the Alpha index using formula: 1 - (Red / FarRed)",
        ._required_measurements = RequiredMeasurements::all({"APH"}),
        ._value_range = std::make_pair(0.0, 1.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // float32 when both bands are float32, or one is float32 and the other an
  // integer of at most 16 bits; float64 otherwise. ValueError for bands of
  // different shapes.
  static Image _calculate_alpha(const Image& red, const Image& far_red);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule alpha_module();

}  // namespace vx

#pragma once
// PhiNO, the quantum yield of non-regulated energy dissipation, per pixel:
// 1 / (NPQ + 1 + qL x (Fm / F0 - 1)) in 32-bit floats, non-finite values
// 0.0, from the dark-adapted F0 and Fm and the NPQ and qL maps of the same
// pass. PhiNPQ reads the map.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class YIELD_NO : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(YIELD_NO, "Quantum yield of non-regulated energy dissipation, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.yield_no",
        ._display_name = "PhiNO",
        ._description =
            "Calculate non-regulated energy dissipation yield: PhiNO = 1 / (NPQ + 1 + qL *( "
            "(Fm/F0)-1)) ",
        ._category = "Photosynthesis",
        ._required_measurements = light_and_dark_requirements(),
        ._required_operations = std::vector<std::string>{"photosynthesis.ql", "photosynthesis.npq"},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: F0, Fm.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image yield_no_map(const Image& f0, const Image& fm, const Image& npq, const Image& ql);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule yield_no_module();

}  // namespace vx

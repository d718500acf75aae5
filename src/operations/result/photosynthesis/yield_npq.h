#pragma once
// PhiNPQ, the quantum yield of regulated heat dissipation, per pixel:
// 1 - Fq'/Fm' - PhiNO in 32-bit floats, non-finite values 0.0, from the
// Fq'/Fm' and PhiNO maps of the same pass.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class YIELD_NPQ : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(YIELD_NPQ, "Quantum yield of regulated heat dissipation, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.yield_npq",
        ._display_name = "PhiNPQ",
        ._description =
            "Calculate Quantum Yield of Regulated Heat Dissipation: PhiNPQ\t= 1 - Fq' / Fm' - "
            "PhiNO ",
        ._category = "Photosynthesis",
        ._required_measurements = light_and_dark_requirements(),
        ._required_operations =
            std::vector<std::string>{"photosynthesis.yield_no", "photosynthesis.fqfm_yield"},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  static Image yield_npq_map(const Image& fq_fm, const Image& yield_no);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule yield_npq_module();

}  // namespace vx

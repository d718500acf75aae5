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

  static std::optional<std::string> _display_name() { return "PhiNPQ"; }
  static std::optional<std::string> _description() {
    return "Calculate Quantum Yield of Regulated Heat Dissipation: PhiNPQ\t=   1 - Fq' / Fm' - "
           "PhiNO ";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return light_and_dark_requirements();
  }
  static std::optional<std::vector<std::string>> _required_operations() {
    return std::vector<std::string>{"photosynthesis.yield_no", "photosynthesis.fqfm_yield"};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.yield_npq"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  static Image yield_npq_map(const Image& fq_fm, const Image& yield_no);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule yield_npq_module();

}  // namespace vx

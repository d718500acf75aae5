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

  static std::optional<std::string> _display_name() { return "PhiNO"; }
  static std::optional<std::string> _description() {
    return "Calculate non-regulated energy dissipation yield: PhiNO = 1 / (NPQ + 1 + qL *( "
           "(Fm/F0)-1)) ";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return light_and_dark_requirements();
  }
  static std::optional<std::vector<std::string>> _required_operations() {
    return std::vector<std::string>{"photosynthesis.ql", "photosynthesis.npq"};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.yield_no"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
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

#pragma once
// qI, the photoinhibitory quenching, per pixel of a PAM protocol capture:
// (Fm - Fm'') / Fm'' in 32-bit floats, non-finite values 0.0, from Fm of the
// first dark pulse and Fm'' of the last dark-recovery pulse.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QI : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QI, "Photoinhibitory quenching, per pixel.")

  static std::optional<std::string> _display_name() { return "qI (Photoinhibitory Quenching)"; }
  static std::optional<std::string> _description() {
    return "Calculate photoinhibitory quenching: qI = (Fm - Fm'') / Fm''";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"PMT"});
  }
  static std::optional<std::vector<std::string>> _required_operations() {
    return std::vector<std::string>{};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.qi"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  static Image qi_map(const Image& fm, const Image& fm_second);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qi_module();

}  // namespace vx

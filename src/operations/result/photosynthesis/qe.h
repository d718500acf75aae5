#pragma once
// qE, the energy-dependent quenching, per pixel of a PAM protocol capture:
// Fm x (Fm'' - Fm') / (Fm'' x Fm') in 32-bit floats, non-finite values 0.0,
// from Fm of the first dark pulse, Fm' of the last light pulse and Fm'' of
// the last dark-recovery pulse.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QE : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QE, "Energy-dependent quenching, per pixel.")

  static std::optional<std::string> _display_name() { return "qE (Energy-Dependent Quenching)"; }
  static std::optional<std::string> _description() {
    return "Calculate energy-dependent quenching: qE = Fm * (Fm'' - Fm') / (Fm'' * Fm')";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"PMT"});
  }
  static std::optional<std::vector<std::string>> _required_operations() {
    return std::vector<std::string>{};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.qe"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  static Image qe_map(const Image& fm, const Image& fm_prime, const Image& fm_second);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qe_module();

}  // namespace vx

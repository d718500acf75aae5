#pragma once
// qN, the non-photochemical quenching fraction, per pixel:
// 1 - (Fm' - F0') / (Fm - F0) in 32-bit floats, non-finite values 0.0. Fm',
// Fm and F0 come from the first measurement type that holds each, F0' from
// the PAM protocol or the calculated-F0' operation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QN : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QN, "Non-photochemical quenching fraction, per pixel.")

  static std::optional<std::string> _display_name() {
    return "qN (Non-Photochemical Quenching Fraction)";
  }
  static std::optional<std::string> _description() {
    return "Calculate non-photochemical quenching fraction: qN = 1 - (Fm' - F0') / (Fm - F0)";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return light_and_dark_requirements();
  }
  static std::optional<std::vector<std::string>> _optional_operations() {
    return std::vector<std::string>{kF0PrimeOperation};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.qn"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm', F0', Fm, F0.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image qn_map(const Image& fm_prime, const Image& f0_prime, const Image& fm,
                      const Image& f0);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qn_module();

}  // namespace vx

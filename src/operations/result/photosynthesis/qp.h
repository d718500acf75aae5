#pragma once
// qP, the photochemical quenching coefficient, per pixel:
// (Fm' - Fs') / (Fm' - F0') in 32-bit floats, non-finite values 0.0. Fm' and
// Fs' come from the first measurement type that holds each, F0' from the PAM
// protocol or the calculated-F0' operation. qL reads the map.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QP : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QP, "Photochemical quenching coefficient, per pixel.")

  static std::optional<std::string> _display_name() { return "qP (Photochemical Quenching)"; }
  static std::optional<std::string> _description() {
    return "Calculate photochemical quenching coefficient: qP = (Fm' - Fs') / (Fm' - F0')";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return light_and_dark_requirements();
  }
  static std::optional<std::vector<std::string>> _required_operations() {
    return std::vector<std::string>{kF0PrimeOperation};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.qp"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm', Fs', F0'.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image qp_map(const Image& fm_prime, const Image& fs_prime, const Image& f0_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule qp_module();

}  // namespace vx

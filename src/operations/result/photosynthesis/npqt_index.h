#pragma once
// NPQ(T), the theoretical non-photochemical quenching, per pixel:
// 4.88 / (Fm' / F0' - 1) - 1 in 32-bit floats, non-finite values 0.0, from
// Fm' of the first measurement type that holds it and F0' of the PAM
// protocol or the calculated-F0' operation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class NPQT_INDEX : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(NPQT_INDEX, "Theoretical non-photochemical quenching, per pixel.")

  static std::optional<std::string> _display_name() { return "NPQ(T)"; }
  static std::optional<std::string> _description() {
    return "Calculate Theoretical Non-Photochemical Quenching (NPQ(T)) : NPQ(t)\t=   4.88 / "
           "(Fm'/F0' - 1) - 1";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return light_and_dark_requirements();
  }
  static std::optional<std::vector<std::string>> _optional_operations() {
    return std::vector<std::string>{kF0PrimeOperation};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.npqt_index"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fm', F0'.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image npqt_map(const Image& fm_prime, const Image& f0_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule npqt_index_module();

}  // namespace vx

#pragma once
// qL, the fraction of open photosystem II centres of the lake model, per
// pixel: qP x F0' / Fs' in 32-bit floats, non-finite values 0.0, from the qP
// map of the same pass, Fs' of the first measurement type that holds it and
// F0' of the PAM protocol or the calculated-F0' operation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class QL : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(QL, "Lake-model quenching coefficient, per pixel.")

  static std::optional<std::string> _display_name() { return "qL (Lake Model Quenching)"; }
  static std::optional<std::string> _description() {
    return "Calculate lake model quenching: qL = qP * F0' / Fs'";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::any({"PMT", "NPQ", std::vector<std::string>{"PSL", "PSD"},
                                      std::vector<std::string>{"PML", "PMD"}});
  }
  static std::optional<std::vector<std::string>> _required_operations() {
    return std::vector<std::string>{"photosynthesis.qp", kF0PrimeOperation};
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.ql"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 2.0}; }
  static std::optional<std::string> _category() { return "Photosynthesis"; }
  static std::vector<OperationParameter> _parameters();

  // Rows: Fs', F0'.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  static Image ql_map(const Image& qp, const Image& f0_prime, const Image& fs_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule ql_module();

}  // namespace vx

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

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.ql",
        ._display_name = "qL (Lake Model Quenching)",
        ._description = "Calculate lake model quenching: qL = qP * F0' / Fs'",
        ._category = "Photosynthesis",
        ._required_measurements =
            RequiredMeasurements::any({"PMT", "NPQ", std::vector<std::string>{"PSL", "PSD"},
                                       std::vector<std::string>{"PML", "PMD"}}),
        ._required_operations = std::vector<std::string>{"photosynthesis.qp", kF0PrimeOperation},
        ._value_range = std::pair{0.0, 2.0},
    };
  }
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

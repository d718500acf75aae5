#pragma once
// Fq'/Fm', the effective quantum yield of photosystem II, per pixel of a
// light-adapted capture: (Fm' - Fs') / Fm' from the Fs' and Fm' images of the
// first measurement type that holds both (PAM protocol, light-adapted
// induction, NPQ, light pulse).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class FqFmPrimeRatio : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(FqFmPrimeRatio, "Effective quantum yield of photosystem II, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.fqfm_yield",
        ._display_name = "Fq'/Fm' Ratio",
        ._description = "Calculate the Fq'/Fm' ratio from Fs' and Fm' images",
        ._required_measurements = RequiredMeasurements::any({"PMT", "PSL", "PML", "NPQ"}),
        ._value_range = std::pair{0.0, 1.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: the Fs' image, then the Fm' image.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  // (Fm' - Fs') / Fm' on the images rounded to whole numbers, where Fm' > 0,
  // Fm' - Fs' > 0 and Fs' < Fm'; 0.0 elsewhere. ValueError for images of two
  // shapes.
  static Image fq_fm_map(const Image& fs_prime, const Image& fm_prime);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule fqfm_yield_module();

}  // namespace vx

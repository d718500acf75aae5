#pragma once
// Fv/Fm, the maximum quantum yield of photosystem II, per pixel of a
// dark-adapted capture: (Fm - F0) / Fm from the F0 and Fm images of the first
// measurement type that holds both (PAM protocol, dark pulse, dark-adapted
// induction, NPQ).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class FvFmRatio : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(FvFmRatio, "Maximum quantum yield of photosystem II, per pixel.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.fv_fm",
        ._display_name = "Fv/Fm Ratio (PMD)",
        ._description = "Calculate the Fv/Fm ratio from F0 and Fm images in PMD measurements",
        ._required_measurements = RequiredMeasurements::any({"PMT", "PMD", "PSD", "NPQ"}),
        ._value_range = std::pair{0.0, 1.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: the F0 image, then the Fm image.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  // (Fm - F0) / Fm on the images rounded to whole numbers, where Fm > 0 and
  // F0 < Fm; 0.0 elsewhere. ValueError for images of two shapes.
  static Image fv_fm_map(const Image& f0, const Image& fm);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule fvfm_yield_module();

}  // namespace vx

#pragma once
// The GFP channel analysis: the GFP image minus the autofluorescence image
// scaled by a calibration factor in percent, clipped below at 0, with its
// statistics over the mask, a colour-mapped picture and the histogram.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class GFPChannelAnalysis : public IndexOperation {
  VX_OPERATION_CLASS(GFPChannelAnalysis, "Autofluorescence-corrected GFP channel statistics.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "gfp.gfp_stats",
        ._display_name = "GFP Channel Analysis",
        ._description = "Analyze GFP channel and calculate average values for GFP",
        ._required_measurements = RequiredMeasurements::all({"GFP"}),
        ._value_range = std::make_pair(0.0, 65535.0),
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

  // The calibration factor in percent: "spray_spot_data" -> "calibration_factor"
  // of the capture's metadata, 100 without spray-spot data. KeyError when the
  // entry lacks the factor, TypeError when either is of another kind.
  static double calibration_factor(const CaptureSet& capture);
  // float32(gfp) - float32(multiplier) x float32(autofluorescence), clipped
  // below at 0. ValueError for images of different shapes.
  static Image corrected_gfp(const Image& gfp, const Image& autofluorescence, double multiplier);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule gfp_stats_module();

}  // namespace vx

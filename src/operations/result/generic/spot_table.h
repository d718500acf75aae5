#pragma once
// Individual spot data: one table row per spray spot that has pixels
// inside the capture's mask (the plant, or one region), from the spots and
// the label image that a spray-spot analysis step left in the capture's
// metadata under "spray_spot_data".
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class IndividualSpotData : public ResultOperation {
  VX_OPERATION_CLASS(IndividualSpotData, "One table row per spray spot inside the mask.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.spot_table",
        ._display_name = "Individual Spot Data",
        ._description =
            "Export one row per spray spot with detailed measurements. Requires Spray Spot "
            "Analysis (GFP or UV1) mask operation in workflow.",
        ._required_measurements = RequiredMeasurements::any({"GFP", "UV1"}),
        ._requires_mask_operation = std::vector<std::string>{"spray_spot_analysis_with_gfp",
                                                             "spray_spot_analysis_with_uv1"},
    };
  }

  // "roi_area_pixels", "spot_centroid_x", "spot_centroid_y",
  // "spot_area_pixels", "spot_mean_signal".
  static const std::vector<std::string>& CSV_HEADER();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule spot_table_module();

}  // namespace vx

#pragma once
// Plant size: the number of mask pixels, the number of pixels of the image
// and the share of the image that the plant covers, in percent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class PlantSize : public ResultOperation {
  VX_OPERATION_CLASS(PlantSize, "Size of the segmented plant in pixels and its coverage.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.plant_size",
        ._display_name = "Plant Size parameters",
        ._description =
            "Calculate the size in pixels of the segmented plant based on the mask and coverage "
            "percentage.",
        ._requires_mask_operation = std::vector<std::string>{"*"},
    };
  }

  // Pixels with an element above 0 (a pixel of several channels counts once).
  static int64_t count_plant_pixels(const Image& mask);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule plant_area_module();

}  // namespace vx

#pragma once
// Exports the capture's "RGB" colour picture in 8 bits with the caption
// strip below it; computes no numbers and applies no mask of its own.
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class SaveRGBImage : public ResultOperation {
  VX_OPERATION_CLASS(SaveRGBImage, "The capture's colour picture in 8 bits with its caption.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "color.rgb_export",
        ._display_name = "Save RGB Image",
        ._description = "Save RGB image from color measurements",
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
    };
  }

  // Reals x 255 clipped to 0..255 and truncated (NaN gives 0), uint16 shifted
  // right by 8 bits, any other element type unchanged.
  static Image to_8bit(const Image& image);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule rgb_export_module();

}  // namespace vx

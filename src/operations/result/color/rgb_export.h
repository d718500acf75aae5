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

  static std::optional<std::string> _operation_key() { return "color.rgb_export"; }
  static std::optional<std::string> _display_name() { return "Save RGB Image"; }
  static std::optional<std::string> _description() {
    return "Save RGB image from color measurements";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"CLR"});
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

#pragma once
// Input-channel statistics over the capture's mask: the average and
// standard deviation of every image of every measurement at the mask's
// pixels (every pixel when the mask has none set).
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class MaskedInputImageStatistics : public ResultOperation {
  VX_OPERATION_CLASS(MaskedInputImageStatistics,
                     "Average and deviation of every input image over the mask.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.masked_input_image_statistics",
        ._display_name = "Input Image Statistics (Masked)",
        ._description = "Calculate statistics for each input image.",
        ._requires_mask_operation = std::vector<std::string>{"*"},
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule channel_stats_masked_module();

}  // namespace vx

#pragma once
// Input-channel statistics over the whole image: the average and standard
// deviation of every image of every measurement of the capture it is
// given. The masked twin (channel_stats_masked.h) shares the run.
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

// The run of both twins: {"<key>.<type>.<image>.average" / ".std"} for
// every image in visiting order, statistics over `mask` (none: every
// pixel). Curve pictures ("visualisation" in the name) are passed over, an
// empty image with a warning. Any failure gives `failure_prefix` and its
// text, without metrics.
ResultRecord input_image_statistics(const CaptureSet& capture, const std::string& operation_key,
                                    const std::optional<Image>& mask,
                                    const std::string& failure_prefix);

class UnmaskedInputImageStatistics : public ResultOperation {
  VX_OPERATION_CLASS(UnmaskedInputImageStatistics,
                     "Average and deviation of every input image over all its pixels.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.input_image_statistics_no_mask",
        ._display_name = "Input Image Statistics (Unmasked)",
        ._description = "Calculate statistics for each of the input image.",
    };
  }

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule channel_stats_module();

}  // namespace vx

/*
 * Makes sure the capture has measurements and a mask, then leaves the averages and deviations to
 * input_image_statistics(), which receives the mask as its pixel selection.
 */
#include "operations/result/generic/channel_stats_masked.h"

#include "capture/capture_group.h"
#include "operations/result/generic/channel_stats.h"

namespace vx {

ResultRecord MaskedInputImageStatistics::do_run(const CaptureSet& source_capture, const ResultMap*,
                                                const ParamMap&) {
  if (source_capture.measurements().empty()) {
    return ResultRecord::failure("No measurements found in capture");
  }
  if (!source_capture.mask()) return ResultRecord::failure("Mask not found in capture");
  // The operation key from attributes() is passed on because it heads each metric's name.
  return input_image_statistics(source_capture, *attributes()._operation_key, source_capture.mask(),
                                "Failed to calculate input image statistics: ");
}

OperationModule channel_stats_masked_module() {
  return result_operation_module<MaskedInputImageStatistics>("generic", "channel_stats_masked");
}

}  // namespace vx

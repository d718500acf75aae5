/*
 * Gathers statistics for the images of every measurement in a capture into one flat metrics map.
 * The free function does the work for an optional mask, and the operation calls it without one.
 */
#include "operations/result/generic/channel_stats.h"

#include "capture/capture_group.h"
#include "capture/measurement_core.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "operations/result/index_operation.h"

namespace vx {

ResultRecord input_image_statistics(const CaptureSet& capture, const std::string& operation_key,
                                    const std::optional<Image>& mask,
                                    const std::string& failure_prefix) {
  try {
    // Filled locally and moved into the record only after the loop, so an exception on one image
    // yields a failure record without partial metrics.
    ValueMap metrics;
    for (const std::string& type : capture.get_measurement_types()) {
      const Measurement* m = capture.get_measurement(type);
      if (!m) continue;
      for (const auto& [name, image] : m->images()) {
        if (is_visualisation(name)) continue;
        if (image.empty()) {
          logger.warning("Image " + name + " in measurement " + type +
                         " is None, skipping statistics calculation.");
          continue;
        }
        // The prefix carries measurement and image name, ending in ".SPC.NIR" for image NIR of
        // SPC. Should a key come up twice, the later value replaces the earlier one.
        const ValueMap stats = IndexCalculationMixin::_calculate_index_statistics(
            image, mask, operation_key + "." + type + "." + name);
        for (const auto& [key, value] : stats) metrics[key] = value;
      }
    }
    ResultRecord record;
    record.metrics = std::move(metrics);
    return record;
  } catch (const std::exception& e) {
    return ResultRecord::failure(failure_prefix + IndexOperation::failure_text(e));
  }
}

ResultRecord UnmaskedInputImageStatistics::do_run(const CaptureSet& source_capture,
                                                  const ResultMap*, const ParamMap&) {
  // Without this check a capture with no measurements would give a successful record with empty
  // metrics.
  if (source_capture.measurements().empty()) {
    return ResultRecord::failure("No measurements found in capture");
  }
  return input_image_statistics(source_capture, *_operation_key(), std::nullopt,
                                "Failed to calculate input channel statistics: ");
}

OperationModule channel_stats_module() {
  return result_operation_module<UnmaskedInputImageStatistics>("generic", "channel_stats");
}

}  // namespace vx

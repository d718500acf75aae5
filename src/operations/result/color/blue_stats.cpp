/*
 * Supplies the blue band's name, texts, colour map and value range to run_band, which does the
 * shared work of the single-band analyses.
 */
#include "operations/result/color/blue_stats.h"

namespace vx {

// Built on the first call and kept for the life of the program; later calls return copies of the
// same list.
std::vector<OperationParameter> BlueChannelAnalysis::_parameters() {
  static const std::vector<OperationParameter> parameters =
      channel_parameters("Include histogram plot for blue channel");
  return parameters;
}

const IndexTexts& BlueChannelAnalysis::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "blue_channel_colormap",
                            .picture_caption = "Blue Channel Colormap",
                            .histogram_key = "blue_channel_histogram",
                            .histogram_title = "Blue Channel Distribution",
                            .histogram_xlabel = "Blue Value",
                            .failure_prefix = "Failed to analyze blue channel: ",
                            .keeps_data = false};
  return t;
}

// The range 0 to 65535 comes from attributes(), whose optional must stay set because it is
// dereferenced unchecked. Results of earlier operations are not used.
ResultRecord BlueChannelAnalysis::do_run(const CaptureSet& source_capture, const ResultMap*,
                                         const ParamMap& params) {
  return run_band(source_capture, texts(), "Blue", "Blues_r",
                  "Blue channel not found in CLR measurement", *attributes()._value_range, params);
}

OperationModule blue_stats_module() { return result_operation_module<BlueChannelAnalysis>(); }

}  // namespace vx

/*
 * Describes the red band to run_band: which band to read, how to label and colour it, and over
 * which range.
 */
#include "operations/result/color/red_stats.h"

namespace vx {

std::vector<OperationParameter> RedChannelAnalysis::_parameters() {
  static const std::vector<OperationParameter> parameters =
      channel_parameters("Include histogram plot for red channel");
  return parameters;
}

// The keys for picture and histogram differ from those of the green and blue analyses, so their
// results can be told apart.
const IndexTexts& RedChannelAnalysis::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "red_channel_colormap",
                            .picture_caption = "Red Channel Colormap",
                            .histogram_key = "red_channel_histogram",
                            .histogram_title = "Red Channel Distribution",
                            .histogram_xlabel = "Red Value",
                            .failure_prefix = "Failed to analyze red channel: ",
                            .keeps_data = false};
  return t;
}

// The range passed on is the fixed 0 to 65535 of attributes(), not the minimum and maximum of the
// image at hand.
ResultRecord RedChannelAnalysis::do_run(const CaptureSet& source_capture, const ResultMap*,
                                        const ParamMap& params) {
  return run_band(source_capture, texts(), "Red", "Reds_r",
                  "Red channel not found in CLR measurement", *attributes()._value_range, params);
}

OperationModule red_stats_module() { return result_operation_module<RedChannelAnalysis>(); }

}  // namespace vx

/*
 * Runs the shared single-band analysis on the green band by giving run_band its texts, colour map
 * and value range.
 */
#include "operations/result/color/green_stats.h"

namespace vx {

std::vector<OperationParameter> GreenChannelAnalysis::_parameters() {
  static const std::vector<OperationParameter> parameters =
      channel_parameters("Include histogram plot for green channel");
  return parameters;
}

// One static object serves every call, so the returned reference stays valid. The operation key is
// taken from attributes() rather than typed a second time.
const IndexTexts& GreenChannelAnalysis::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "green_channel_colormap",
                            .picture_caption = "Green Channel Colormap",
                            .histogram_key = "green_channel_histogram",
                            .histogram_title = "Green Channel Distribution",
                            .histogram_xlabel = "Green Value",
                            .failure_prefix = "Failed to analyze green channel: ",
                            .keeps_data = false};
  return t;
}

// The band name "Green" selects the data, and the message after the colour map is the text for a
// missing band. The value range is dereferenced unchecked, so attributes() must keep setting it.
ResultRecord GreenChannelAnalysis::do_run(const CaptureSet& source_capture, const ResultMap*,
                                          const ParamMap& params) {
  return run_band(source_capture, texts(), "Green", "Greens_r",
                  "Green channel not found in CLR measurement", *attributes()._value_range, params);
}

OperationModule green_stats_module() { return result_operation_module<GreenChannelAnalysis>(); }

}  // namespace vx

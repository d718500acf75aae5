/*
 * Sends the hue band through the same run_band path as the colour channels, with a range of 0 to
 * 360 and a cyclic colour map.
 */
#include "operations/result/color/hue_stats.h"

namespace vx {

std::vector<OperationParameter> HueAnalysis::_parameters() {
  static const std::vector<OperationParameter> parameters =
      channel_parameters("Include histogram plot for Hue values");
  return parameters;
}

const IndexTexts& HueAnalysis::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "hue_colormap",
                            .picture_caption = "Hue Colormap",
                            .histogram_key = "hue_histogram",
                            .histogram_title = "Hue Histogram",
                            .histogram_xlabel = "Hue (degrees)",
                            .failure_prefix = "Failed to analyze HSV hue: ",
                            .keeps_data = false};
  return t;
}

// Hues of 350 and 10 degrees, both close to red, therefore average to 180, which is cyan. Read the
// mean with care for reddish subjects.
ResultRecord HueAnalysis::do_run(const CaptureSet& source_capture, const ResultMap*,
                                 const ParamMap& params) {
  // Plain mean and deviation of the angles: no account of the circle.
  return run_band(source_capture, texts(), "Hue", "hsv", "Hue band not found in color measurement",
                  *attributes()._value_range, params);
}

// Group and module name are given explicitly here; the operation key is "color.hue", which does
// not contain the module name hue_stats.
OperationModule hue_stats_module() {
  return result_operation_module<HueAnalysis>("color", "hue_stats");
}

}  // namespace vx

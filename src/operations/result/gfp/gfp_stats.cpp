/*
 * Subtracts a scaled autofluorescence image from the GFP image and passes the difference to the
 * shared index run. The run reads its arguments first, then supplies a callback that looks up the
 * calibration factor, fetches both images and returns the corrected image with a fixed value
 * range. Unusable input is signalled from the callback by exceptions.
 */
#include "operations/result/gfp/gfp_stats.h"

#include "capture/capture_group.h"
#include "core/errors.h"

namespace vx {

std::vector<OperationParameter> GFPChannelAnalysis::_parameters() {
  static const std::vector<OperationParameter> parameters =
      index_parameters({.include_histogram_description = "Include histogram plot for GFP channel",
                        .colormap_default = "GFP",
                        .colormap_description = "Colormap to apply (standard color table)"});
  return parameters;
}

const IndexTexts& GFPChannelAnalysis::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "gfp_channel_colormap",
                            .picture_caption = "GFP Channel Colormap",
                            .histogram_key = "gfp_channel_histogram",
                            .histogram_title = "GFP Channel Distribution",
                            .histogram_xlabel = "GFP Value",
                            .failure_prefix = "Failed to analyze GFP channel: ",
                            .keeps_data = false};
  return t;
}

double GFPChannelAnalysis::calibration_factor(const CaptureSet& capture) {
  const ValueMap& metadata = capture.operation_metadata();
  const auto spray = metadata.find("spray_spot_data");
  // Without a spray entry the default of 100 percent becomes a multiplier of 1.0, so the
  // autofluorescence is subtracted in full. An entry that exists but lacks the factor is an error,
  // not a case for the default.
  if (spray == metadata.end()) return 100.0;
  if (!spray->second.is_map()) {
    throw TypeError(std::string("spray_spot_data must be a mapping, got ") +
                    spray->second.kind_phrase());
  }
  const ValueMap& data = spray->second.as_map();
  const auto factor = data.find("calibration_factor");
  if (factor == data.end()) throw KeyError("calibration_factor");
  if (!(factor->second.is_number() || factor->second.is_bool())) {
    throw TypeError(std::string("calibration_factor must be a number, got ") +
                    factor->second.kind_phrase());
  }
  return factor->second.as_number();
}

Image GFPChannelAnalysis::corrected_gfp(const Image& gfp, const Image& autofluorescence,
                                        double multiplier) {
  const float m = static_cast<float>(multiplier);
  return map_pixels<float, float>(
      [m](float g, float a) {
        // With m = 1.5, g = 500 and a = 120 give 320, while g = 500 and a = 400 give -100, which
        // becomes 0. A NaN fails the comparison and stays NaN.
        const float v = g - m * a;
        return v < 0 ? 0.0f : v;
      },
      gfp, autofluorescence);
}

ResultRecord GFPChannelAnalysis::do_run(const CaptureSet& source_capture, const ResultMap*,
                                        const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  // The callback holds references to the locals and the capture, so it must finish before do_run
  // returns. The factor is read first, so a malformed spray entry is reported ahead of a missing
  // image.
  return run_index(source_capture, texts(), args, params, [&] {
    const double factor = calibration_factor(source_capture);
    const std::optional<Image> gfp = source_capture.get_image("GFP", "GFP");
    const std::optional<Image> autofluorescence = source_capture.get_image("GFP", "auto");
    if (!gfp || gfp->empty()) throw IndexRunStop("GFP channel not found in GFP measurement");
    if (!autofluorescence || autofluorescence->empty()) {
      throw IndexRunStop("Auto channel not found in GFP measurement");
    }
    // The factor is a percentage: 80 becomes a multiplier of 0.8. The range comes from
    // attributes(), 0 to 65535, and not from the extremes of this image.
    return IndexImage{corrected_gfp(*gfp, *autofluorescence, factor / 100.0),
                      *attributes()._value_range};
  });
}

OperationModule gfp_stats_module() { return result_operation_module<GFPChannelAnalysis>(); }

}  // namespace vx

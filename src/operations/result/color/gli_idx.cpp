/*
 * Computes a per-pixel index from the red, green and blue bands and passes it to run_index with
 * its texts and value range. The calculation sits in a callback, which fetches the bands, stops
 * the run if one is empty, and otherwise returns the index image.
 */
#include "operations/result/color/gli_idx.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> GreenLeafIndex::_parameters() {
  static const std::vector<OperationParameter> parameters =
      index_parameters({.include_histogram_description = "Include histogram plot for GLI values",
                        .colormap_default = "GFP"});
  return parameters;
}

const IndexTexts& GreenLeafIndex::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "gli_colormap",
                            .picture_caption = "GLI Colormap",
                            .histogram_key = "gli_histogram",
                            .histogram_title = "GLI Distribution",
                            .histogram_xlabel = "GLI Value",
                            .failure_prefix = "Failed to calculate GLI: "};
  return t;
}

// Working in double keeps 2G from overflowing a small integer type. R 100, G 200, B 100 gives 200
// / 600, about 0.33. Equal bands give 0, the same as a black pixel, whose zero denominator is
// caught. For non-negative bands the result stays within -1 and 1.
Image GreenLeafIndex::_calculate_gli(const Image& red, const Image& green, const Image& blue) {
  return map_pixels<double, double>(
      [](double r, double g, double b) {
        const double numerator = 2.0 * g - r - b;
        const double denominator = 2.0 * g + r + b;
        return denominator != 0 ? numerator / denominator : 0.0;
      },
      red, green, blue);
}

ResultRecord GreenLeafIndex::do_run(const CaptureSet& source_capture, const ResultMap*,
                                    const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    // The order of names fixes the indices used below: 0 is red, 1 green, 2 blue.
    const std::vector<Image> bands = required_bands(source_capture, {"Red", "Green", "Blue"});
    if (any_empty(bands)) throw IndexRunStop("RGB channels not found in CLR measurement");
    return IndexImage{_calculate_gli(bands[0], bands[1], bands[2]), *attributes()._value_range};
  });
}

OperationModule gli_idx_module() { return result_operation_module<GreenLeafIndex>(); }

}  // namespace vx

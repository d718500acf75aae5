/*
 * Computes the chlorophyll index from the red-edge and near-infrared bands in double precision.
 * do_run fetches both bands inside run_index, stops if one is empty, and returns the mapped image
 * with the operation's fixed value range.
 */
#include "operations/result/spectral/chl_idx.h"

#include <cmath>

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> ChlorophyllIndex::_parameters() {
  static const std::vector<OperationParameter> parameters = index_parameters(
      {.include_histogram_description = "Include histogram plot for Chlorophyll Index values",
       .colormap_default = "Chl-Index"});
  return parameters;
}

const IndexTexts& ChlorophyllIndex::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "chl_idx_colormap",
                            .picture_caption = "Chlorophyll Index Colormap",
                            .histogram_key = "chl_idx_histogram",
                            .histogram_title = "Chlorophyll Index Distribution",
                            .histogram_xlabel = "Chlorophyll Index Value",
                            .failure_prefix = "Failed to calculate Chlorophyll Index: "};
  return t;
}

// RedEdge = 0.25 and NIR = 0.5 give (4 - 2) x 0.5 = 1. The formula equals NIR / RedEdge - 1, so it
// is negative where red edge exceeds NIR.
Image ChlorophyllIndex::_calculate_chl_idx(const Image& red_edge, const Image& nir) {
  return map_pixels<double, double>(
      [](double re, double n) {
        // Either band at 0 makes the whole pixel 0 before a division by zero can occur. The
        // literal must stay 0.0: the lambda's return type is deduced, and an int here would not
        // match the double returned below.
        if (re == 0 || n == 0) return 0.0;
        const double v = (1.0 / re - 1.0 / n) * n;
        return std::isfinite(v) ? v : 0.0;
      },
      red_edge, nir);
}

ResultRecord ChlorophyllIndex::do_run(const CaptureSet& source_capture, const ResultMap*,
                                      const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    // RedEdge comes first, matching the parameters of _calculate_chl_idx.
    const std::vector<Image> bands = required_bands(source_capture, {"RedEdge", "NIR"});
    if (any_empty(bands)) {
      throw IndexRunStop("Required bands (RedEdge, NIR) not found in spectral measurement");
    }
    return IndexImage{_calculate_chl_idx(bands[0], bands[1]), *attributes()._value_range};
  });
}

OperationModule chl_idx_module() { return result_operation_module<ChlorophyllIndex>(); }

}  // namespace vx

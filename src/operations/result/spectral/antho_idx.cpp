/*
 * Computes the anthocyanin index from three spectral bands in double precision. do_run fetches
 * Anthocyanin, RedEdge and NIR, stops with a message if one is empty, and passes them to
 * _calculate_antho_idx inside run_index, together with the operation's fixed value range.
 */
#include "operations/result/spectral/antho_idx.h"

#include <cmath>

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> AnthocyaninIndex::_parameters() {
  static const std::vector<OperationParameter> parameters = index_parameters(
      {.include_histogram_description = "Include histogram plot for Anthocyanin Index values",
       .colormap_default = "Ari-Index reversed"});
  return parameters;
}

const IndexTexts& AnthocyaninIndex::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "antho_idx_colormap",
                            .picture_caption = "Anthocyanin Index Colormap",
                            .histogram_key = "antho_idx_histogram",
                            .histogram_title = "Anthocyanin Index Distribution",
                            .histogram_xlabel = "Anthocyanin Index Value",
                            .failure_prefix = "Failed to calculate Anthocyanin Index: "};
  return t;
}

// With Anthocyanin = 0.2, RedEdge = 0.5 and NIR = 0.6 the inverses are 5 and 2, so the value is 3
// x 0.6 = 1.8.
Image AnthocyaninIndex::_calculate_antho_idx(const Image& anthocyanin, const Image& red_edge,
                                             const Image& nir) {
  return map_pixels<double, double>(
      [](double a, double re, double n) {
        // A zero band drops only its own term. With Anthocyanin = 0 and the other values as above,
        // the result is (0 - 2) x 0.6 = -1.2, so a missing signal can show up as a negative index.
        const double inv_anth = a != 0 ? 1.0 / a : 0.0;
        const double inv_red_edge = re != 0 ? 1.0 / re : 0.0;
        const double v = (inv_anth - inv_red_edge) * n;
        // A NaN input passes the zero tests, since NaN != 0 is true, and is turned into 0 here.
        return std::isfinite(v) ? v : 0.0;
      },
      anthocyanin, red_edge, nir);
}

ResultRecord AnthocyaninIndex::do_run(const CaptureSet& source_capture, const ResultMap*,
                                      const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    // The names are in the parameter order of _calculate_antho_idx; swapping the first two would
    // flip the sign of the index.
    const std::vector<Image> bands =
        required_bands(source_capture, {"Anthocyanin", "RedEdge", "NIR"});
    if (any_empty(bands)) {
      throw IndexRunStop(
          "Required bands (Anthocyanin, RedEdge, NIR) not found in spectral measurement");
    }
    return IndexImage{_calculate_antho_idx(bands[0], bands[1], bands[2]),
                      *attributes()._value_range};
  });
}

OperationModule antho_idx_module() { return result_operation_module<AnthocyaninIndex>(); }

}  // namespace vx

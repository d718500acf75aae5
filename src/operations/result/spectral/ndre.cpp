/*
 * Computes the normalized difference of NIR and red edge in 32-bit floats. do_run reads the
 * arguments with its own defaults, fetches both bands inside run_index and returns the mapped
 * image without a value range. Undefined pixels stay NaN and are not replaced by 0.
 */
#include "operations/result/spectral/ndre.h"

#include <cmath>
#include <limits>

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> NDRE::_parameters() {
  static const std::vector<OperationParameter> parameters =
      index_parameters({.include_histogram_description = "Include histogram plot for NDRE values",
                        .colormap_default = "GFP"});
  return parameters;
}

const IndexTexts& NDRE::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "ndre_colormap",
                            .picture_caption = "NDRE Colormap",
                            .histogram_key = "ndre_histogram",
                            .histogram_title = "NDRE Distribution",
                            .histogram_xlabel = "NDRE Value",
                            .failure_prefix = "Failed to calculate NDRE: "};
  return t;
}

// NIR = 0.6 and RedEdge = 0.2 give 0.4 / 0.8 = 0.5; swapping the bands flips the sign.
Image NDRE::_calculate_ndre(const Image& nir, const Image& red_edge) {
  return map_pixels<float, float>(
      [](float n, float r) {
        const float v = (n - r) / (n + r);
        // A zero sum with a nonzero difference gives infinity, which becomes NaN here. Two zero
        // bands give 0 / 0, which is NaN already, so both cases end up alike.
        return std::isinf(v) ? std::numeric_limits<float>::quiet_NaN() : v;
      },
      nir, red_edge);
}

// A caller that leaves out colormap_name gets RFP, although the parameter list offers GFP as its
// default.
ResultRecord NDRE::do_run(const CaptureSet& source_capture, const ResultMap*,
                          const ParamMap& params) {
  // The run's own defaults differ from the parameter list's.
  const IndexRunArgs args =
      read_index_args(params, {{"include_histogram", false}, {"colormap_name", "RFP"}});
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<Image> bands = required_bands(source_capture, {"NIR", "RedEdge"});
    if (any_empty(bands)) throw ValueError("Required bands (NIR, RedEdge) not found");
    // No fixed range: the colour scale and the bins span the data.
    return IndexImage{_calculate_ndre(bands[0], bands[1]), std::nullopt};
  });
}

OperationModule ndre_module() { return result_operation_module<NDRE>(); }

}  // namespace vx

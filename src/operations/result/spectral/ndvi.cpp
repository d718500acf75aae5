/*
 * Runs the NDVI operation by handing a capture's index calculation to the shared index runner,
 * together with the texts for its picture, histogram and failure message. The run arguments are
 * read first, and the calculation itself is passed as a callable.
 */
#include "operations/result/spectral/ndvi.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> NDVI::_parameters() {
  static const std::vector<OperationParameter> parameters =
      index_parameters({.include_histogram_description = "Include histogram plot for NDVI values",
                        .colormap_default = "GFP"});
  return parameters;
}

const IndexTexts& NDVI::texts() {
  // The key is dereferenced unchecked, so attributes() must keep setting it.
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "ndvi_colormap",
                            .picture_caption = "NDVI Colormap",
                            .histogram_key = "ndvi_histogram",
                            .histogram_title = "NDVI Distribution",
                            .histogram_xlabel = "NDVI Value",
                            .failure_prefix = "Failed to calculate NDVI: "};
  return t;
}

ResultRecord NDVI::do_run(const CaptureSet& source_capture, const ResultMap*,
                          const ParamMap& params) {
  // The run's own defaults differ from the parameter list's.
  const IndexRunArgs args =
      read_index_args(params, {{"include_histogram", false}, {"colormap_name", "RFP"}});
  return run_index(source_capture, texts(), args, params, [&] {
    // The image travels with the range -1 to 1 from attributes(), which must stay set there for
    // the dereference to be valid.
    return IndexImage{_calculate_ndvi(source_capture), *attributes()._value_range};
  });
}

OperationModule ndvi_module() { return result_operation_module<NDVI>(); }

}  // namespace vx

#include "operations/result/photosynthesis/chlfl_mean.h"

#include "capture/capture_group.h"
#include "core/errors.h"

namespace vx {

std::vector<OperationParameter> AverageChlfl::_parameters() {
  return index_parameters("Include histogram plot for average chlorophyll fluorescence values",
                          "CHL", "Colormap to apply (custom color table)");
}

const IndexTexts& AverageChlfl::texts() {
  static const IndexTexts t{"photosynthesis.chlfl",
                            "chlfl_mean",
                            "Average ChlFl Colormap",
                            "Average Chlorophyll Fluorescence Histogram",
                            "ChlFl Value",
                            {0.0, 65535.0},
                            /*keeps_data=*/false};
  return t;
}

ResultRecord AverageChlfl::do_run(const CaptureSet& source_capture, const ResultMap*,
                                  const ParamMap& params) {
  const IndexArgs args = read_index_args(params, "CHL");
  static const FailureForm failure{"Failed to calculate average chlorophyll fluorescence: "};
  return run_index(source_capture, texts(), failure, args, params, [&] {
    try {
      return IndexMap{source_capture.get_band("Chlfl")};
    } catch (const KeyError&) {
      throw MissingInput("ChlFl band not found in CHL measurement");
    }
  });
}

OperationModule chlfl_mean_module() {
  return result_operation_module<AverageChlfl>("photosynthesis", "chlfl_mean");
}

}  // namespace vx

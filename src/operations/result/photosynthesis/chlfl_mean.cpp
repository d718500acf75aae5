/*
 * Hands the stored chlorophyll fluorescence band to the shared index run, which receives it
 * unchanged together with the value range from the class attributes. Arguments are read first,
 * then the band is fetched inside the callback given to run_index(). No earlier operation's result
 * is used.
 */
#include "operations/result/photosynthesis/chlfl_mean.h"

#include "capture/capture_group.h"
#include "core/errors.h"

namespace vx {

std::vector<OperationParameter> AverageChlfl::_parameters() {
  return fluorescence_parameters(
      "Include histogram plot for average chlorophyll fluorescence values", "CHL",
      "Colormap to apply (custom color table)");
}

// Built once on the first call and shared by later runs, so the returned reference stays valid for
// the life of the program.
const IndexTexts& AverageChlfl::texts() {
  static const IndexTexts t =
      index_texts({.operation_key = *attributes()._operation_key,
                   .stem = "chlfl_mean",
                   .picture_caption = "Average ChlFl Colormap",
                   .histogram_title = "Average Chlorophyll Fluorescence Histogram",
                   .histogram_xlabel = "ChlFl Value",
                   .failure_prefix = "Failed to calculate average chlorophyll fluorescence: ",
                   .keeps_data = false});
  return t;
}

ResultRecord AverageChlfl::do_run(const CaptureSet& source_capture, const ResultMap*,
                                  const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    try {
      // Only a KeyError is reworded as a missing band; another kind of exception leaves the
      // callback with its own text.
      return IndexImage{source_capture.get_band("Chlfl"), *attributes()._value_range};
    } catch (const KeyError&) {
      throw IndexRunStop("ChlFl band not found in CHL measurement");
    }
  });
}

OperationModule chlfl_mean_module() {
  return result_operation_module<AverageChlfl>("photosynthesis", "chlfl_mean");
}

}  // namespace vx

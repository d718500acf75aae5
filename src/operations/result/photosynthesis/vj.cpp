/*
 * Turns the F0, Fj and Fm frames of a capture's PSD measurement into a bounded VJ image and packs
 * it as a result record. do_run reads the frame arguments first, then runs _calculate_vj and
 * finish_record inside guarded_run. The same texts object goes to both wrappers.
 */
#include "operations/result/photosynthesis/vj.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> VJ::_parameters() {
  static const std::vector<OperationParameter> parameters = induction_parameters(
      {.include_histogram_description = "Include histogram plot for VJ values"});
  return parameters;
}

const InductionTexts& VJ::texts() {
  static const InductionTexts t{*attributes()._operation_key, "VJ", "vj"};
  return t;
}

InductionImage VJ::_calculate_vj(const CaptureSet& source_capture, bool apply_automatic_contrast,
                                 const Value& value_range) {
  const Measurement& psd =
      psd_measurement(source_capture, "PSD measurement not found in capture for VJ calculation");
  // The later indexing relies on the order of this list: 0 is F0, 1 is Fj, 2 is Fm. With 100, 300
  // and 500 a pixel gives (300 - 100) / (500 - 100) = 0.5.
  const std::vector<Image> frames = required_frames(
      psd, {"F0", "Fj", "Fm"},
      "Required images (F0, Fj, Fm) not found in PSD measurement for VJ calculation");
  return bounded(relative_variable_fluorescence(frames[0], frames[1], frames[2]),
                 apply_automatic_contrast, value_range);
}

ResultRecord VJ::do_run(const CaptureSet& source_capture, const ResultMap*,
                        const ParamMap& params) {
  const FrameRunArgs args = read_frame_args(params);
  return guarded_run(texts(), [&] {
    return finish_record(
        source_capture, texts(), args,
        VJ::_calculate_vj(source_capture, args.apply_automatic_contrast(), args.value_range()));
  });
}

OperationModule vj_module() { return result_operation_module<VJ>(); }

}  // namespace vx

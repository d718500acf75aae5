/*
 * Computes the VI image of an induction capture and turns it into a result record. _calculate_vi
 * does the work from the PSD measurement alone and is static, so other operations can obtain the
 * image without a full run; do_run adds the argument reading, the failure handling and the
 * finished record.
 */
#include "operations/result/photosynthesis/vi.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> VI::_parameters() {
  static const std::vector<OperationParameter> parameters = induction_parameters(
      {.include_histogram_description = "Include histogram plot for VI values"});
  return parameters;
}

const InductionTexts& VI::texts() {
  static const InductionTexts t{*attributes()._operation_key, "VI", "vi"};
  return t;
}

InductionImage VI::_calculate_vi(const CaptureSet& source_capture, bool apply_automatic_contrast,
                                 const Value& value_range) {
  const Measurement& psd =
      psd_measurement(source_capture, "PSD measurement not found in capture for VI calculation");
  // The order F0, Fi, Fm is what the indices below rely on. With 200, 800 and 1000 the pixel
  // becomes 600 / 800 = 0.75, before the contrast bounds are applied.
  const std::vector<Image> frames = required_frames(
      psd, {"F0", "Fi", "Fm"},
      "Required images (F0, Fi, Fm) not found in PSD measurement for VI calculation");
  return bounded(relative_variable_fluorescence(frames[0], frames[1], frames[2]),
                 apply_automatic_contrast, value_range);
}

ResultRecord VI::do_run(const CaptureSet& source_capture, const ResultMap*,
                        const ParamMap& params) {
  const FrameRunArgs args = read_frame_args(params);
  // The calculation stays inside the guarded call because _calculate_vi reports missing images by
  // throwing; read_frame_args runs before it and is not covered.
  return guarded_run(texts(), [&] {
    return finish_record(
        source_capture, texts(), args,
        VI::_calculate_vi(source_capture, args.apply_automatic_contrast(), args.value_range()));
  });
}

OperationModule vi_module() { return result_operation_module<VI>(); }

}  // namespace vx

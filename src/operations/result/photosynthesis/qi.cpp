/*
 * Computes the qI image from two pulses of a PAM protocol capture, the dark-adapted Fm and the
 * Fm'' after recovery. do_run gives run_index a callback that fetches both images and passes them
 * to qi_map, so the calculation takes place inside that shared run. Results of earlier operations
 * are not used.
 */
#include "operations/result/photosynthesis/qi.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QI::_parameters() {
  return fluorescence_parameters("Include histogram plot for qI values", "Gray");
}

const IndexTexts& QI::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "qi",
                                           .picture_caption = "qI Colormap",
                                           .histogram_title = "qI Distribution",
                                           .histogram_xlabel = "qI Value",
                                           .failure_prefix = "",
                                           .failure_log = "Error in qI calculation: "});
  return t;
}

// With Fm 1000 and Fm'' 800 this gives 200 / 800 = 0.25. An Fm'' of 0 divides by zero and ends as
// 0.0, the same value as a pixel with Fm equal to Fm''; an Fm'' above Fm gives a negative value.
Image QI::qi_map(const Image& fm, const Image& fm_second) {
  return float_map(
      [](float m, float mpp) {
        const float d = m - mpp;
        return finite_or_zero(d / mpp);
      },
      fm, fm_second);
}

ResultRecord QI::do_run(const CaptureSet& source_capture, const ResultMap*,
                        const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<Image> images =
        protocol_images(source_capture, {{"Fm", "DarkAdapted_Fm"}, {"Fm''", "DarkRecovery_Fm"}},
                        "Required bands for qI calculation not found in PMT measurement");
    return IndexImage{qi_map(images[0], images[1]), *attributes()._value_range};
  });
}

OperationModule qi_module() { return result_operation_module<QI>(); }

}  // namespace vx

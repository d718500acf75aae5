/*
 * Computes the qE image of a PAM protocol capture and hands it on to become a result record.
 * do_run reads the run's arguments, then gives run_index a callback that fetches the three Fm
 * images and puts them through qe_map, while texts() supplies the captions and messages. Results
 * of earlier operations are not used.
 */
#include "operations/result/photosynthesis/qe.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QE::_parameters() {
  return fluorescence_parameters("Include histogram plot for qE values", "Gray");
}

const IndexTexts& QE::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "qe",
                                           .picture_caption = "qE Colormap",
                                           .histogram_title = "qE Distribution",
                                           .histogram_xlabel = "qE Value",
                                           .failure_prefix = "",
                                           .failure_log = "Error in qE calculation: "});
  return t;
}

// With Fm 1000, Fm' 400 and Fm'' 800 this gives 1000 x 400 / (800 x 400) = 1.25. A pixel whose
// Fm'' lies below its Fm' comes out negative, and nothing here clips it.
Image QE::qe_map(const Image& fm, const Image& fm_prime, const Image& fm_second) {
  return float_map(
      [](float m, float mp, float mpp) {
        const float d = mpp - mp;
        const float n = m * d;
        const float p = mpp * mp;
        return finite_or_zero(n / p);
      },
      fm, fm_prime, fm_second);
}

ResultRecord QE::do_run(const CaptureSet& source_capture, const ResultMap*,
                        const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    // qe_map takes its images by position, so this list has to stay in the order Fm, Fm', Fm''.
    const std::vector<Image> images = protocol_images(
        source_capture,
        {{"Fm", "DarkAdapted_Fm"}, {"Fm'", "LightAdapted_Fm_prime"}, {"Fm''", "DarkRecovery_Fm"}},
        "Required bands for qE calculation not found in PMT measurement");
    return IndexImage{qe_map(images[0], images[1], images[2]), *attributes()._value_range};
  });
}

OperationModule qe_module() { return result_operation_module<QE>(); }

}  // namespace vx

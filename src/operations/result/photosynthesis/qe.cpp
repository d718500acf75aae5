#include "operations/result/photosynthesis/qe.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QE::_parameters() {
  return index_parameters("Include histogram plot for qE values", "Gray");
}

const IndexTexts& QE::texts() {
  static const IndexTexts t{"photosynthesis.qe", "qe",       "qE Colormap",
                            "qE Distribution",   "qE Value", {0.0, 2.0}};
  return t;
}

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
  const IndexArgs args = read_index_args(params, "Gray");
  static const FailureForm failure{"", "Error in qE calculation: "};
  return run_index(source_capture, texts(), failure, args, params, [&] {
    const std::vector<Image> images = protocol_images(
        source_capture,
        {{"Fm", "DarkAdapted_Fm"}, {"Fm'", "LightAdapted_Fm_prime"}, {"Fm''", "DarkRecovery_Fm"}},
        "Required bands for qE calculation not found in PMT measurement");
    return IndexMap{qe_map(images[0], images[1], images[2])};
  });
}

OperationModule qe_module() { return result_operation_module<QE>("photosynthesis", "qe"); }

}  // namespace vx

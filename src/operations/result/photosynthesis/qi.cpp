#include "operations/result/photosynthesis/qi.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QI::_parameters() {
  return index_parameters("Include histogram plot for qI values", "Gray");
}

const IndexTexts& QI::texts() {
  static const IndexTexts t{"photosynthesis.qi", "qi",       "qI Colormap",
                            "qI Distribution",   "qI Value", {0.0, 2.0}};
  return t;
}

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
  const IndexArgs args = read_index_args(params, "Gray");
  static const FailureForm failure{"", "Error in qI calculation: "};
  return run_index(source_capture, texts(), failure, args, params, [&] {
    const std::vector<Image> images =
        protocol_images(source_capture, {{"Fm", "DarkAdapted_Fm"}, {"Fm''", "DarkRecovery_Fm"}},
                        "Required bands for qI calculation not found in PMT measurement");
    return IndexMap{qi_map(images[0], images[1])};
  });
}

OperationModule qi_module() { return result_operation_module<QI>("photosynthesis", "qi"); }

}  // namespace vx

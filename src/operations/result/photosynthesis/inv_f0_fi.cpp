#include "operations/result/photosynthesis/inv_f0_fi.h"

#include "operations/result/photosynthesis/one_minus_ratio.h"

namespace vx {

std::vector<OperationParameter> OneMinusF0OverFi::_parameters() {
  InductionParameterValues v;
  v.include_histogram_description = "Include histogram plot for 1 - F0/Fi values";
  return induction_parameters(v);
}

const InductionTexts& OneMinusF0OverFi::texts() {
  static const InductionTexts t{*attributes()._operation_key, "1 - F0/Fi", "inv_f0_fi"};
  return t;
}

ResultRecord OneMinusF0OverFi::do_run(const CaptureSet& source_capture, const ResultMap*,
                                      const ParamMap& params) {
  // Automatic contrast keeps bounds that are not finite: no fall-back to
  // value_range here, unlike the other complements.
  return run_one_minus_ratio(
      *this, source_capture, params,
      {.texts = texts(), .numerator = "F0", .denominator = "Fi", .fallback = false});
}

OperationModule inv_f0_fi_module() { return result_operation_module<OneMinusF0OverFi>(); }

}  // namespace vx

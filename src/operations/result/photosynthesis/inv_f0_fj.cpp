/*
 * Supplies the names and texts that make the shared one-minus-ratio runner produce the 1 - F0/Fj
 * image. do_run passes the operation itself, the capture and the parameters on, and the pixel work
 * happens in run_one_minus_ratio.
 */
#include "operations/result/photosynthesis/inv_f0_fj.h"

#include "operations/result/photosynthesis/one_minus_ratio.h"

namespace vx {

std::vector<OperationParameter> OneMinusF0OverFj::_parameters() {
  InductionParameterValues v;
  v.include_histogram_description = "Include histogram plot for 1 - F0/Fj values";
  return induction_parameters(v);
}

const InductionTexts& OneMinusF0OverFj::texts() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const InductionTexts t{*attributes()._operation_key, "1 - F0/Fj", "inv_f0_fj"};
  return t;
}

ResultRecord OneMinusF0OverFj::do_run(const CaptureSet& source_capture, const ResultMap*,
                                      const ParamMap& params) {
  return run_one_minus_ratio(
      *this, source_capture, params,
      {.texts = texts(), .numerator = "F0", .denominator = "Fj", .fallback = true});
}

OperationModule inv_f0_fj_module() { return result_operation_module<OneMinusF0OverFj>(); }

}  // namespace vx

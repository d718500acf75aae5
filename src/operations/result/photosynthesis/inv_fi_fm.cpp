/*
 * Supplies the names and texts that make the shared one-minus-ratio runner produce the 1 - Fi/Fm
 * image. do_run passes the operation itself, the capture and the parameters on, and the pixel work
 * happens in run_one_minus_ratio.
 */
#include "operations/result/photosynthesis/inv_fi_fm.h"

#include "operations/result/photosynthesis/one_minus_ratio.h"

namespace vx {

std::vector<OperationParameter> OneMinusFiOverFm::_parameters() {
  InductionParameterValues v;
  v.include_histogram_description = "Include histogram plot for 1 - Fi/Fm values";
  return induction_parameters(v);
}

const InductionTexts& OneMinusFiOverFm::texts() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const InductionTexts t{*attributes()._operation_key, "1 - Fi/Fm", "inv_fi_fm"};
  return t;
}

ResultRecord OneMinusFiOverFm::do_run(const CaptureSet& source_capture, const ResultMap*,
                                      const ParamMap& params) {
  return run_one_minus_ratio(
      *this, source_capture, params,
      {.texts = texts(), .numerator = "Fi", .denominator = "Fm", .fallback = true});
}

OperationModule inv_fi_fm_module() { return result_operation_module<OneMinusFiOverFm>(); }

}  // namespace vx

/*
 * Derives the PhiNPQ map purely from maps that earlier operations left in the previous results.
 * do_run checks that both results exist, fetches their images and passes them to yield_npq_map;
 * the capture itself only goes on to run_index. Fq'/Fm' and PhiNO must have been computed first.
 */
#include "operations/result/photosynthesis/yield_npq.h"

#include "capture/capture_group.h"

namespace vx {
namespace {

// These keys must stay equal to the ones listed in _required_operations and to the keys under
// which the two operations store their results.
constexpr const char* kYieldNo = "photosynthesis.yield_no";
constexpr const char* kFqFm = "photosynthesis.fqfm_yield";

}  // namespace

std::vector<OperationParameter> YIELD_NPQ::_parameters() {
  return fluorescence_parameters("Include histogram plot for PhiNPQ values", "Gray");
}

const IndexTexts& YIELD_NPQ::texts() {
  static const IndexTexts t =
      index_texts({.operation_key = *attributes()._operation_key,
                   .stem = "yield_npq",
                   .picture_caption = "Phi-NPQ Colormap",
                   .histogram_title = "Phi-NPQ Distribution",
                   .histogram_xlabel = "Phi-NPQ Value",
                   .failure_prefix = "Exception during PhiNPQ calculation: ",
                   .failure_log = "Error occurred during PhiNPQ calculation:",
                   .failure_log_attached = true});
  return t;
}

// With Fq'/Fm' = 0.5 and PhiNO = 0.25 the result is 0.25. Inputs that sum to more than 1 give a
// negative value, which is not clamped here.
Image YIELD_NPQ::yield_npq_map(const Image& fq_fm, const Image& yield_no) {
  return float_map(
      [](float y, float no) {
        const float a = 1.0f - y;
        return finite_or_zero(a - no);
      },
      fq_fm, yield_no);
}

ResultRecord YIELD_NPQ::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                               const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    // The null test has to come first, because count is called through the pointer. A result that
    // is absent stops here; one that is present but yields no image stops at the next check, with
    // its own message.
    if (!previous_results || !previous_results->count(kYieldNo) ||
        !previous_results->count(kFqFm)) {
      throw IndexRunStop("Missing required previous results to calculate PhiNPQ.");
    }
    const std::optional<Image> fq_fm = find_previous_map(previous_results, kFqFm);
    const std::optional<Image> yield_no = find_previous_map(previous_results, kYieldNo);
    if (!fq_fm || !yield_no) {
      throw IndexRunStop("Required images (Fq'/Fm' or PhiNO) not found in previous results.");
    }
    return IndexImage{yield_npq_map(*fq_fm, *yield_no), *attributes()._value_range};
  });
}

OperationModule yield_npq_module() { return result_operation_module<YIELD_NPQ>(); }

}  // namespace vx

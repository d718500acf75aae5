/*
 * Derives the PhiNO map from two dark-adapted frames and two maps computed earlier in the same
 * pass. do_run takes F0 and Fm from the capture through the band table, then NPQ and qL from the
 * previous results, and hands all four to yield_no_map. The photosynthesis.npq and
 * photosynthesis.ql operations must therefore have run before this one.
 */
#include "operations/result/photosynthesis/yield_no.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> YIELD_NO::_parameters() {
  return fluorescence_parameters("Include histogram plot for PhiNO values", "Gray");
}

// The position of a name within its entry decides which band it fills: first F0, then Fm. do_run
// reads the bands by these positions, so a new measurement must keep the order, as PMT does with
// its longer frame names.
const BandTable& YIELD_NO::measurement_configs() {
  static const BandTable table = {
      {"PMT", {"DarkAdapted_F0", "DarkAdapted_Fm"}},
      {"NPQ", {"F0", "Fm"}},
      {"PSD", {"F0", "Fm"}},
      {"PMD", {"F0", "Fm"}},
  };
  return table;
}

const IndexTexts& YIELD_NO::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "yield_no",
                                           .picture_caption = "Phi-NO Colormap",
                                           .histogram_title = "Phi-NO Distribution",
                                           .histogram_xlabel = "Phi-NO Value",
                                           .failure_prefix = "",
                                           .failure_log = "Error in YIELD_NO operation: "});
  return t;
}

// With F0 = 100, Fm = 500, NPQ = 1 and qL = 0.5, a is 2, r is 5, b is 4, c is 2 and d is 4, which
// gives 0.25.
Image YIELD_NO::yield_no_map(const Image& f0, const Image& fm, const Image& npq, const Image& ql) {
  return float_map(
      [](float o, float m, float n, float l) {
        // Each step is stored as a float, and regrouping the sum can change the last bits of the
        // result.
        const float a = n + 1.0f;
        const float r = m / o;
        const float b = r - 1.0f;
        const float c = l * b;
        const float d = a + c;
        // A zero d gives an infinite quotient and 0 / 0 in the ratio gives NaN; both end as 0.
        return finite_or_zero(1.0f / d);
      },
      f0, fm, npq, ql);
}

ResultRecord YIELD_NO::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                              const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<std::optional<Image>> bands =
        walk_bands(source_capture, measurement_configs());
    // Both optionals are tested before they are dereferenced below, and before the previous maps
    // are looked up.
    if (!bands[0] || !bands[1]) {
      throw IndexRunStop("Required images (Fm or F0) not found in measurements.");
    }
    const Image npq = previous_map(previous_results, "photosynthesis.npq",
                                   "Missing npq result to calculate PhiNO.",
                                   "Required image (NPQ) not found in previous results.");
    const Image ql =
        previous_map(previous_results, "photosynthesis.ql", "Missing ql result to calculate PhiNO.",
                     "Required image (qL) not found in previous results.");
    return IndexImage{yield_no_map(*bands[0], *bands[1], npq, ql), *attributes()._value_range};
  });
}

OperationModule yield_no_module() { return result_operation_module<YIELD_NO>(); }

}  // namespace vx

/*
 * Computes the qL image from the qP map of an earlier operation and the Fs' and F0' images. The
 * callback in do_run looks the bands up through measurement_configs(), settles where F0' comes
 * from, fetches the qP map and combines the three in ql_map. qP is not calculated here, so it has
 * to be among the previous results.
 */
#include "operations/result/photosynthesis/ql.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QL::_parameters() {
  return fluorescence_parameters("Include histogram plot for qL values", "Gray");
}

const BandTable& QL::measurement_configs() {
  // The columns are read by index in do_run: 0 is Fs', 1 is F0'. An empty entry marks a band that
  // the measurement type does not offer, which leaves PMT as the one row with an F0' of its own.
  static const BandTable table = {
      {"PMT", {"LightAdapted_Fs_prime", "F0_prime"}},
      {"NPQ", {"Fs_prime", std::nullopt}},
      {"PSL", {"Fs_prime", std::nullopt}},
      {"PML", {"Fs_prime", std::nullopt}},
  };
  return table;
}

const IndexTexts& QL::texts() {
  static const IndexTexts t = index_texts({.operation_key = *attributes()._operation_key,
                                           .stem = "ql",
                                           .picture_caption = "qL Colormap",
                                           .histogram_title = "qL Distribution",
                                           .histogram_xlabel = "qL Value",
                                           .failure_prefix = "",
                                           .failure_log = "Error in qL calculation: "});
  return t;
}

// With qP 0.5, F0' 200 and Fs' 400 this gives 100 / 400 = 0.25. An Fs' of 0 ends as 0.0.
Image QL::ql_map(const Image& qp, const Image& f0_prime, const Image& fs_prime) {
  return float_map(
      [](float q, float f0p, float fs) {
        const float p = q * f0p;
        return finite_or_zero(p / fs);
      },
      qp, f0_prime, fs_prime);
}

ResultRecord QL::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                        const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<std::optional<Image>> bands =
        walk_bands(source_capture, measurement_configs());
    if (!bands[0]) throw IndexRunStop("Required band (Fs') not found in any measurement");
    // bands[1] may be empty here, unlike bands[0], because f0_prime can also turn to the previous
    // results.
    const F0Prime f0p = f0_prime(bands[1], previous_results);
    const Image qp = previous_map(previous_results, "photosynthesis.qp",
                                  "qL calculation requires qP operation result",
                                  "qP data not found in previous operation result");
    IndexImage index{ql_map(qp, f0p.image, *bands[0]), *attributes()._value_range};
    // Records which F0' was used, since the map alone does not show it.
    index.extra_metrics[texts().operation_key + ".f0_prime_source"] = f0p.source;
    return index;
  });
}

OperationModule ql_module() { return result_operation_module<QL>(); }

}  // namespace vx

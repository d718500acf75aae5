#include "operations/result/photosynthesis/ql.h"

#include "capture/capture_group.h"

namespace vx {

std::vector<OperationParameter> QL::_parameters() {
  return index_parameters("Include histogram plot for qL values", "Gray");
}

const BandTable& QL::measurement_configs() {
  static const BandTable table = {
      {"PMT", {"LightAdapted_Fs_prime", "F0_prime"}},
      {"NPQ", {"Fs_prime", std::nullopt}},
      {"PSL", {"Fs_prime", std::nullopt}},
      {"PML", {"Fs_prime", std::nullopt}},
  };
  return table;
}

const IndexTexts& QL::texts() {
  static const IndexTexts t{"photosynthesis.ql", "ql",       "qL Colormap",
                            "qL Distribution",   "qL Value", {0.0, 2.0}};
  return t;
}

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
  const IndexArgs args = read_index_args(params, "Gray");
  static const FailureForm failure{"", "Error in qL calculation: "};
  return run_index(source_capture, texts(), failure, args, params, [&] {
    const std::vector<std::optional<Image>> bands =
        walk_bands(source_capture, measurement_configs());
    if (!bands[0]) throw MissingInput("Required band (Fs') not found in any measurement");
    const F0Prime f0p = f0_prime(bands[1], previous_results);
    const Image qp = previous_map(previous_results, "photosynthesis.qp",
                                  "qL calculation requires qP operation result",
                                  "qP data not found in previous operation result");
    IndexMap index{ql_map(qp, f0p.image, *bands[0])};
    index.extra_metrics[texts().operation_key + ".f0_prime_source"] = f0p.source;
    return index;
  });
}

OperationModule ql_module() { return result_operation_module<QL>("photosynthesis", "ql"); }

}  // namespace vx

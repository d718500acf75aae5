#pragma once
// The green channel of a colour capture: its statistics over the mask, a
// picture in the "Greens_r" colour map over 0..65535 and the histogram.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

class GreenChannelAnalysis : public IndexOperation {
  VX_OPERATION_CLASS(GreenChannelAnalysis,
                     "Statistics, picture and histogram of the green channel.")

  static std::optional<std::string> _display_name() { return "Green Channel Analysis"; }
  static std::optional<std::string> _description() {
    return "Analyze green channel and calculate average values for Green";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"CLR"});
  }
  static std::optional<std::pair<double, double>> _value_range() {
    return std::make_pair(0.0, 65535.0);
  }
  static std::optional<std::string> _operation_key() { return "color.green_stats"; }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule green_stats_module();

}  // namespace vx

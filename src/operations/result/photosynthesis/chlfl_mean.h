#pragma once
// The chlorophyll fluorescence band of a CHL capture as a parameter map: its
// average and deviation over the plant, a colour picture of the band and its
// histogram. The band is used as stored (16-bit counts).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class AverageChlfl : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(AverageChlfl, "Chlorophyll fluorescence band statistics and picture.")

  static std::optional<std::string> _display_name() { return "Average Chlorophyll Fluorescence"; }
  static std::optional<std::string> _description() {
    return "Calculate the average chlorophyll fluorescence intensity from ChlFl band";
  }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"CHL"});
  }
  static std::optional<std::string> _operation_key() { return "photosynthesis.chlfl"; }
  static std::optional<std::pair<double, double>> _value_range() { return std::pair{0.0, 65535.0}; }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule chlfl_mean_module();

}  // namespace vx

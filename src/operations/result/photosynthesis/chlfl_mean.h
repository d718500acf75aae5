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

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.chlfl",
        ._display_name = "Average Chlorophyll Fluorescence",
        ._description = "Calculate the average chlorophyll fluorescence intensity from ChlFl band",
        ._required_measurements = RequiredMeasurements::all({"CHL"}),
        ._value_range = std::pair{0.0, 65535.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  static const IndexTexts& texts();

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule chlfl_mean_module();

}  // namespace vx

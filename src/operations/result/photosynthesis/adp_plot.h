#pragma once
// The probing series of a capture ("ADP") as a time series: the mean
// fluorescence of each probing frame over the plant against the frame's
// monitor time from the header. Summary metrics, the series as a table for
// the results folder and the batch tables, and a dark-themed plot.
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class ADPCurve : public ResultOperation {
  VX_OPERATION_CLASS(ADPCurve, "Probing fluorescence time series.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.adp_plot",
        ._display_name = "ADP Curve",
        ._description = "Calculate and plot adaptation curve from fluorescence images",
        ._category = "Fluorescence",
        ._required_measurements = RequiredMeasurements::all({"ADP"}),
    };
  }
  static std::vector<OperationParameter> _parameters() { return {}; }

  // Header "Frame", "Timestamp (s)", "Mean Fluorescence", then one row per
  // frame while all three lists last: the name, the time and the mean, both
  // rounded to 4 decimals, in the numbers' text form.
  static TableRows _prepare_csv_rows(const std::vector<double>& timestamps,
                                     const std::vector<double>& fluorescences,
                                     const std::vector<std::string>& frame_names);

  // Square markers over a faint line through the points. ValueError when
  // the two lists differ in length.
  static FigurePtr _create_plot_figure(const std::vector<double>& timestamps,
                                       const std::vector<double>& fluorescences);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule adp_plot_module();

}  // namespace vx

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

  static std::optional<std::string> _display_name() { return "ADP Curve"; }
  static std::optional<std::string> _description() {
    return "Calculate and plot adaptation curve from fluorescence images";
  }
  static std::optional<std::string> _category() { return "Fluorescence"; }
  static std::optional<RequiredMeasurements> _required_measurements() {
    return RequiredMeasurements::all({"ADP"});
  }
  static std::vector<OperationParameter> _parameters() { return {}; }
  static std::optional<std::string> _operation_key() { return "photosynthesis.adp_plot"; }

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

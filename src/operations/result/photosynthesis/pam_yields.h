#pragma once
// The fluorescence time series of a PAM quenching protocol ("PMT"): F0 and Fm
// of every dark pulse, Fs' and Fm' of every light pulse and the measured F0',
// each the mean of its image over the plant, placed at the pulse's monitor
// time from the header. Summary metrics, the series as a table for the
// results folder and the batch tables, and a scatter plot with the light
// events.
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "operations/framework/op_core.h"

namespace vx {

class PAMFluorescence : public ResultOperation {
  VX_OPERATION_CLASS(PAMFluorescence, "PAM fluorescence time series of a quenching protocol.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "photosynthesis.pam_fluorescence",
        ._display_name = "PAM Fluorescence Time Series",
        ._description = "Calculate and plot PAM fluorescence time series from PMT measurements",
        ._category = "Fluorescence",
        ._required_measurements = RequiredMeasurements::all({"PMT"}),
    };
  }
  static std::vector<OperationParameter> _parameters() { return {}; }

  // The pulses' times and plant means: dark pulses (F0, Fm), light pulses
  // (Fs', Fm') and the one F0' point (NaN when it was not measured).
  struct PulseSeries {
    std::vector<double> pmd_timestamps;
    std::vector<double> pml_timestamps;
    std::vector<double> F0_list;
    std::vector<double> Fm_list;
    std::vector<double> Fs_prime_list;
    std::vector<double> Fm_prime_list;
    double F0_prime_time = 0.0;
    double F0_prime_val = 0.0;
  };
  // When the actinic light, the far red and the dark period begin.
  struct EventTimes {
    double actinic_time = 0.0;
    double red_on_time = 0.0;
    double dark_on_time = 0.0;
  };

  // Header "Measurement", "Timestamp (s)", "Value"; an "F0" and an "Fm" row
  // per dark pulse, an "Fs'" and an "Fm'" row per light pulse (each walk
  // stops at its shortest list), then the "F0'" row. Cells in the numbers'
  // text form, unrounded (an absent F0', NaN, as "nan").
  static TableRows _prepare_csv_rows(const PulseSeries& series);

  // The dashed event lines (actinic, far red, dark) and the series of the
  // pulses; a NaN F0' value leaves its series without a point. ValueError
  // when a series has more or fewer times than values.
  static FigurePtr _create_plot_figure(const PulseSeries& series, const EventTimes& events);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule pam_yields_module();

}  // namespace vx

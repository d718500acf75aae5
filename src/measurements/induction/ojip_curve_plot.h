#pragma once
// Curve pictures of the induction measurements: mean fluorescence of each
// OJIP record against its time, with the named steps marked, rendered to a
// 900 x 600 picture (6 x 4 in at 150 dpi) of 8-bit R, G, B values (channel
// 0 red: swap red and blue before writing it with a B, G, R writer).
#include <optional>
#include <string>

#include "core/image.h"
#include "core/logger.h"
#include "measurements/induction/ojip_frames.h"

namespace vx {

namespace plot {
struct Axis;
}

// Optional drawing inputs of the dark-adapted pictures.
struct OjipCurveArgs {
  std::optional<double> tau_ms;               // fitted rise time
  std::optional<double> tau_r_squared;        // R2 of that fit
  std::optional<double> tau_fm_from_curve;    // level the fitted curve approaches
  std::optional<double> f0_val;               // F0 mean
  std::optional<double> fm_measured;          // measured Fm mean
  std::optional<std::string> title;           // default: the generator's own title
  std::optional<double> clip_to_fm_t_us;      // plot only records up to this time
  std::optional<double> tfm_calculated_t_us;  // record marked "Fm*"
};

// The statistics lines of the box at the top left ("tau     = 12.3 ms", ...),
// each present only when its value is given.
std::vector<std::string> ojip_stats_lines(const OjipCurveArgs& args);

// Dark-adapted curve on a logarithmic time axis (1 us .. 1 s, later records
// at 1 s). Empty image, after the warning "No valid frames to plot for
// <title>", when no record can be plotted. Default title "OJIP Curve".
Image ojip_curve_image_log(const OjipFrameMap& frames_by_idx, const OjipCurveArgs& args,
                           Logger& log);
// The same on a linear time axis from 0, records in time order. Default
// title "OJIP Curve (linear time)".
Image ojip_curve_image_linear(const OjipFrameMap& frames_by_idx, const OjipCurveArgs& args,
                              Logger& log);
// Light-adapted curve: the log-time picture titled "OJIP Curve", markers in
// "red", no fit, no statistics; NaN means are skipped. Empty image, without
// a log line, when no record has a time stamp and a mean.
Image psl_curve_image(const OjipFrameMap& frames_by_idx);

// The time axis of the log-time pictures: 1 us .. 1 s, a tick at each
// decade labelled with its value in seconds, no minor ticks.
void ojip_log_time_axis(plot::Axis& x);

}  // namespace vx

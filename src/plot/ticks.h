#pragma once
// Axis arithmetic of the figure layer: widening of empty ranges, "nice" tick
// positions on linear axes, decade ticks on log axes and the tick label
// texts (shortest common number of decimals, with an offset or a power of
// ten written once at the axis end when the numbers need it).
#include <string>
#include <utility>
#include <vector>

namespace vx::plot::ticks {

// A range that can carry ticks: non-finite ends give (-expander, expander);
// equal (or nearly equal) ends are moved apart by `expander` times their
// size. The result is ascending.
std::pair<double, double> nonsingular(double vmin, double vmax, double expander = 0.001,
                                      double tiny = 1e-15);

// Tick positions with steps of 1, 2, 2.5, 5 or 10 times a power of ten,
// at most `nbins` intervals, covering [vmin, vmax] (the first and last may
// lie just outside it).
std::vector<double> nice_ticks(double vmin, double vmax, int nbins);

// Decade ticks of a log axis over [vmin, vmax] (vmin > 0), every `stride`
// decades so that about `numticks` fit; the list reaches past both ends.
std::vector<double> log_ticks(double vmin, double vmax, int numticks);
// 2..9 times each decade, only when the major ticks are one decade apart
// and the range spans at most ten decades.
std::vector<double> log_minor_ticks(double vmin, double vmax, int numticks);

// Label texts of linear ticks `locs` on the view [vmin, vmax].
struct ScalarLabels {
  std::vector<std::string> labels;
  std::string offset;  // "1e6", "+1.234e3" or ""
};
ScalarLabels scalar_labels(const std::vector<double>& locs, double vmin, double vmax);

// A log tick label "10" with a superscript exponent ("−6"), or "2×10" and
// exponent for a tick between decades.
struct PowerLabel {
  std::string base;
  std::string exponent;
};
PowerLabel log_label(double x);

// The text with each '-' replaced by the minus sign U+2212.
std::string with_minus_sign(std::string s);

// Whether `x` lies in [lo, hi] (either order) up to rounding noise.
bool interval_contains_close(double lo, double hi, double x);

}  // namespace vx::plot::ticks

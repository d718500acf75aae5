/*
 * Chooses tick positions for linear and logarithmic axes and turns positions into label text. For
 * linear axes, nice_ticks first passes its range through nonsingular, then uses floordiv and Edge
 * to find whole multiples of a step; scalar_labels takes such positions with the view limits and
 * works out a shared offset, a power of ten and the number of decimals. For logarithmic axes,
 * log_ticks and log_minor_ticks take their spacing from decades, and log_label formats one value
 * at a time. Positions may lie outside the range given, so callers have to select the visible
 * ones. The functions keep no state between calls.
 */
#include "plot/ticks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "core/text_form.h"

namespace vx::plot::ticks {
namespace {

// Floor division and remainder of reals, rounded the way the tick rules
// were tuned for: the quotient is snapped to the nearest whole number.
struct DivMod {
  double div, mod;
};
DivMod divmod(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0) {
    // fmod takes the sign of a, while floor division needs a remainder with the sign of b: -7 by 3
    // starts as -2 remainder -1 and becomes -3 remainder 2.
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, b);
  }
  double floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    // div is whole apart from rounding noise, so a quotient just under 3, which floor takes to 2,
    // is put back to 3.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
  return {floordiv, mod};
}

double floordiv(double a, double b) { return divmod(a, b).div; }

// Tick edges that stay whole multiples of the step despite rounding noise.
struct Edge {
  // The offset is the magnitude that was subtracted from the positions. Subtraction leaves coarser
  // noise the larger it is against the step, so it widens the tolerance: offset 1e6 with step 1
  // gives 1e-6 of a step.
  double step, offset;
  bool close_to(double ms, double edge) const {
    double tol = 1e-10;
    if (offset > 0) {
      const double digits = std::log10(offset / step);
      tol = std::min(0.4999, std::max(1e-10, std::pow(10.0, digits - 12)));
    }
    return std::abs(ms - edge) < tol;
  }
  // Number of whole steps at or below x. A remainder within the tolerance of a full step counts as
  // the next multiple, so noise doesn't cost a tick.
  double le(double x) const {
    const auto [d, m] = divmod(x, step);
    return close_to(m / step, 1) ? d + 1 : d;
  }
  // Number of whole steps at or above x; a remainder close to 0 counts as being on the multiple
  // instead of going one further.
  double ge(double x) const {
    const auto [d, m] = divmod(x, step);
    return close_to(m / step, 0) ? d : d + 1;
  }
};

// numpy's round(x, decimals): scale, round half to even, scale back.
double round_decimals(double x, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::nearbyint(x * f) / f;
}

std::string printf_g10(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%1.10g", x);
  return buf;
}

// Scientific form of an offset: "1.5e3", "-2e-6", "7".
std::string format_data(double value) {
  // The value must not be zero, since its logarithm is taken; scalar_labels calls this just for a
  // nonzero offset.
  const int e = static_cast<int>(std::floor(std::log10(std::abs(value))));
  const double s = vx::text::round(value / std::pow(10.0, e), 10);
  const std::string significand =
      std::fmod(s, 1.0) == 0 ? std::to_string(static_cast<long long>(s)) : printf_g10(s);
  if (e == 0) return significand;
  return significand + "e" + std::to_string(e);
}

}  // namespace

// Returns the limits in ascending order, widened when they are too close together to divide into
// steps. Limits 5 and 5 with expander 0.05 become 4.75 and 5.25; non-finite limits or ones very
// near zero become -expander and expander.
std::pair<double, double> nonsingular(double vmin, double vmax, double expander, double tiny) {
  if (!std::isfinite(vmin) || !std::isfinite(vmax)) return {-expander, expander};
  if (vmax < vmin) std::swap(vmin, vmax);
  const double maxabs = std::max(std::abs(vmin), std::abs(vmax));
  if (maxabs < (1e6 / tiny) * DBL_MIN) {
    vmin = -expander;
    vmax = expander;
  } else if (vmax - vmin <= maxabs * tiny) {
    if (vmax == 0 && vmin == 0) {
      vmin = -expander;
      vmax = expander;
    } else {
      vmin -= expander * std::abs(vmin);
      vmax += expander * std::abs(vmax);
    }
  }
  return {vmin, vmax};
}

std::vector<double> nice_ticks(double vmin, double vmax, int nbins) {
  std::tie(vmin, vmax) = nonsingular(vmin, vmax, 1e-13, 1e-14);
  nbins = std::max(1, nbins);
  // Scale and offset of the range.
  const double dv = std::abs(vmax - vmin);
  const double meanv = (vmax + vmin) / 2;
  double offset = 0;
  // A narrow range far from zero is worked out relative to a power of ten, to save precision: 1000
  // to 1001 gets offset 1000 and is treated as 0 to 1.
  if (std::abs(meanv) / dv >= 100) {
    offset = std::copysign(std::pow(10.0, floordiv(std::log10(std::abs(meanv)), 1)), meanv);
  }
  const double scale = std::pow(10.0, floordiv(std::log10(dv / nbins), 1));
  const double lo = vmin - offset, hi = vmax - offset;
  const double raw_step = (hi - lo) / nbins;
  static const double kSteps[] = {0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10, 20};
  // Picks the first step that isn't below the raw one. For 0 to 10 in 4 bins the raw step is 2.5
  // and the scale 1, so the step is 2.5 and the ticks are 0, 2.5, 5, 7.5 and 10.
  size_t istep = 0;
  while (istep + 1 < std::size(kSteps) && kSteps[istep] * scale < raw_step) ++istep;
  std::vector<double> ticks;
  for (; istep < std::size(kSteps); ++istep) {
    const double step = kSteps[istep] * scale;
    const double best_vmin = floordiv(lo, step) * step;
    const Edge edge{step, std::abs(offset)};
    const double low = edge.le(lo - best_vmin);
    const double high = edge.ge(hi - best_vmin);
    ticks.clear();
    // high is a whole number of steps, so the bound of high + 1 includes it without depending on
    // an exact comparison.
    for (double k = low; k < high + 1; k += 1) ticks.push_back(k * step + best_vmin);
    const auto shown =
        std::count_if(ticks.begin(), ticks.end(), [&](double t) { return t >= lo && t <= hi; });
    if (shown >= 2) break;
  }
  for (double& t : ticks) t += offset;
  return ticks;
}

namespace {

struct Decades {
  double log_vmin, log_vmax;
  int numdec, stride;
};

// Both limits must be positive. numdec counts the steps between the whole powers inside the range,
// 3 for 1 to 1000, and is -1 when no power lies inside.
Decades decades(double vmin, double vmax, int numticks) {
  if (vmax < vmin) std::swap(vmin, vmax);
  Decades d{};
  d.log_vmin = std::log10(vmin);
  d.log_vmax = std::log10(vmax);
  d.numdec = static_cast<int>(std::floor(d.log_vmax) - std::ceil(d.log_vmin));
  numticks = std::max(2, numticks);
  d.stride = (d.numdec + 1) / numticks + 1;
  if (d.stride >= d.numdec) d.stride = std::max(1, d.numdec - 1);
  return d;
}

}  // namespace

// Runs past both ends of the range: 1 to 1000 with stride 1 gives 0.1 up to 10000.
std::vector<double> log_ticks(double vmin, double vmax, int numticks) {
  const Decades d = decades(vmin, vmax, numticks);
  std::vector<double> out;
  const double first = std::floor(d.log_vmin) - d.stride;
  const double last = std::ceil(d.log_vmax) + 2.0 * d.stride;
  for (double k = first; k < last; k += d.stride) out.push_back(std::pow(10.0, k));
  return out;
}

std::vector<double> log_minor_ticks(double vmin, double vmax, int numticks) {
  const Decades d = decades(vmin, vmax, numticks);
  std::vector<double> out;
  // Minor ticks make sense just between neighbouring decades; when major ticks skip some, or there
  // are too many decades, there are none.
  if (d.numdec > 10 || d.stride != 1) return out;
  const double first = std::floor(d.log_vmin) - 1;
  const double last = std::ceil(d.log_vmax) + 2.0;
  for (double k = first; k < last; k += 1) {
    const double decade = std::pow(10.0, k);
    for (int s = 2; s < 10; ++s) out.push_back(s * decade);
  }
  return out;
}

ScalarLabels scalar_labels(const std::vector<double>& locs, double vmin, double vmax) {
  ScalarLabels out;
  if (locs.empty()) return out;
  if (vmax < vmin) std::swap(vmin, vmax);
  std::vector<double> visible;
  for (double t : locs) {
    if (t >= vmin && t <= vmax) visible.push_back(t);
  }

  // An offset when every visible tick shares its leading digits.
  double offset = 0;
  if (!visible.empty()) {
    const double lmin = *std::min_element(visible.begin(), visible.end());
    const double lmax = *std::max_element(visible.begin(), visible.end());
    if (!(lmin == lmax || (lmin <= 0 && 0 <= lmax))) {
      double abs_min = std::abs(lmin), abs_max = std::abs(lmax);
      if (abs_min > abs_max) std::swap(abs_min, abs_max);
      const double sign = std::copysign(1.0, lmin);
      const double oom_max = std::ceil(std::log10(abs_max));
      auto p10 = [](double k) { return std::pow(10.0, k); };
      double oom = oom_max;
      // The bounds stop the search for values that differ only in their
      // last bits.
      while (oom > -320 && floordiv(abs_min, p10(oom)) == floordiv(abs_max, p10(oom))) oom -= 1;
      oom += 1;
      if ((abs_max - abs_min) / p10(oom) <= 1e-2) {
        // Ticks either side of a round number differ early although they are close: 99999 and
        // 100001 already do at 1e5. Asking for a difference of more than 1 finds the units again,
        // and the offset is 100000.
        oom = oom_max;
        while (oom > -320 && !(floordiv(abs_max, p10(oom)) - floordiv(abs_min, p10(oom)) > 1)) {
          oom -= 1;
        }
        oom += 1;
      }
      if (floordiv(abs_max, p10(oom)) >= 1000)
        offset = sign * floordiv(abs_max, p10(oom)) * p10(oom);
    }
  }

  // A power of ten factored out of very large or very small numbers.
  int order = 0;
  if (!visible.empty()) {
    int oom = 0;
    // With an offset the labels show just what remains, so the width of the view sets their
    // magnitude, not the ticks themselves.
    if (offset != 0) {
      oom = static_cast<int>(std::floor(std::log10(vmax - vmin)));
    } else {
      double val = 0;
      for (double t : visible) val = std::max(val, std::abs(t));
      oom = val == 0 ? 0 : static_cast<int>(std::floor(std::log10(val)));
    }
    if (oom <= -5 || oom >= 6) order = oom;
  }

  // The fewest decimals that still tell the ticks apart.
  const double factor = std::pow(10.0, order);
  std::vector<double> scaled;
  for (double t : locs) scaled.push_back((t - offset) / factor);
  std::vector<double> for_range = scaled;
  // A single tick has no spread, so the view limits stand in for the range; they stay out of
  // scaled and get no labels.
  if (locs.size() < 2) {
    for_range.push_back((vmin - offset) / factor);
    for_range.push_back((vmax - offset) / factor);
  }
  const auto [mn, mx] = std::minmax_element(for_range.begin(), for_range.end());
  double loc_range = *mx - *mn;
  if (loc_range == 0) {
    for (double v : for_range) loc_range = std::max(loc_range, std::abs(v));
  }
  if (loc_range == 0) loc_range = 1;
  const int range_oom = static_cast<int>(std::floor(std::log10(loc_range)));
  // Starts with more decimals than needed and drops them while rounding stays within the
  // threshold. Ticks 0, 0.2, 0.4, 0.6 start at 4; rounding to 0 decimals fails, and the increment
  // after the loop returns to 1.
  int sigfigs = std::max(0, 3 - range_oom);
  const double thresh = 1e-3 * std::pow(10.0, range_oom);
  while (sigfigs >= 0) {
    double worst = 0;
    for (double v : scaled) worst = std::max(worst, std::abs(v - round_decimals(v, sigfigs)));
    if (worst < thresh) {
      --sigfigs;
    } else {
      break;
    }
  }
  ++sigfigs;

  for (double v : scaled) {
    // Keeps rounding noise around zero from being labelled as a negative zero.
    if (std::abs(v) < 1e-8) v = 0;
    out.labels.push_back(with_minus_sign(vx::text::fixed(v, sigfigs)));
  }
  std::string sci, off;
  if (offset != 0) off = (offset > 0 ? "+" : "") + format_data(offset);
  if (order != 0) sci = "1e" + std::to_string(order);
  out.offset = with_minus_sign(sci + off);
  return out;
}

// x must be positive. 1000 gives base "10" and exponent "3"; 300 has a logarithm of about 2.48, so
// its coefficient is 3 and its exponent "2".
PowerLabel log_label(double x) {
  const double fx = std::log10(x);
  const bool is_decade = std::abs(fx - std::nearbyint(fx)) < 1e-10;
  PowerLabel out;
  if (is_decade) {
    out.base = "10";
    out.exponent = with_minus_sign(std::to_string(static_cast<long long>(std::nearbyint(fx))));
    return out;
  }
  const double exponent = std::floor(fx);
  const double coeff = std::nearbyint(std::pow(10.0, fx - exponent));
  out.base = std::to_string(static_cast<long long>(coeff)) + "\u00d710";
  out.exponent = with_minus_sign(std::to_string(static_cast<long long>(exponent)));
  return out;
}

std::string with_minus_sign(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '-') {
      out += "\u2212";
    } else {
      out += c;
    }
  }
  return out;
}

bool interval_contains_close(double lo, double hi, double x) {
  if (lo > hi) std::swap(lo, hi);
  // The tolerance is a fraction of the interval, so a tick on a limit isn't lost to rounding at
  // whatever scale the axis has.
  const double tol = (hi - lo) * 1e-10;
  return lo - tol <= x && x <= hi + tol;
}

}  // namespace vx::plot::ticks

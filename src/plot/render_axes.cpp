// Axis views (limits with margins, log axes) and their ticks and tick labels.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "plot/render_stages.h"
#include "plot/ticks.h"

namespace vx::plot::render_detail {

namespace {

// Works out the visible range of an axis and the ticks within it. make_view() runs first: it takes
// the limits set by the user, fills the missing ones from the data with a margin, and makes sure
// that the two ends differ. make_ticks() then uses that view, both its ends and its transform t(),
// to choose, label and filter the ticks.
constexpr double kMargin = 0.05;  // autoscale margin per side

void check_limit(const std::optional<double>& v, Scale scale) {
  if (!v) return;
  if (!finite(*v)) throw ValueError("Axis limits cannot be NaN or Inf");
  if (scale == Scale::Log && *v <= 0) throw ValueError("Log axis limits must be positive");
}

// Orders the ends and makes them usable on a log axis. An end that is not finite, or a top end of
// 0 or less, gives 1 to 10; a low end of 0 or less becomes `minpos`. Equal ends move a decade each
// way: 100 to 100 becomes 10 to 1000.
std::pair<double, double> log_nonsingular(double lo, double hi, double minpos) {
  if (lo > hi) std::swap(lo, hi);
  if (!finite(lo) || !finite(hi) || hi <= 0) return {1, 10};
  if (lo <= 0) lo = finite(minpos) ? minpos : 1e-300;
  if (lo == hi) {
    lo /= 10;
    hi *= 10;
  }
  return {lo, hi};
}

}  // namespace

AxisView make_view(const Axis& axis, const DataLim& lim) {
  check_limit(axis.min, axis.scale);
  check_limit(axis.max, axis.scale);
  AxisView v;
  v.scale = axis.scale;
  const bool log = axis.scale == Scale::Log;
  // With both limits set the data play no part, and their order is kept: a min above the max gives
  // a reversed axis.
  if (axis.min && axis.max) {
    v.lo = *axis.min;
    v.hi = *axis.max;
  } else {
    double x0, x1;
    if (!lim.has_data()) {
      x0 = log ? 1 : 0;
      x1 = log ? 10 : 1;
    } else {
      if (log) {
        std::tie(x0, x1) = log_nonsingular(lim.lo, lim.hi, lim.minpos);
      } else {
        std::tie(x0, x1) = ticks::nonsingular(lim.lo, lim.hi, 0.05);
      }
      // Margins must not cross a sticky edge (the base of bars).
      std::vector<double> st;
      for (double s : lim.stickies) {
        if (finite(s) && (!log || s > 0)) st.push_back(s);
      }
      std::sort(st.begin(), st.end());
      // Relative slack, so that a sticky edge equal to a data limit up to rounding still counts.
      // For data from 0 to 10 it is 1e-4.
      const double tol = 1e-5 * std::max({std::abs(x0), std::abs(x1), std::abs(x1 - x0)});
      std::optional<double> x0bound, x1bound;
      // The element before this position is the largest sticky edge at or below the low end; the
      // search for the high end mirrors it.
      auto i0 = std::lower_bound(st.begin(), st.end(), x0 + tol);
      if (i0 != st.begin()) x0bound = *(i0 - 1);
      auto i1 = std::lower_bound(st.begin(), st.end(), x1 - tol);
      if (i1 != st.end()) x1bound = *i1;
      // The margin is added in transformed coordinates. Bars from 0 to 10 on a linear axis would
      // get -0.5 to 10.5; the sticky base at 0 then cuts this to 0 to 10.5.
      const double t0 = v.t(x0), t1 = v.t(x1);
      double delta = (t1 - t0) * kMargin;
      if (!finite(delta)) delta = 0;
      x0 = v.inv(t0 - delta);
      x1 = v.inv(t1 + delta);
      if (x0bound) x0 = std::max(x0, *x0bound);
      if (x1bound) x1 = std::min(x1, *x1bound);
      if (log) {
        std::tie(x0, x1) = log_nonsingular(x0, x1, lim.minpos);
      } else {
        std::tie(x0, x1) = ticks::nonsingular(x0, x1);
      }
    }
    // A single limit set by the user replaces its end after the margins, so no margin is added to
    // it.
    v.lo = axis.min.value_or(x0);
    v.hi = axis.max.value_or(x1);
  }
  if (v.lo == v.hi) {
    if (log) {
      std::tie(v.lo, v.hi) = log_nonsingular(v.lo, v.hi, v.lo);
    } else {
      std::tie(v.lo, v.hi) = ticks::nonsingular(v.lo, v.hi, 0.05);
    }
  }
  return v;
}

TickSet make_ticks(const Axis& axis, const AxisView& v, double length_pt, bool is_x) {
  // Rough room for one label, in points: 3 font sizes across, 2 down. A 10 point font on an x axis
  // of 200 points leaves room for 6.
  const double per = axis.tick_font.size * (is_x ? 3.0 : 2.0);
  const int space = per > 0 ? static_cast<int>(std::floor(length_pt / per)) : 9;
  const double lo = std::min(v.lo, v.hi), hi = std::max(v.lo, v.hi);
  const bool log = axis.scale == Scale::Log;

  std::vector<double> major;
  std::vector<Label> labels;
  if (axis.ticks) {
    major = *axis.ticks;
    if (axis.tick_labels) {
      if (axis.tick_labels->size() != major.size()) {
        throw ValueError("The number of fixed tick locations (" + std::to_string(major.size()) +
                         ") does not match the number of labels (" +
                         std::to_string(axis.tick_labels->size()) + ")");
      }
      for (const auto& s : *axis.tick_labels) labels.push_back({s, ""});
    }
  } else if (log) {
    major = ticks::log_ticks(lo, hi, std::clamp(space, 2, 9));
  } else {
    major = ticks::nice_ticks(lo, hi, std::clamp(space, 1, 9));
  }
  std::string offset;
  if (labels.empty()) {
    if (log) {
      for (double m : major) {
        // Ticks set by the user may be 0 or negative here. They get an empty label so that
        // labels[i] still belongs to major[i].
        if (m > 0 && finite(m)) {
          const auto p = ticks::log_label(m);
          labels.push_back({p.base, p.exponent});
        } else {
          labels.push_back({"", ""});
        }
      }
    } else {
      auto sl = ticks::scalar_labels(major, lo, hi);
      for (auto& t : sl.labels) labels.push_back({std::move(t), ""});
      offset = std::move(sl.offset);
    }
  }
  TickSet out;
  out.offset = std::move(offset);
  const double t0 = v.t(lo), t1 = v.t(hi);
  for (size_t i = 0; i < major.size(); ++i) {
    // Ticks and labels are dropped in pairs, which keeps the two output lists parallel for
    // decorate().
    if (finite(major[i]) && (!log || major[i] > 0) &&
        ticks::interval_contains_close(t0, t1, v.t(major[i]))) {
      out.major.push_back(major[i]);
      out.labels.push_back(labels[i]);
    }
  }
  if (log && axis.minor_ticks) {
    for (double m : ticks::log_minor_ticks(lo, hi, std::clamp(space, 2, 9))) {
      if (ticks::interval_contains_close(t0, t1, v.t(m))) out.minor.push_back(m);
    }
  }
  return out;
}

}  // namespace vx::plot::render_detail

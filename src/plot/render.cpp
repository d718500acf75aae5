// Layout and drawing of figures with Cairo. Everything is computed in pixels
// of the target resolution (points times dpi / 72); text is measured with
// unhinted outlines, so a layout scales with the resolution.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/errors.h"
#include "plot/figure.h"
#include "plot/fonts.h"
#include "plot/png_file.h"
#include "plot/ticks.h"

namespace vx::plot {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kMaxPixels = 32767;           // Cairo's limit per side
constexpr double kMargin = 0.05;            // autoscale margin per side
constexpr double kLayoutPad = 1.08 * 10.0;  // points, tight layout
constexpr double kMajorTickLen = 3.5, kMajorTickWidth = 0.8, kTickPad = 3.5;
constexpr double kMinorTickLen = 2.0, kMinorTickWidth = 0.6;
constexpr double kLabelPad = 4.0, kTitlePad = 6.0, kOffsetTextPad = 3.0;

struct Rect {
  double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;  // y grows downward
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  bool empty() const { return !(x1 >= x0 && y1 >= y0); }
  void add(const Rect& o) {
    if (o.empty()) return;
    x0 = std::min(x0, o.x0);
    y0 = std::min(y0, o.y0);
    x1 = std::max(x1, o.x1);
    y1 = std::max(y1, o.y1);
  }
  Rect padded(double p) const { return {x0 - p, y0 - p, x1 + p, y1 + p}; }
  bool contains(double x, double y, double tol = 0) const {
    return x >= x0 - tol && x <= x1 + tol && y >= y0 - tol && y <= y1 + tol;
  }
};

struct Pt {
  double x, y;
};

bool finite(double v) { return std::isfinite(v); }

Color effective(Color c, const std::optional<double>& alpha) {
  if (alpha) c.a = *alpha;
  return c;
}

void set_source(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Pixel centre (odd widths) or edge (even widths) nearest to v, for crisp
// horizontal and vertical lines.
double snap(double v, double width_px) {
  const long w = std::lround(width_px);
  return (w % 2 == 1) ? std::floor(v) + 0.5 : std::round(v);
}

// ---------------------------------------------------------------------------
// Axis views and ticks

struct DataLim {
  double lo = kInf, hi = -kInf;
  double minpos = kInf;  // smallest positive value
  std::vector<double> stickies;
  void add(double v) {
    if (!finite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    if (v > 0) minpos = std::min(minpos, v);
  }
  bool has_data() const { return lo <= hi; }
};

struct AxisView {
  Scale scale = Scale::Linear;
  double lo = 0, hi = 1;  // view limits, data units (lo > hi: reversed)
  double t(double v) const {
    if (scale == Scale::Linear) return v;
    return v > 0 ? std::log10(v) : -1000.0;
  }
  double inv(double tv) const { return scale == Scale::Linear ? tv : std::pow(10.0, tv); }
};

void check_limit(const std::optional<double>& v, Scale scale) {
  if (!v) return;
  if (!finite(*v)) throw ValueError("Axis limits cannot be NaN or Inf");
  if (scale == Scale::Log && *v <= 0) throw ValueError("Log axis limits must be positive");
}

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

AxisView make_view(const Axis& axis, const DataLim& lim) {
  check_limit(axis.min, axis.scale);
  check_limit(axis.max, axis.scale);
  AxisView v;
  v.scale = axis.scale;
  const bool log = axis.scale == Scale::Log;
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
      const double tol = 1e-5 * std::max({std::abs(x0), std::abs(x1), std::abs(x1 - x0)});
      std::optional<double> x0bound, x1bound;
      auto i0 = std::lower_bound(st.begin(), st.end(), x0 + tol);
      if (i0 != st.begin()) x0bound = *(i0 - 1);
      auto i1 = std::lower_bound(st.begin(), st.end(), x1 - tol);
      if (i1 != st.end()) x1bound = *i1;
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

// A tick label: text, optionally followed by a superscript.
struct Label {
  std::string text, sup;
};

struct TickSet {
  std::vector<double> major, minor;  // visible ticks only
  std::vector<Label> labels;         // one per visible major tick
  std::string offset;
};

TickSet make_ticks(const Axis& axis, const AxisView& v, double length_pt, bool is_x) {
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

// ---------------------------------------------------------------------------
// Text

struct TextBlock {
  std::vector<std::string> lines;
  std::vector<double> widths;
  std::vector<double> baselines;  // from the top of the block
  double width = 0, height = 0;
  double first_ascent = 0;
  Font font;
  double size_px = 0;
  std::string sup;  // superscript after a single line
  double sup_size_px = 0, sup_raise = 0, base_width = 0;
};

struct Ink {
  double width, ascent, descent;
};

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD (Cairo refuses malformed text).
std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc >> 6) == 0x2;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\ufffd";
      ++i;
    }
  }
  return out;
}

Ink measure_line(cairo_t* cr, const std::string& s) {
  if (s.empty()) return {0, 0, 0};
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return {e.x_advance, -e.y_bearing, e.height + e.y_bearing};
}

TextBlock measure_text(cairo_t* cr, const std::string& text, const Font& font, double scale,
                       const std::string& sup = "") {
  TextBlock b;
  b.font = font;
  const double size_px = font.size * scale;
  if (!(size_px > 0 && size_px < 1e5)) return b;  // nothing to draw
  b.size_px = size_px;
  select_font(cr, font, b.size_px);
  const Ink lp = measure_line(cr, "lp");
  const std::string clean = valid_utf8(text);
  size_t start = 0;
  while (true) {
    const size_t nl = clean.find('\n', start);
    b.lines.push_back(
        clean.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const double min_dy = lp.ascent * 1.2;
  double y = 0, prev_descent = 0;
  for (size_t i = 0; i < b.lines.size(); ++i) {
    Ink ink = measure_line(cr, b.lines[i]);
    const double ascent = std::max(ink.ascent, lp.ascent);
    const double descent = std::max(ink.descent, lp.descent);
    if (i == 0) {
      y = ascent;
      b.first_ascent = ascent;
    } else {
      y += prev_descent + std::max(min_dy, ascent * 1.2);
    }
    b.baselines.push_back(y);
    b.widths.push_back(ink.width);
    prev_descent = descent;
  }
  b.height = y + prev_descent;
  for (double w : b.widths) b.width = std::max(b.width, w);
  if (!sup.empty() && b.lines.size() == 1) {
    b.sup = valid_utf8(sup);
    b.base_width = b.widths[0];
    b.sup_size_px = b.size_px * 0.7;
    b.sup_raise = b.size_px * 0.45;
    select_font(cr, font, b.sup_size_px);
    const Ink si = measure_line(cr, b.sup);
    b.widths[0] += si.width;
    b.width = b.widths[0];
    const double extra = std::max(0.0, b.sup_raise + si.ascent - b.first_ascent);
    b.first_ascent += extra;
    b.baselines[0] += extra;
    b.height += extra;
  }
  return b;
}

// Top-left corner of a block anchored at (x, y).
Pt block_origin(const TextBlock& b, double x, double y, HAlign ha, VAlign va) {
  double left = x, top = y;
  switch (ha) {
    case HAlign::Left: break;
    case HAlign::Center: left = x - b.width / 2; break;
    case HAlign::Right: left = x - b.width; break;
  }
  switch (va) {
    case VAlign::Top: break;
    case VAlign::Center: top = y - b.height / 2; break;
    case VAlign::CenterBaseline: top = y - b.first_ascent / 2; break;
    case VAlign::Baseline: top = y - b.first_ascent; break;
    case VAlign::Bottom: top = y - b.height; break;
  }
  return {left, top};
}

void draw_block(cairo_t* cr, const TextBlock& b, Pt origin, HAlign ha, const Color& c) {
  if (c.a <= 0 || b.size_px <= 0) return;
  set_source(cr, c);
  select_font(cr, b.font, b.size_px);
  for (size_t i = 0; i < b.lines.size(); ++i) {
    if (b.lines[i].empty()) continue;
    double x = origin.x;
    if (ha == HAlign::Center) x += (b.width - b.widths[i]) / 2;
    if (ha == HAlign::Right) x += b.width - b.widths[i];
    cairo_move_to(cr, x, origin.y + b.baselines[i]);
    cairo_show_text(cr, b.lines[i].c_str());
  }
  if (!b.sup.empty()) {
    select_font(cr, b.font, b.sup_size_px);
    cairo_move_to(cr, origin.x + b.base_width, origin.y + b.baselines[0] - b.sup_raise);
    cairo_show_text(cr, b.sup.c_str());
  }
}

struct PlacedText {
  TextBlock block;
  Pt origin;  // top-left of the unrotated block
  HAlign ha = HAlign::Left;
  Color color;
  bool vertical = false;  // rotated a quarter turn anticlockwise
  Rect box() const {
    if (vertical) return {origin.x, origin.y - block.width, origin.x + block.height, origin.y};
    return {origin.x, origin.y, origin.x + block.width, origin.y + block.height};
  }
  void draw(cairo_t* cr) const {
    if (!vertical) {
      draw_block(cr, block, origin, ha, color);
      return;
    }
    cairo_save(cr);
    cairo_translate(cr, origin.x, origin.y);
    cairo_rotate(cr, -std::numbers::pi / 2);
    draw_block(cr, block, {0, 0}, ha, color);
    cairo_restore(cr);
  }
};

// ---------------------------------------------------------------------------
// Geometry helpers

// Liang-Barsky: clips the segment a-b to r; false when nothing is left.
bool clip_segment(Pt& a, Pt& b, const Rect& r) {
  double t0 = 0, t1 = 1;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - r.x0, r.x1 - a.x, a.y - r.y0, r.y1 - a.y};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  const Pt a0 = a;
  if (t1 < 1) b = {a0.x + t1 * dx, a0.y + t1 * dy};
  if (t0 > 0) a = {a0.x + t0 * dx, a0.y + t0 * dy};
  return true;
}

// Sutherland-Hodgman: clips a polygon to r.
std::vector<Pt> clip_polygon(const std::vector<Pt>& poly, const Rect& r) {
  std::vector<Pt> out = poly;
  auto pass = [&](auto inside, auto cross) {
    std::vector<Pt> in = std::move(out);
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      const Pt& cur = in[i];
      const Pt& prev = in[(i + in.size() - 1) % in.size()];
      const bool ci = inside(cur), pi = inside(prev);
      if (ci) {
        if (!pi) out.push_back(cross(prev, cur));
        out.push_back(cur);
      } else if (pi) {
        out.push_back(cross(prev, cur));
      }
    }
  };
  auto at_x = [](double x) {
    return [x](Pt a, Pt b) { return Pt{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
  };
  auto at_y = [](double y) {
    return [y](Pt a, Pt b) { return Pt{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
  };
  pass([&](Pt p) { return p.x >= r.x0; }, at_x(r.x0));
  pass([&](Pt p) { return p.x <= r.x1; }, at_x(r.x1));
  pass([&](Pt p) { return p.y >= r.y0; }, at_y(r.y0));
  pass([&](Pt p) { return p.y <= r.y1; }, at_y(r.y1));
  return out;
}

void rounded_rect(cairo_t* cr, const Rect& r, double radius) {
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, r.x0, r.y0, r.width(), r.height());
    return;
  }
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x1 - radius, r.y0 + radius, radius, -pi / 2, 0);
  cairo_arc(cr, r.x1 - radius, r.y1 - radius, radius, 0, pi / 2);
  cairo_arc(cr, r.x0 + radius, r.y1 - radius, radius, pi / 2, pi);
  cairo_arc(cr, r.x0 + radius, r.y0 + radius, radius, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// Stroke settings of a line of `width_pt` points in `style`.
bool set_stroke(cairo_t* cr, double width_pt, LineStyle style, double scale, bool square_caps) {
  if (style == LineStyle::None || !(width_pt > 0) || !finite(width_pt)) return false;
  cairo_set_line_width(cr, width_pt * scale);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  std::vector<double> dash;
  switch (style) {
    case LineStyle::Dashed: dash = {3.7, 1.6}; break;
    case LineStyle::DashDot: dash = {6.4, 1.6, 1.0, 1.6}; break;
    case LineStyle::Dotted: dash = {1.0, 1.65}; break;
    default: break;
  }
  for (double& d : dash) d *= width_pt * scale;
  cairo_set_dash(cr, dash.data(), static_cast<int>(dash.size()), 0);
  cairo_set_line_cap(cr, dash.empty() && square_caps ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
  return true;
}

void marker_path(cairo_t* cr, Marker m, double cx, double cy, double size_px) {
  switch (m) {
    case Marker::Circle:
      cairo_new_sub_path(cr);
      cairo_arc(cr, cx, cy, size_px / 2, 0, 2 * std::numbers::pi);
      cairo_close_path(cr);
      break;
    case Marker::Square:
      cairo_rectangle(cr, cx - size_px / 2, cy - size_px / 2, size_px, size_px);
      break;
    case Marker::Diamond: {
      const double h = size_px * std::numbers::sqrt2 / 2;
      cairo_move_to(cr, cx, cy - h);
      cairo_line_to(cr, cx + h, cy);
      cairo_line_to(cr, cx, cy + h);
      cairo_line_to(cr, cx - h, cy);
      cairo_close_path(cr);
      break;
    }
    case Marker::None: break;
  }
}

struct MarkerStyle {
  Marker marker = Marker::None;
  double size_px = 0;
  std::optional<Color> face, edge;
  double edge_width_px = 0;
};

void draw_marker(cairo_t* cr, const MarkerStyle& s, double cx, double cy) {
  if (s.marker == Marker::None || !(s.size_px > 0) || !finite(s.size_px)) return;
  marker_path(cr, s.marker, cx, cy, s.size_px);
  if (s.face && s.face->a > 0) {
    set_source(cr, *s.face);
    cairo_fill_preserve(cr);
  }
  if (s.edge && s.edge->a > 0 && s.edge_width_px > 0 && finite(s.edge_width_px)) {
    set_source(cr, *s.edge);
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_width(cr, s.edge_width_px);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
  } else {
    cairo_new_path(cr);
  }
}

// ---------------------------------------------------------------------------
// Layout

struct Mapping {
  AxisView xv, yv;
  Rect ax;
  double px(double x) const {
    const double t0 = xv.t(xv.lo), t1 = xv.t(xv.hi);
    return ax.x0 + (xv.t(x) - t0) / (t1 - t0) * ax.width();
  }
  double py(double y) const {
    const double t0 = yv.t(yv.lo), t1 = yv.t(yv.hi);
    return ax.y1 - (yv.t(y) - t0) / (t1 - t0) * ax.height();
  }
  Pt at(double x, double y) const { return {px(x), py(y)}; }
};

struct LegendEntry {
  const Artist* artist;
  TextBlock text;
};

struct LegendLayout {
  std::vector<LegendEntry> entries;
  Rect box;
  double fs = 0;  // font size, pixels
  std::vector<double> baselines;
  double text_x = 0, handle_x = 0;
};

struct PlacedArtistText {
  const Text* text;
  PlacedText placed;
  Rect box;  // including its box patch
  bool shown;
};

struct Layout {
  double scale = 1;  // pixels per point
  int width = 0, height = 0;
  Mapping map;
  TickSet xt, yt;
  std::vector<PlacedText> decorations;  // tick labels, labels, title, offsets
  std::vector<PlacedArtistText> texts;
  std::optional<LegendLayout> legend;
  Rect content;  // everything drawn except the backgrounds
};

// The legend text of an artist ("" for texts).
const std::string& label_of(const Artist& a) {
  static const std::string none;
  return std::visit(
      [](const auto& x) -> const std::string& {
        if constexpr (requires { x.label; }) {
          return x.label;
        } else {
          return none;
        }
      },
      a);
}

bool has_label(const Artist& a) {
  const std::string& label = label_of(a);
  return !label.empty() && label[0] != '_';
}

void data_limits(const Axes& axes, DataLim& xl, DataLim& yl) {
  for (const Artist& a : axes.artists()) {
    std::visit(
        [&](const auto& art) {
          using T = std::decay_t<decltype(art)>;
          if constexpr (std::is_same_v<T, Line> || std::is_same_v<T, Scatter>) {
            const size_t n = std::min(art.x.size(), art.y.size());
            for (size_t i = 0; i < n; ++i) {
              if (finite(art.x[i]) && finite(art.y[i])) {
                xl.add(art.x[i]);
                yl.add(art.y[i]);
              }
            }
          } else if constexpr (std::is_same_v<T, Bars>) {
            const size_t n = std::min(art.x.size(), art.heights.size());
            for (size_t i = 0; i < n; ++i) {
              if (!finite(art.x[i]) || !finite(art.heights[i])) continue;
              xl.add(art.x[i] - art.width / 2);
              xl.add(art.x[i] + art.width / 2);
              yl.add(art.bottom);
              yl.add(art.bottom + art.heights[i]);
              yl.stickies.push_back(art.bottom);
            }
          } else if constexpr (std::is_same_v<T, Fill>) {
            const size_t n = std::min(art.x.size(), art.y.size());
            for (size_t i = 0; i < n; ++i) {
              if (finite(art.x[i]) && finite(art.y[i])) {
                xl.add(art.x[i]);
                yl.add(art.y[i]);
                yl.add(art.baseline);
              }
            }
          } else if constexpr (std::is_same_v<T, VLine>) {
            xl.add(art.x);
          }
        },
        a);
  }
}

struct Fractions {
  double left = 0.125, right = 0.9, bottom = 0.11, top = 0.88;
};

PlacedText place(cairo_t* cr, const std::string& text, const Font& font, double scale,
                 const Color& color, double x, double y, HAlign ha, VAlign va,
                 const std::string& sup = "") {
  PlacedText p;
  p.block = measure_text(cr, text, font, scale, sup);
  p.origin = block_origin(p.block, x, y, ha, va);
  p.ha = ha;
  p.color = color;
  return p;
}

// Tick labels, axis labels, offset texts and title around the plot area.
void decorate(cairo_t* cr, const Figure& fig, Layout& L) {
  const Axes& axes = fig.axes;
  const double s = L.scale;
  const Rect& ax = L.map.ax;
  L.xt = make_ticks(axes.x, L.map.xv, ax.width() / s, true);
  L.yt = make_ticks(axes.y, L.map.yv, ax.height() / s, false);
  L.decorations.clear();

  Rect xlabels, ylabels;
  const double xpad = (kMajorTickLen + kTickPad) * s;
  for (size_t i = 0; i < L.xt.major.size(); ++i) {
    const Label& lb = L.xt.labels[i];
    if (lb.text.empty() && lb.sup.empty()) continue;
    L.decorations.push_back(place(cr, lb.text, axes.x.tick_font, s, axes.x.tick_color,
                                  L.map.px(L.xt.major[i]), ax.y1 + xpad, HAlign::Center,
                                  VAlign::Top, lb.sup));
    xlabels.add(L.decorations.back().box());
  }
  for (size_t i = 0; i < L.yt.major.size(); ++i) {
    const Label& lb = L.yt.labels[i];
    if (lb.text.empty() && lb.sup.empty()) continue;
    L.decorations.push_back(place(cr, lb.text, axes.y.tick_font, s, axes.y.tick_color, ax.x0 - xpad,
                                  L.map.py(L.yt.major[i]), HAlign::Right, VAlign::CenterBaseline,
                                  lb.sup));
    ylabels.add(L.decorations.back().box());
  }
  const double below = xlabels.empty() ? ax.y1 + kMajorTickLen * s : xlabels.y1;
  if (!L.xt.offset.empty()) {
    L.decorations.push_back(place(cr, L.xt.offset, axes.x.tick_font, s, axes.x.tick_color, ax.x1,
                                  below + kOffsetTextPad * s, HAlign::Right, VAlign::Top));
  }
  if (!L.yt.offset.empty()) {
    L.decorations.push_back(place(cr, L.yt.offset, axes.y.tick_font, s, axes.y.tick_color, ax.x0,
                                  ax.y0 - kOffsetTextPad * s, HAlign::Left, VAlign::Baseline));
  }
  if (!axes.x.label.empty()) {
    L.decorations.push_back(place(cr, axes.x.label, axes.x.label_font, s, axes.x.label_color,
                                  (ax.x0 + ax.x1) / 2, below + kLabelPad * s, HAlign::Center,
                                  VAlign::Top));
  }
  if (!axes.y.label.empty()) {
    const double right = (ylabels.empty() ? ax.x0 - kMajorTickLen * s : ylabels.x0) - kLabelPad * s;
    PlacedText p;
    p.block = measure_text(cr, axes.y.label, axes.y.label_font, s);
    p.vertical = true;
    p.ha = HAlign::Center;
    p.color = axes.y.label_color;
    p.origin = {right - p.block.height, (ax.y0 + ax.y1) / 2 + p.block.width / 2};
    L.decorations.push_back(std::move(p));
  }
  if (!axes.title.empty()) {
    L.decorations.push_back(place(cr, axes.title, axes.title_font, s, axes.title_color,
                                  (ax.x0 + ax.x1) / 2, ax.y0 - kTitlePad * s, HAlign::Center,
                                  VAlign::Baseline));
  }
}

void place_texts(cairo_t* cr, const Figure& fig, Layout& L) {
  L.texts.clear();
  const double s = L.scale;
  for (const Artist& a : fig.axes.artists()) {
    const Text* t = std::get_if<Text>(&a);
    if (!t) continue;
    PlacedArtistText pt{t, {}, {}, false};
    Pt anchor = t->coords == Coords::Data ? L.map.at(t->x, t->y)
                                          : Pt{L.map.ax.x0 + t->x * L.map.ax.width(),
                                               L.map.ax.y1 - t->y * L.map.ax.height()};
    pt.shown = finite(anchor.x) && finite(anchor.y) && !t->text.empty() &&
               (!t->only_inside || L.map.ax.contains(anchor.x, anchor.y, 0.5));
    if (pt.shown) {
      anchor.x += t->offset_x * s;
      anchor.y -= t->offset_y * s;
      pt.shown = finite(anchor.x) && finite(anchor.y);
    }
    if (pt.shown) {
      pt.placed = place(cr, t->text, t->font, s, effective(t->color, t->alpha), anchor.x, anchor.y,
                        t->ha, t->va);
      pt.box = pt.placed.box();
      if (t->box) pt.box = pt.box.padded(t->box->pad * pt.placed.block.size_px);
    }
    L.texts.push_back(std::move(pt));
  }
}

// Data points and segments (pixels) that a legend should not cover.
struct Obstacles {
  std::vector<std::vector<Pt>> lines;
  std::vector<Pt> points;
  std::vector<Rect> boxes;
};

Obstacles obstacles(const Figure& fig, const Mapping& m) {
  Obstacles o;
  for (const Artist& a : fig.axes.artists()) {
    if (const Line* l = std::get_if<Line>(&a)) {
      std::vector<Pt> pts;
      for (size_t i = 0; i < std::min(l->x.size(), l->y.size()); ++i)
        pts.push_back(m.at(l->x[i], l->y[i]));
      o.lines.push_back(std::move(pts));
    } else if (const VLine* v = std::get_if<VLine>(&a)) {
      o.lines.push_back({{m.px(v->x), m.ax.y1}, {m.px(v->x), m.ax.y0}});
    } else if (const Scatter* sc = std::get_if<Scatter>(&a)) {
      for (size_t i = 0; i < std::min(sc->x.size(), sc->y.size()); ++i) {
        o.points.push_back(m.at(sc->x[i], sc->y[i]));
      }
    } else if (const Bars* b = std::get_if<Bars>(&a)) {
      for (size_t i = 0; i < std::min(b->x.size(), b->heights.size()); ++i) {
        const Pt p0 = m.at(b->x[i] - b->width / 2, b->bottom);
        const Pt p1 = m.at(b->x[i] + b->width / 2, b->bottom + b->heights[i]);
        o.boxes.push_back({std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::max(p0.x, p1.x),
                           std::max(p0.y, p1.y)});
      }
    }
  }
  return o;
}

int badness(const Rect& box, const Obstacles& o) {
  auto strictly_inside = [&](const Pt& p) {
    return p.x > box.x0 && p.x < box.x1 && p.y > box.y0 && p.y < box.y1;
  };
  int bad = 0;
  for (const auto& line : o.lines) {
    for (const Pt& p : line) bad += strictly_inside(p);
    for (size_t i = 1; i < line.size(); ++i) {
      Pt a = line[i - 1], b = line[i];
      if (!finite(a.x) || !finite(a.y) || !finite(b.x) || !finite(b.y)) continue;
      bad += clip_segment(a, b, box);
    }
  }
  for (const Pt& p : o.points) bad += strictly_inside(p);
  for (const Rect& r : o.boxes) {
    bad += r.x0 < box.x1 && box.x0 < r.x1 && r.y0 < box.y1 && box.y0 < r.y1;
  }
  return bad;
}

Rect anchored(LegendLoc loc, double w, double h, const Rect& parent) {
  double x = parent.x0, y = parent.y0;
  const double cx = (parent.x0 + parent.x1 - w) / 2, cy = (parent.y0 + parent.y1 - h) / 2;
  const double right = parent.x1 - w, bottom = parent.y1 - h;
  switch (loc) {
    case LegendLoc::Best:
    case LegendLoc::UpperRight: x = right; break;
    case LegendLoc::UpperLeft: break;
    case LegendLoc::LowerLeft: y = bottom; break;
    case LegendLoc::LowerRight:
      x = right;
      y = bottom;
      break;
    case LegendLoc::Right:
    case LegendLoc::CenterRight:
      x = right;
      y = cy;
      break;
    case LegendLoc::CenterLeft: y = cy; break;
    case LegendLoc::LowerCenter:
      x = cx;
      y = bottom;
      break;
    case LegendLoc::UpperCenter: x = cx; break;
    case LegendLoc::Center:
      x = cx;
      y = cy;
      break;
  }
  return {x, y, x + w, y + h};
}

void place_legend(cairo_t* cr, const Figure& fig, Layout& L) {
  L.legend.reset();
  if (!fig.axes.legend) return;
  const Legend& lg = *fig.axes.legend;
  LegendLayout ll;
  ll.fs = std::max(0.0, lg.font.size) * L.scale;
  for (const Artist& a : fig.axes.artists()) {
    if (has_label(a)) ll.entries.push_back({&a, measure_text(cr, label_of(a), lg.font, L.scale)});
  }
  if (ll.entries.empty()) return;
  const double fs = ll.fs;
  const double handle_w = 2.0 * fs, handle_h = 0.7 * fs, pad = 0.4 * fs;
  double text_w = 0, y = pad;
  for (size_t i = 0; i < ll.entries.size(); ++i) {
    const TextBlock& tb = ll.entries[i].text;
    if (i > 0) y += 0.5 * fs;
    const double ascent = std::max(tb.first_ascent, handle_h);
    ll.baselines.push_back(y + ascent);
    y += ascent + (tb.height - tb.first_ascent);
    text_w = std::max(text_w, tb.width);
  }
  const double w = pad + handle_w + 0.8 * fs + text_w + pad;
  const double h = y + pad;
  const Rect parent = L.map.ax.padded(-0.5 * fs);
  if (lg.loc == LegendLoc::Best) {
    const Obstacles o = obstacles(fig, L.map);
    int best = std::numeric_limits<int>::max();
    for (int code = 1; code <= 10; ++code) {
      const Rect r = anchored(static_cast<LegendLoc>(code), w, h, parent);
      const int b = badness(r, o);
      if (b < best) {
        best = b;
        ll.box = r;
      }
      if (b == 0) break;
    }
  } else {
    ll.box = anchored(lg.loc, w, h, parent);
  }
  ll.handle_x = ll.box.x0 + pad;
  ll.text_x = ll.handle_x + handle_w + 0.8 * fs;
  for (double& b : ll.baselines) b += ll.box.y0;
  L.legend = std::move(ll);
}

Layout compute_layout(cairo_t* cr, const Figure& fig, double dpi) {
  Layout L;
  L.scale = dpi / 72.0;
  const double wpx = fig.width_in() * dpi, hpx = fig.height_in() * dpi;
  if (!(wpx >= 1 && hpx >= 1) || wpx > kMaxPixels || hpx > kMaxPixels) {
    throw ValueError("Image size of " +
                     std::to_string(static_cast<long long>(std::min(wpx, 1e12))) + "x" +
                     std::to_string(static_cast<long long>(std::min(hpx, 1e12))) +
                     " pixels is out of range: each side must be 1 to 32767 pixels");
  }
  L.width = static_cast<int>(wpx);
  L.height = static_cast<int>(hpx);
  DataLim xl, yl;
  data_limits(fig.axes, xl, yl);
  L.map.xv = make_view(fig.axes.x, xl);
  L.map.yv = make_view(fig.axes.y, yl);

  const Fractions f;
  auto rect_of = [&](double left, double top, double right, double bottom) {
    return Rect{std::round(left), std::round(top), std::round(right), std::round(bottom)};
  };
  L.map.ax = rect_of(f.left * L.width, (1 - f.top) * L.height, f.right * L.width,
                     (1 - f.bottom) * L.height);
  auto content_of = [&]() {
    Rect c = L.map.ax;
    for (const auto& d : L.decorations) c.add(d.box());
    for (const auto& t : L.texts) {
      if (t.shown) c.add(t.box);
    }
    if (L.legend) c.add(L.legend->box);
    return c;
  };
  decorate(cr, fig, L);
  place_texts(cr, fig, L);
  if (fig.tight_layout) {
    const double pad = kLayoutPad * L.scale;
    for (int pass = 0; pass < 2; ++pass) {
      const Rect c = content_of();
      const Rect& ax = L.map.ax;
      const double ml = std::max(ax.x0 - c.x0, 0.0) + pad;
      const double mr = std::max(c.x1 - ax.x1, 0.0) + pad;
      const double mt = std::max(ax.y0 - c.y0, 0.0) + pad;
      const double mb = std::max(c.y1 - ax.y1, 0.0) + pad;
      if (ml + mr >= L.width - 1 || mt + mb >= L.height - 1) break;  // does not fit: keep
      L.map.ax = rect_of(ml, mt, L.width - mr, L.height - mb);
      decorate(cr, fig, L);
      place_texts(cr, fig, L);
    }
  }
  place_legend(cr, fig, L);
  L.content = content_of();
  return L;
}

// ---------------------------------------------------------------------------
// Drawing

struct Painter {
  cairo_t* cr;
  const Figure& fig;
  const Layout& L;
  Rect clip;  // generous bounds for coordinates sent to Cairo

  double s() const { return L.scale; }

  void clip_to_axes() {
    cairo_save(cr);
    cairo_rectangle(cr, L.map.ax.x0, L.map.ax.y0, L.map.ax.width(), L.map.ax.height());
    cairo_clip(cr);
  }
  void unclip() { cairo_restore(cr); }

  void polyline(const std::vector<Pt>& pts) {
    bool pen = false;
    Pt last{};
    for (size_t i = 1; i < pts.size(); ++i) {
      Pt a = pts[i - 1], b = pts[i];
      if (!finite(a.x) || !finite(a.y) || !finite(b.x) || !finite(b.y)) {
        pen = false;
        continue;
      }
      const Pt b0 = b;
      if (!clip_segment(a, b, clip)) {
        pen = false;
        continue;
      }
      if (!pen || a.x != last.x || a.y != last.y) cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      pen = b.x == b0.x && b.y == b0.y;
      last = b;
    }
    // A single finite point draws no line.
  }

  void draw(const Line& l) {
    const size_t n = std::min(l.x.size(), l.y.size());
    std::vector<Pt> pts(n);
    for (size_t i = 0; i < n; ++i) {
      pts[i] = finite(l.x[i]) && finite(l.y[i]) ? L.map.at(l.x[i], l.y[i]) : Pt{NAN, NAN};
    }
    clip_to_axes();
    const Color c = effective(l.color, l.alpha);
    if (set_stroke(cr, l.width, l.style, s(), true) && c.a > 0) {
      polyline(pts);
      set_source(cr, c);
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
    const MarkerStyle ms = line_marker(l);
    for (const Pt& p : pts) {
      if (finite(p.x) && finite(p.y) && clip.contains(p.x, p.y)) draw_marker(cr, ms, p.x, p.y);
    }
    unclip();
  }

  MarkerStyle line_marker(const Line& l) const {
    MarkerStyle ms;
    ms.marker = l.marker;
    ms.size_px = l.marker_size * s();
    ms.face = effective(l.marker_face.value_or(l.color), l.alpha);
    ms.edge = effective(l.marker_edge.value_or(l.color), l.alpha);
    ms.edge_width_px = l.marker_edge_width * s();
    return ms;
  }

  MarkerStyle scatter_marker(const Scatter& sc) const {
    MarkerStyle ms;
    ms.marker = sc.marker;
    ms.size_px = sc.size > 0 ? std::sqrt(sc.size) * s() : 0;
    if (sc.face) ms.face = effective(*sc.face, sc.alpha);
    if (sc.edge) {
      ms.edge = effective(*sc.edge, sc.alpha);
    } else if (sc.face) {
      ms.edge = ms.face;
    }
    ms.edge_width_px = sc.edge_width * s();
    return ms;
  }

  void draw(const Scatter& sc) {
    clip_to_axes();
    const MarkerStyle ms = scatter_marker(sc);
    for (size_t i = 0; i < std::min(sc.x.size(), sc.y.size()); ++i) {
      if (!finite(sc.x[i]) || !finite(sc.y[i])) continue;
      const Pt p = L.map.at(sc.x[i], sc.y[i]);
      if (clip.contains(p.x, p.y)) draw_marker(cr, ms, p.x, p.y);
    }
    unclip();
  }

  void draw(const Bars& b) {
    const Color face = effective(b.color, b.alpha);
    clip_to_axes();
    for (size_t i = 0; i < std::min(b.x.size(), b.heights.size()); ++i) {
      if (!finite(b.x[i]) || !finite(b.heights[i]) || !finite(b.width)) continue;
      const Pt p0 = L.map.at(b.x[i] - b.width / 2, b.bottom);
      const Pt p1 = L.map.at(b.x[i] + b.width / 2, b.bottom + b.heights[i]);
      Rect r{std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::max(p0.x, p1.x),
             std::max(p0.y, p1.y)};
      if (!finite(r.x0) || !finite(r.y0) || !finite(r.x1) || !finite(r.y1)) continue;
      r = {std::clamp(r.x0, clip.x0, clip.x1), std::clamp(r.y0, clip.y0, clip.y1),
           std::clamp(r.x1, clip.x0, clip.x1), std::clamp(r.y1, clip.y0, clip.y1)};
      r = {std::round(r.x0), std::round(r.y0), std::round(r.x1), std::round(r.y1)};
      cairo_rectangle(cr, r.x0, r.y0, r.width(), r.height());
      if (face.a > 0) {
        set_source(cr, face);
        cairo_fill_preserve(cr);
      }
      if (b.edge && set_stroke(cr, b.edge_width, LineStyle::Solid, s(), false)) {
        set_source(cr, effective(*b.edge, b.alpha));
        cairo_stroke(cr);
      }
      cairo_new_path(cr);
    }
    unclip();
  }

  void draw(const Fill& f) {
    const Color c = effective(f.color, f.alpha);
    if (c.a <= 0) return;
    clip_to_axes();
    const size_t n = std::min(f.x.size(), f.y.size());
    size_t i = 0;
    while (i < n) {
      while (i < n && !(finite(f.x[i]) && finite(f.y[i]))) ++i;
      std::vector<Pt> poly;
      while (i < n && finite(f.x[i]) && finite(f.y[i])) {
        poly.push_back(L.map.at(f.x[i], f.y[i]));
        ++i;
      }
      if (poly.empty()) continue;
      const double base = L.map.py(f.baseline);
      const Pt first = poly.front(), last = poly.back();
      poly.push_back({last.x, base});
      poly.push_back({first.x, base});
      bool ok = true;
      for (const Pt& p : poly) ok = ok && finite(p.x) && finite(p.y);
      if (!ok) continue;
      const auto clipped = clip_polygon(poly, clip);
      if (clipped.size() < 3) continue;
      cairo_move_to(cr, clipped[0].x, clipped[0].y);
      for (size_t k = 1; k < clipped.size(); ++k) cairo_line_to(cr, clipped[k].x, clipped[k].y);
      cairo_close_path(cr);
      set_source(cr, c);
      cairo_fill(cr);
    }
    unclip();
  }

  void draw(const VLine& v) {
    const Color c = effective(v.color, v.alpha);
    if (!finite(v.x) || c.a <= 0) return;
    double x = L.map.px(v.x);
    if (!finite(x) || x < clip.x0 || x > clip.x1) return;
    clip_to_axes();
    if (set_stroke(cr, v.width, v.style, s(), true)) {
      x = snap(x, v.width * s());
      cairo_move_to(cr, x, L.map.ax.y1);
      cairo_line_to(cr, x, L.map.ax.y0);
      set_source(cr, c);
      cairo_stroke(cr);
    }
    unclip();
  }

  void draw_text(const PlacedArtistText& t) {
    if (!t.shown) return;
    if (t.text->box) {
      const TextBox& b = *t.text->box;
      const double pad = b.pad * t.placed.block.size_px;
      rounded_rect(cr, t.box, b.rounded ? pad : 0);
      const Color face = effective(b.face, b.alpha);
      if (face.a > 0) {
        set_source(cr, face);
        cairo_fill_preserve(cr);
      }
      if (b.edge && set_stroke(cr, b.edge_width, LineStyle::Solid, s(), false)) {
        set_source(cr, effective(*b.edge, b.alpha));
        cairo_stroke(cr);
      }
      cairo_new_path(cr);
    }
    t.placed.draw(cr);
  }

  void hline(double y, double x0, double x1, double width_px) {
    y = snap(y, width_px);
    cairo_move_to(cr, x0, y);
    cairo_line_to(cr, x1, y);
  }
  void vline(double x, double y0, double y1, double width_px) {
    x = snap(x, width_px);
    cairo_move_to(cr, x, y0);
    cairo_line_to(cr, x, y1);
  }

  void draw_grid() {
    const Grid& g = fig.axes.grid;
    const Color c = effective(g.color, g.alpha);
    if (!g.visible || c.a <= 0 || !set_stroke(cr, g.width, g.style, s(), true)) return;
    clip_to_axes();
    const Rect& ax = L.map.ax;
    const double w = g.width * s();
    for (double t : L.xt.major) vline(L.map.px(t), ax.y0, ax.y1, w);
    for (double t : L.yt.major) hline(L.map.py(t), ax.x0, ax.x1, w);
    set_source(cr, c);
    cairo_stroke(cr);
    unclip();
  }

  void draw_ticks() {
    const Rect& ax = L.map.ax;
    auto marks = [&](const std::vector<double>& where, bool is_x, double len, double width,
                     const Color& c) {
      if (where.empty() || c.a <= 0 || !set_stroke(cr, width, LineStyle::Solid, s(), false)) return;
      const double w = width * s();
      for (double t : where) {
        if (is_x) {
          vline(L.map.px(t), ax.y1, ax.y1 + len * s(), w);
        } else {
          hline(L.map.py(t), ax.x0 - len * s(), ax.x0, w);
        }
      }
      set_source(cr, c);
      cairo_stroke(cr);
    };
    marks(L.xt.major, true, kMajorTickLen, kMajorTickWidth, fig.axes.x.tick_color);
    marks(L.xt.minor, true, kMinorTickLen, kMinorTickWidth, fig.axes.x.tick_color);
    marks(L.yt.major, false, kMajorTickLen, kMajorTickWidth, fig.axes.y.tick_color);
    marks(L.yt.minor, false, kMinorTickLen, kMinorTickWidth, fig.axes.y.tick_color);
    for (const auto& d : L.decorations) d.draw(cr);
  }

  void draw_spines() {
    const Spines& sp = fig.axes.spines;
    const Color c = effective(sp.color, sp.alpha);
    if (c.a <= 0 || !set_stroke(cr, sp.width, LineStyle::Solid, s(), true)) return;
    const Rect& ax = L.map.ax;
    const double w = sp.width * s();
    // Each border line is stroked on its own, as separate lines overlap at
    // the corners.
    auto one = [&](bool on, auto path) {
      if (!on) return;
      path();
      set_source(cr, c);
      cairo_stroke(cr);
    };
    one(sp.left, [&] { vline(ax.x0, ax.y1, ax.y0, w); });
    one(sp.right, [&] { vline(ax.x1, ax.y1, ax.y0, w); });
    one(sp.bottom, [&] { hline(ax.y1, ax.x0, ax.x1, w); });
    one(sp.top, [&] { hline(ax.y0, ax.x0, ax.x1, w); });
  }

  void draw_legend() {
    if (!L.legend) return;
    const Legend& lg = *fig.axes.legend;
    const LegendLayout& ll = *L.legend;
    const double fs = ll.fs;
    if (lg.frame) {
      rounded_rect(cr, ll.box, lg.rounded ? 0.2 * fs : 0);
      const Color face = with_alpha(lg.face.value_or(fig.axes.background), lg.frame_alpha);
      if (face.a > 0) {
        set_source(cr, face);
        cairo_fill_preserve(cr);
      }
      if (set_stroke(cr, 1.0, LineStyle::Solid, s(), false)) {
        set_source(cr, with_alpha(lg.edge, lg.frame_alpha));
        cairo_stroke(cr);
      }
      cairo_new_path(cr);
    }
    const double hw = 2.0 * fs, hh = 0.7 * fs;
    for (size_t i = 0; i < ll.entries.size(); ++i) {
      const double base = ll.baselines[i];
      const double x0 = ll.handle_x;
      std::visit(
          [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Line> || std::is_same_v<T, VLine>) {
              const double y = base - hh / 2;
              const Color c = effective(a.color, a.alpha);
              if (set_stroke(cr, a.width, a.style, s(), true) && c.a > 0) {
                cairo_move_to(cr, x0, y);
                cairo_line_to(cr, x0 + hw, y);
                set_source(cr, c);
                cairo_stroke(cr);
              }
              if constexpr (std::is_same_v<T, Line>) {
                draw_marker(cr, line_marker(a), x0 + hw / 2, y);
              }
            } else if constexpr (std::is_same_v<T, Scatter>) {
              draw_marker(cr, scatter_marker(a), x0 + hw / 2, base - 0.375 * hh);
            } else if constexpr (std::is_same_v<T, Bars> || std::is_same_v<T, Fill>) {
              cairo_rectangle(cr, x0, base - hh, hw, hh);
              set_source(cr, effective(a.color, a.alpha));
              cairo_fill(cr);
            }
          },
          *ll.entries[i].artist);
      PlacedText pt;
      pt.block = ll.entries[i].text;
      pt.origin = {ll.text_x, base - pt.block.first_ascent};
      pt.color = lg.text_color;
      pt.draw(cr);
    }
  }

  void run(double tx, double ty) {
    const Rect& ax = L.map.ax;
    cairo_set_source_rgb(cr, fig.background.r, fig.background.g, fig.background.b);
    cairo_paint(cr);
    cairo_translate(cr, tx, ty);
    clip = ax.padded(std::max(ax.width(), ax.height()) * 0.1 + 64);

    const Color& bg = fig.axes.background;
    if (bg.a > 0) {
      cairo_rectangle(cr, ax.x0, ax.y0, ax.width(), ax.height());
      set_source(cr, bg);
      cairo_fill(cr);
    }

    struct Item {
      double z;
      std::function<void()> draw;
    };
    std::vector<Item> items;
    size_t text_i = 0;
    for (const Artist& a : fig.axes.artists()) {
      std::visit(
          [&](const auto& art) {
            using T = std::decay_t<decltype(art)>;
            if constexpr (std::is_same_v<T, Text>) {
              const PlacedArtistText* pt = &L.texts[text_i++];
              items.push_back({art.zorder, [this, pt] { draw_text(*pt); }});
            } else {
              items.push_back({art.zorder, [this, &art] { draw(art); }});
            }
          },
          a);
    }
    items.push_back({kZSpine, [this] { draw_spines(); }});
    items.push_back({fig.axes.grid.zorder, [this] { draw_grid(); }});
    items.push_back({kZGrid, [this] { draw_ticks(); }});
    items.push_back({kZLegend, [this] { draw_legend(); }});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.z < b.z; });
    for (const Item& it : items) {
      it.draw();
      if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        throw RuntimeError(std::string("Figure drawing failed: ") +
                           cairo_status_to_string(cairo_status(cr)));
      }
    }
  }
};

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

const cairo_user_data_key_t kPixelsKey{};

// A surface whose pixels come from the image memory (core/image_memory.h):
// one figure after another, the buffer of the last is used again, without
// page faults. The figure paints its background over every pixel first.
SurfacePtr new_surface(int w, int h) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w);
  if (stride <= 0 || h <= 0) throw RuntimeError("Cannot create a figure surface: invalid size");
  auto pixels = std::make_unique<cv::Mat>(h, stride, CV_8UC1);
  SurfacePtr s(cairo_image_surface_create_for_data(pixels->data, CAIRO_FORMAT_RGB24, w, h, stride),
               cairo_surface_destroy);
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError(std::string("Cannot create a figure surface: ") +
                       cairo_status_to_string(cairo_surface_status(s.get())));
  }
  // The surface owns its pixels from here on.
  if (cairo_surface_set_user_data(s.get(), &kPixelsKey, pixels.get(), [](void* p) {
        delete static_cast<cv::Mat*>(p);
      }) != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError("Cannot create a figure surface: no memory");
  }
  pixels.release();
  return s;
}

SurfacePtr draw_figure(const Figure& fig, const RenderOptions& options) {
  const double dpi = options.dpi.value_or(fig.dpi());
  if (!(finite(dpi) && dpi > 0)) throw ValueError("dpi must be positive finite");
  SurfacePtr scratch = new_surface(1, 1);
  ContextPtr measure(cairo_create(scratch.get()), cairo_destroy);
  const Layout L = compute_layout(measure.get(), fig, dpi);

  double x0 = 0, y0 = 0, w = L.width, h = L.height;
  if (options.tight_bbox) {
    const double pad = std::max(0.0, options.pad_inches) * dpi;
    x0 = std::floor(L.content.x0 - pad);
    y0 = std::floor(L.content.y0 - pad);
    w = std::ceil(L.content.x1 + pad) - x0;
    h = std::ceil(L.content.y1 + pad) - y0;
    if (!(w >= 1 && h >= 1 && w <= kMaxPixels && h <= kMaxPixels)) {
      throw ValueError("The tight picture of " + std::to_string(static_cast<long long>(w)) + "x" +
                       std::to_string(static_cast<long long>(h)) +
                       " pixels is out of range: each side must be 1 to 32767 pixels");
    }
  }
  SurfacePtr surface = new_surface(static_cast<int>(w), static_cast<int>(h));
  ContextPtr cr(cairo_create(surface.get()), cairo_destroy);
  Painter{cr.get(), fig, L, {}}.run(-x0, -y0);
  cairo_surface_flush(surface.get());
  return surface;
}

}  // namespace

Image render(const Figure& fig, const RenderOptions& options) {
  SurfacePtr surface = draw_figure(fig, options);
  const int w = cairo_image_surface_get_width(surface.get());
  const int h = cairo_image_surface_get_height(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  Image out = Image::zeros(h, w, DType::UInt8, 3);
  for (int r = 0; r < h; ++r) {
    const auto* src = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(r) * stride);
    uint8_t* dst = out.mutable_row<uint8_t>(r);
    for (int c = 0; c < w; ++c) {
      const uint32_t px = src[c];
      dst[3 * c] = static_cast<uint8_t>(px >> 16);
      dst[3 * c + 1] = static_cast<uint8_t>(px >> 8);
      dst[3 * c + 2] = static_cast<uint8_t>(px);
    }
  }
  return out.with_rgb_order();
}

void save_png(const Figure& fig, const std::string& path, const RenderOptions& options) {
  SurfacePtr surface = draw_figure(fig, options);
  write_png(surface.get(), path, options.dpi.value_or(fig.dpi()));
}

std::string png_bytes(const Figure& fig, const RenderOptions& options) {
  SurfacePtr surface = draw_figure(fig, options);
  return figure_png(surface.get(), options.dpi.value_or(fig.dpi()));
}

}  // namespace vx::plot

#pragma once
// The stages a figure is rendered in, for the files that make them up:
// axis views and ticks (render_axes.cpp), text measuring and drawing
// (render_text.cpp), clipping, strokes and markers (render_shapes.cpp), the
// layout of everything around and in the plot area (render_layout.cpp),
// painting the layout (render_paint.cpp), and the surface and its pixels
// (render.cpp). Everything is computed in pixels of the target resolution
// (points times dpi / 72); text is measured with unhinted outlines, so a
// layout scales with the resolution.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "plot/figure.h"

namespace vx::plot::render_detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr int kMaxPixels = 32767;  // Cairo's limit per side
inline constexpr double kMajorTickLen = 3.5, kMajorTickWidth = 0.8;
inline constexpr double kMinorTickLen = 2.0, kMinorTickWidth = 0.6;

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

inline bool finite(double v) { return std::isfinite(v); }

inline Color effective(Color c, const std::optional<double>& alpha) {
  if (alpha) c.a = *alpha;
  return c;
}

inline void set_source(cairo_t* cr, const Color& c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Pixel centre (odd widths) or edge (even widths) nearest to v, for crisp
// horizontal and vertical lines.
inline double snap(double v, double width_px) {
  const long w = std::lround(width_px);
  return (w % 2 == 1) ? std::floor(v) + 0.5 : std::round(v);
}

// ---------------------------------------------------------------------------
// Axis views and ticks (render_axes.cpp)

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

// A tick label: text, optionally followed by a superscript.
struct Label {
  std::string text, sup;
};

struct TickSet {
  std::vector<double> major, minor;  // visible ticks only
  std::vector<Label> labels;         // one per visible major tick
  std::string offset;
};

AxisView make_view(const Axis& axis, const DataLim& lim);
TickSet make_ticks(const Axis& axis, const AxisView& v, double length_pt, bool is_x);

// ---------------------------------------------------------------------------
// Text (render_text.cpp)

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

TextBlock measure_text(cairo_t* cr, const std::string& text, const Font& font, double scale,
                       const std::string& sup = "");
// Top-left corner of a block anchored at (x, y).
Pt block_origin(const TextBlock& b, double x, double y, HAlign ha, VAlign va);
void draw_block(cairo_t* cr, const TextBlock& b, Pt origin, HAlign ha, const Color& c);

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
  void draw(cairo_t* cr) const;
};

// ---------------------------------------------------------------------------
// Clipping, strokes and markers (render_shapes.cpp)

// Liang-Barsky: clips the segment a-b to r; false when nothing is left.
inline bool clip_segment(Pt& a, Pt& b, const Rect& r) {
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
std::vector<Pt> clip_polygon(const std::vector<Pt>& poly, const Rect& r);
void rounded_rect(cairo_t* cr, const Rect& r, double radius);
// Stroke settings of a line of `width_pt` points in `style`.
bool set_stroke(cairo_t* cr, double width_pt, LineStyle style, double scale, bool square_caps);

struct MarkerStyle {
  Marker marker = Marker::None;
  double size_px = 0;
  std::optional<Color> face, edge;
  double edge_width_px = 0;
};

void draw_marker(cairo_t* cr, const MarkerStyle& s, double cx, double cy);

// ---------------------------------------------------------------------------
// Layout (render_layout.cpp)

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

// The layout of a figure at `dpi`, measured with `cr`.
Layout compute_layout(cairo_t* cr, const Figure& fig, double dpi);

// ---------------------------------------------------------------------------
// Painting (render_paint.cpp)

// Paints the figure's background over the whole surface, then everything of
// the layout in z-order, shifted by (tx, ty). RuntimeError when Cairo fails.
void paint_figure(cairo_t* cr, const Figure& fig, const Layout& layout, double tx, double ty);

}  // namespace vx::plot::render_detail

// Clipping to the plot area, stroke settings, rounded boxes and markers.
#include <algorithm>
#include <numbers>
#include <vector>

#include "plot/render_stages.h"

namespace vx::plot::render_detail {

// Makes one pass per side of r, each reading the polygon the pass before left in out. An empty
// poly, or one wholly beyond a side, comes back empty.
std::vector<Pt> clip_polygon(const std::vector<Pt>& poly, const Rect& r) {
  std::vector<Pt> out = poly;
  auto pass = [&](auto inside, auto cross) {
    std::vector<Pt> in = std::move(out);
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      const Pt& cur = in[i];
      // For i = 0 this wraps to the last vertex, so the closing edge is clipped too and callers
      // need not repeat the first point.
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
    // Runs just for edges whose ends lie on opposite sides of the line, so b.x - a.x isn't zero.
    // With x = 0, the edge (-1, 0) to (3, 4) gives (0, 1).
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
  // A larger radius would make the corner arcs overlap; a 10 by 4 box asked for 3 gets 2.
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, r.x0, r.y0, r.width(), r.height());
    return;
  }
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  // cairo_arc first draws a line from the current point to the start of the arc, so the four
  // corners, taken clockwise on screen, yield the straight sides as well.
  cairo_arc(cr, r.x1 - radius, r.y0 + radius, radius, -pi / 2, 0);
  cairo_arc(cr, r.x1 - radius, r.y1 - radius, radius, 0, pi / 2);
  cairo_arc(cr, r.x0 + radius, r.y1 - radius, radius, pi / 2, pi);
  cairo_arc(cr, r.x0 + radius, r.y0 + radius, radius, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

bool set_stroke(cairo_t* cr, double width_pt, LineStyle style, double scale, bool square_caps) {
  // False means there is nothing to stroke, and cr is left untouched. The negated comparison also
  // catches a NaN width.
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
  // Patterns are in line widths: 2 points at scale 1.5 make a 3 pixel line, dashed 11.1 on and 4.8
  // off.
  for (double& d : dash) d *= width_pt * scale;
  cairo_set_dash(cr, dash.data(), static_cast<int>(dash.size()), 0);
  // Square caps would stretch each dash into the gaps, so they are kept for solid lines.
  cairo_set_line_cap(cr, dash.empty() && square_caps ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
  return true;
}

namespace {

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
      // Half the diagonal of a square of side size_px: the Square marker turned by 45 degrees.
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

}  // namespace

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
    // The fill preserved the path; left in place, it would join the next shape drawn.
    cairo_new_path(cr);
  }
}

}  // namespace vx::plot::render_detail

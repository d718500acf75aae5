// Painting a laid-out figure: the artists, grid, ticks, spines, legend and
// texts in z-order.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "plot/render_stages.h"

namespace vx::plot::render_detail {

namespace {

// Paints a finished layout onto a Cairo context. run() fills the background, shifts the origin,
// and queues one drawing step per artist plus the spines, grid, ticks and legend; it sorts these
// by z-order and executes them. The draw() overloads map data through the layout and clip to the
// plot area, while ticks, texts and legend may lie outside it. The context's path is shared by all
// steps, so each one must leave it empty. Figure and layout are only read, and the layout must
// belong to this figure.
struct Painter {
  cairo_t* cr;
  const Figure& fig;
  const Layout& L;
  Rect clip;  // generous bounds for coordinates sent to Cairo

  double s() const { return L.scale; }

  // Fills the current path with `face` and strokes it with `edge` (a solid
  // line `edge_width` points wide, its alpha replaced by `alpha`), then
  // clears it. Bars and text boxes.
  void fill_and_outline(const Color& face, const std::optional<Color>& edge, double edge_width,
                        const std::optional<double>& alpha) {
    if (face.a > 0) {
      set_source(cr, face);
      cairo_fill_preserve(cr);
    }
    if (edge && set_stroke(cr, edge_width, LineStyle::Solid, s(), false)) {
      set_source(cr, effective(*edge, alpha));
      cairo_stroke(cr);
    }
    // A stroke empties the path by itself; this covers the case without an edge, where the fill
    // has kept it.
    cairo_new_path(cr);
  }

  // Must be paired with unclip(). The restore also brings back the colour and line settings from
  // before, so methods that return early do so before this call.
  void clip_to_axes() {
    cairo_save(cr);
    cairo_rectangle(cr, L.map.ax.x0, L.map.ax.y0, L.map.ax.width(), L.map.ax.height());
    cairo_clip(cr);
  }
  void unclip() { cairo_restore(cr); }

  // Only adds to the path; the caller strokes it. Segments with a non-finite end or outside `clip`
  // are left out, and the line starts afresh after them.
  void polyline(const std::vector<Pt>& pts) {
    // True while the path ends at the true end of the previous segment, so the next one can go on
    // from there.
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
      // Going on without a move keeps the segments in one subpath, so that corners are joined and
      // a dash pattern runs on across points.
      if (!pen || a.x != last.x || a.y != last.y) cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      // False when clipping has moved the end: the line leaves the bounds here and comes back
      // somewhere else.
      pen = b.x == b0.x && b.y == b0.y;
      last = b;
    }
    // A single finite point draws no line.
  }

  void draw(const Line& l) {
    const size_t n = std::min(l.x.size(), l.y.size());
    std::vector<Pt> pts(n);
    for (size_t i = 0; i < n; ++i) {
      // Bad points stay in the list as NaN. Dropping them would join their neighbours: y values 1,
      // NaN, 3 must leave a gap.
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
      // `clip` is wider than the plot area, so a marker centred just outside still shows the part
      // that reaches in.
      if (finite(p.x) && finite(p.y) && clip.contains(p.x, p.y)) draw_marker(cr, ms, p.x, p.y);
    }
    unclip();
  }

  // Marker colours fall back to the line's colour. The legend uses this too, so its sample looks
  // like the plot.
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
    // The size is an area in square points: 36 gives a marker 6 points across, or 12 pixels at 144
    // dpi.
    ms.size_px = sc.size > 0 ? std::sqrt(sc.size) * s() : 0;
    if (sc.face) ms.face = effective(*sc.face, sc.alpha);
    if (sc.edge) {
      ms.edge = effective(*sc.edge, sc.alpha);
    } else if (sc.face) {
      // Without an edge colour the edge takes the face colour, alpha already applied.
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
      // The base has not been checked, and the mapping can give a non-finite value for finite
      // data, so the corners are tested again.
      if (!finite(r.x0) || !finite(r.y0) || !finite(r.x1) || !finite(r.y1)) continue;
      r = {std::clamp(r.x0, clip.x0, clip.x1), std::clamp(r.y0, clip.y0, clip.y1),
           std::clamp(r.x1, clip.x0, clip.x1), std::clamp(r.y1, clip.y0, clip.y1)};
      // Each edge is rounded, not the width, so that two bars sharing an edge at 10.4 both put it
      // at 10, with no gap or overlap.
      r = {std::round(r.x0), std::round(r.y0), std::round(r.x1), std::round(r.y1)};
      cairo_rectangle(cr, r.x0, r.y0, r.width(), r.height());
      fill_and_outline(face, b.edge, b.edge_width, b.alpha);
    }
    unclip();
  }

  // Splits the data at non-finite points and fills each run as a polygon of its own, closed along
  // the baseline. Every turn of the outer loop moves `i` forward, so it ends.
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
      // Happens when the list ends with non-finite points; `i` is then at `n`.
      if (poly.empty()) continue;
      const double base = L.map.py(f.baseline);
      const Pt first = poly.front(), last = poly.back();
      // Last x before first x: the outline goes back along the baseline. The other order would
      // make the sides cross.
      poly.push_back({last.x, base});
      poly.push_back({first.x, base});
      bool ok = true;
      for (const Pt& p : poly) ok = ok && finite(p.x) && finite(p.y);
      // Drops this run only; the ones after it are still painted.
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
    // Returns before clip_to_axes(), so that there is no saved state left to restore.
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
      // The same padding as in place_texts(), used here as the corner radius of a rounded box.
      const double pad = b.pad * t.placed.block.size_px;
      rounded_rect(cr, t.box, b.rounded ? pad : 0);
      fill_and_outline(effective(b.face, b.alpha), b.edge, b.edge_width, b.alpha);
    }
    t.placed.draw(cr);
  }

  // Adds to the path without stroking, as vline() does, so that callers can collect many lines for
  // one stroke.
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
    // One stroke for the whole grid: with a translucent colour the crossings do not get darker, as
    // they would line by line.
    cairo_stroke(cr);
    unclip();
  }

  void draw_ticks() {
    const Rect& ax = L.map.ax;
    // Marks point outwards, down from the bottom edge for x and left from the left edge for y.
    // That is why no clip is set here.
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
    // Tick labels, axis labels, offset texts and the title are painted in this step too and share
    // its z-order.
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
      // Without a face colour of its own the frame takes the background of the axes.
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
    // The same factors as in place_legend(), which reserved this room.
    const double hw = 2.0 * fs, hh = 0.7 * fs;
    for (size_t i = 0; i < ll.entries.size(); ++i) {
      const double base = ll.baselines[i];
      const double x0 = ll.handle_x;
      std::visit(
          [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Line> || std::is_same_v<T, VLine>) {
              // Half way up the handle: with a font of 10 pixels and a baseline at 100, the handle
              // is 7 high and the line lies at 96.5.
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
              // The patch stands on the baseline and fills the whole handle.
              cairo_rectangle(cr, x0, base - hh, hw, hh);
              set_source(cr, effective(a.color, a.alpha));
              cairo_fill(cr);
            }
          },
          *ll.entries[i].artist);
      PlacedText pt;
      pt.block = ll.entries[i].text;
      // The origin is the top of the block, so its first line lands on the entry's baseline, level
      // with the handle.
      pt.origin = {ll.text_x, base - pt.block.first_ascent};
      pt.color = lg.text_color;
      pt.draw(cr);
    }
  }

  void run(double tx, double ty) {
    const Rect& ax = L.map.ax;
    // Set without alpha, so that it replaces whatever a reused pixel buffer still holds. It comes
    // before the shift and covers the whole surface.
    cairo_set_source_rgb(cr, fig.background.r, fig.background.g, fig.background.b);
    cairo_paint(cr);
    cairo_translate(cr, tx, ty);
    // The plot area widened on each side by a tenth of its longer side plus 64 pixels: 114 for an
    // area of 500x370.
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
              // The nth Text artist belongs to the nth entry of L.texts. This holds because
              // place_texts() walks the artists in the same order and also adds hidden texts.
              const PlacedArtistText* pt = &L.texts[text_i++];
              items.push_back({art.zorder, [this, pt] { draw_text(*pt); }});
            } else {
              // Keeps a reference into the figure's artists, which stay in place until the steps
              // below have run.
              items.push_back({art.zorder, [this, &art] { draw(art); }});
            }
          },
          a);
    }
    items.push_back({kZSpine, [this] { draw_spines(); }});
    items.push_back({fig.axes.grid.zorder, [this] { draw_grid(); }});
    items.push_back({kZGrid, [this] { draw_ticks(); }});
    items.push_back({kZLegend, [this] { draw_legend(); }});
    // Stable, so steps with equal z keep the order in which they were queued: artists as they were
    // added, then spines, grid, ticks and legend.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.z < b.z; });
    for (const Item& it : items) {
      it.draw();
      // A Cairo context keeps its first error and ignores later drawing, so a failure would
      // otherwise end in an incomplete picture without notice.
      if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        throw RuntimeError(std::string("Figure drawing failed: ") +
                           cairo_status_to_string(cairo_status(cr)));
      }
    }
  }
};

}  // namespace

// The empty bounds are filled in by run() before anything is drawn with them.
void paint_figure(cairo_t* cr, const Figure& fig, const Layout& layout, double tx, double ty) {
  Painter{cr, fig, layout, {}}.run(tx, ty);
}

}  // namespace vx::plot::render_detail

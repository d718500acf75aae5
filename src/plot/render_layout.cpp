// The layout of a figure: data limits, the plot area (tight or fixed), tick
// labels, axis labels, title, placed texts and the legend box.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "plot/render_stages.h"

namespace vx::plot::render_detail {

namespace {

// Computes where each part of a figure goes, in pixels with y growing downwards. compute_layout()
// collects the data limits, turns them into axis views, sets the plot area, and then lets
// decorate() and place_texts() measure and place the text around and in it. With a tight layout
// the area is refitted to the measured overhang and both run again. The legend comes last, as its
// place depends on the final area. The steps share one Layout, whose map must hold the views and
// the area before anything is placed.
constexpr double kLayoutPad = 1.08 * 10.0;  // points, tight layout
constexpr double kTickPad = 3.5;
// Like the other paddings these are in points; the scale turns them into pixels, so 3.5 points are
// 7 pixels at 144 dpi.
constexpr double kLabelPad = 4.0, kTitlePad = 6.0, kOffsetTextPad = 3.0;

// The legend text of an artist ("" for texts).
const std::string& label_of(const Artist& a) {
  // Static, so that the returned reference stays valid after the call.
  static const std::string none;
  return std::visit(
      [](const auto& x) -> const std::string& {
        // Decided at compile time for each artist type, so a type without a `label` member still
        // compiles.
        if constexpr (requires { x.label; }) {
          return x.label;
        } else {
          return none;
        }
      },
      a);
}

// A label that starts with an underscore keeps its artist out of the legend.
bool has_label(const Artist& a) {
  const std::string& label = label_of(a);
  return !label.empty() && label[0] != '_';
}

// Widens both limits by what the artists cover. A point counts only when both its coordinates are
// finite, so a gap in y does not stretch the x axis. Lists of unequal length are read up to the
// shorter one. Texts do not count.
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
              // Bars are centred on x: one at 1 with width 0.8 covers 0.6 to 1.4.
              xl.add(art.x[i] - art.width / 2);
              xl.add(art.x[i] + art.width / 2);
              yl.add(art.bottom);
              yl.add(art.bottom + art.heights[i]);
              // Keeps make_view() from adding a margin beyond the base, so bars stand on the edge
              // of the plot area.
              yl.stickies.push_back(art.bottom);
            }
          } else if constexpr (std::is_same_v<T, Fill>) {
            const size_t n = std::min(art.x.size(), art.y.size());
            for (size_t i = 0; i < n; ++i) {
              if (finite(art.x[i]) && finite(art.y[i])) {
                xl.add(art.x[i]);
                yl.add(art.y[i]);
                // The baseline must be in view but is not sticky, so a margin may follow it.
                yl.add(art.baseline);
              }
            }
          } else if constexpr (std::is_same_v<T, VLine>) {
            // The line runs over the full height of the plot area, so it says nothing about y.
            xl.add(art.x);
          }
        },
        a);
  }
}

struct Fractions {
  // Shares of the figure's size, measured from its bottom left. At 640x480 they give a plot area
  // from x 80 to 576 and, after the flip of y and rounding, from y 58 to 427.
  double left = 0.125, right = 0.9, bottom = 0.11, top = 0.88;
};

// Where a text goes: its anchor point and how the text aligns to it.
struct TextAnchor {
  Pt at;
  HAlign ha = HAlign::Left;
  VAlign va = VAlign::Baseline;
};

PlacedText place(cairo_t* cr, const std::string& text, const Font& font, double scale,
                 const Color& color, const TextAnchor& anchor, const std::string& sup = "") {
  PlacedText p;
  p.block = measure_text(cr, text, font, scale, sup);
  p.origin = block_origin(p.block, anchor.at.x, anchor.at.y, anchor.ha, anchor.va);
  p.ha = anchor.ha;
  p.color = color;
  return p;
}

// Tick labels, axis labels, offset texts and title around the plot area.
void decorate(cairo_t* cr, const Figure& fig, Layout& L) {
  const Axes& axes = fig.axes;
  const double s = L.scale;
  const Rect& ax = L.map.ax;
  // The length goes in as points, since font sizes are in points. Ticks are chosen anew on every
  // call because their number depends on the size of the area.
  L.xt = make_ticks(axes.x, L.map.xv, ax.width() / s, true);
  L.yt = make_ticks(axes.y, L.map.yv, ax.height() / s, false);
  // compute_layout() may call this up to three times, and the old places are wrong once the area
  // has moved.
  L.decorations.clear();

  Rect xlabels, ylabels;
  const double xpad = (kMajorTickLen + kTickPad) * s;
  for (size_t i = 0; i < L.xt.major.size(); ++i) {
    const Label& lb = L.xt.labels[i];
    // An empty label would still add its box to the extent that positions the axis label.
    if (lb.text.empty() && lb.sup.empty()) continue;
    L.decorations.push_back(
        place(cr, lb.text, axes.x.tick_font, s, axes.x.tick_color,
              {{L.map.px(L.xt.major[i]), ax.y1 + xpad}, HAlign::Center, VAlign::Top}, lb.sup));
    xlabels.add(L.decorations.back().box());
  }
  for (size_t i = 0; i < L.yt.major.size(); ++i) {
    const Label& lb = L.yt.labels[i];
    if (lb.text.empty() && lb.sup.empty()) continue;
    L.decorations.push_back(place(
        cr, lb.text, axes.y.tick_font, s, axes.y.tick_color,
        {{ax.x0 - xpad, L.map.py(L.yt.major[i])}, HAlign::Right, VAlign::CenterBaseline}, lb.sup));
    ylabels.add(L.decorations.back().box());
  }
  // Lower edge of the tick labels, or of the tick marks when there are no labels. The offset text
  // and the axis label both start from here.
  const double below = xlabels.empty() ? ax.y1 + kMajorTickLen * s : xlabels.y1;
  if (!L.xt.offset.empty()) {
    L.decorations.push_back(
        place(cr, L.xt.offset, axes.x.tick_font, s, axes.x.tick_color,
              {{ax.x1, below + kOffsetTextPad * s}, HAlign::Right, VAlign::Top}));
  }
  if (!L.yt.offset.empty()) {
    L.decorations.push_back(
        place(cr, L.yt.offset, axes.y.tick_font, s, axes.y.tick_color,
              {{ax.x0, ax.y0 - kOffsetTextPad * s}, HAlign::Left, VAlign::Baseline}));
  }
  if (!axes.x.label.empty()) {
    L.decorations.push_back(
        place(cr, axes.x.label, axes.x.label_font, s, axes.x.label_color,
              {{(ax.x0 + ax.x1) / 2, below + kLabelPad * s}, HAlign::Center, VAlign::Top}));
  }
  if (!axes.y.label.empty()) {
    const double right = (ylabels.empty() ? ax.x0 - kMajorTickLen * s : ylabels.x0) - kLabelPad * s;
    PlacedText p;
    p.block = measure_text(cr, axes.y.label, axes.y.label_font, s);
    p.vertical = true;
    p.ha = HAlign::Center;
    p.color = axes.y.label_color;
    // Turned text is as wide as its block is high. With right 50, centre 200 and a block 100 wide
    // and 12 high, the origin is (38, 250): half the length below the centre.
    p.origin = {right - p.block.height, (ax.y0 + ax.y1) / 2 + p.block.width / 2};
    L.decorations.push_back(std::move(p));
  }
  if (!axes.title.empty()) {
    L.decorations.push_back(
        place(cr, axes.title, axes.title_font, s, axes.title_color,
              {{(ax.x0 + ax.x1) / 2, ax.y0 - kTitlePad * s}, HAlign::Center, VAlign::Baseline}));
  }
}

// Adds one entry for each Text artist, also for hidden ones, because the painter pairs entries and
// Text artists by counting. The entries point into the figure, which must outlive the layout.
void place_texts(cairo_t* cr, const Figure& fig, Layout& L) {
  L.texts.clear();
  const double s = L.scale;
  for (const Artist& a : fig.axes.artists()) {
    const Text* t = std::get_if<Text>(&a);
    if (!t) continue;
    PlacedArtistText pt{t, {}, {}, false};
    // Other coordinates are shares of the plot area with y upwards: (0, 0) is its bottom left
    // corner, (1, 1) its top right.
    Pt anchor = t->coords == Coords::Data ? L.map.at(t->x, t->y)
                                          : Pt{L.map.ax.x0 + t->x * L.map.ax.width(),
                                               L.map.ax.y1 - t->y * L.map.ax.height()};
    // Whether a text is inside is judged by its anchor before the offset, so an offset may push a
    // text out of the area without hiding it.
    pt.shown = finite(anchor.x) && finite(anchor.y) && !t->text.empty() &&
               (!t->only_inside || L.map.ax.contains(anchor.x, anchor.y, 0.5));
    if (pt.shown) {
      anchor.x += t->offset_x * s;
      // Subtracted, as a positive offset moves the text up while pixel rows count down.
      anchor.y -= t->offset_y * s;
      pt.shown = finite(anchor.x) && finite(anchor.y);
    }
    if (pt.shown) {
      pt.placed =
          place(cr, t->text, t->font, s, effective(t->color, t->alpha), {anchor, t->ha, t->va});
      pt.box = pt.placed.box();
      // The padding is a multiple of the text's pixel size; draw_text() derives the corner radius
      // from the same product.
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

// Maps the artists to pixels for badness(). Fills and texts are not collected, so a legend may
// cover them.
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
        // Sorted, because y is flipped and a height may be negative, while the overlap test needs
        // x0 <= x1 and y0 <= y1.
        o.boxes.push_back({std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::max(p0.x, p1.x),
                           std::max(p0.y, p1.y)});
      }
    }
  }
  return o;
}

// Counts what the box would cover: line vertices and scatter points inside it, line segments that
// cross it and bars that overlap it. A vertex inside counts in addition to its segments. 0 means a
// free spot.
int badness(const Rect& box, const Obstacles& o) {
  auto strictly_inside = [&](const Pt& p) {
    return p.x > box.x0 && p.x < box.x1 && p.y > box.y0 && p.y < box.y1;
  };
  int bad = 0;
  for (const auto& line : o.lines) {
    // Comparisons with NaN are false, so gaps in a line add nothing.
    for (const Pt& p : line) bad += strictly_inside(p);
    for (size_t i = 1; i < line.size(); ++i) {
      Pt a = line[i - 1], b = line[i];
      if (!finite(a.x) || !finite(a.y) || !finite(b.x) || !finite(b.y)) continue;
      // clip_segment() changes its end points, hence the copies above.
      bad += clip_segment(a, b, box);
    }
  }
  for (const Pt& p : o.points) bad += strictly_inside(p);
  for (const Rect& r : o.boxes) {
    bad += r.x0 < box.x1 && box.x0 < r.x1 && r.y0 < box.y1 && box.y0 < r.y1;
  }
  return bad;
}

// Starts at the top left corner of `parent` and changes only the coordinates that the position
// needs. In a parent from 0 to 100, a box 20 wide has its left edge at 80 when right and at 40
// when centred.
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
  // Without a labelled artist there is no legend, even when one was asked for.
  if (ll.entries.empty()) return;
  const double fs = ll.fs;
  // All sizes follow the font size. draw_legend() repeats the handle's 2.0 by 0.7, so the two
  // places must change together.
  const double handle_w = 2.0 * fs, handle_h = 0.7 * fs, pad = 0.4 * fs;
  double text_w = 0, y = pad;
  for (size_t i = 0; i < ll.entries.size(); ++i) {
    const TextBlock& tb = ll.entries[i].text;
    if (i > 0) y += 0.5 * fs;
    // At least the height of the handle, which stands on the baseline and would otherwise reach
    // into the entry above.
    const double ascent = std::max(tb.first_ascent, handle_h);
    // Relative to the top of the box for now, as its place is not known yet. With a font of 10
    // pixels, an ascent of 8 and a block height of 11, the first two baselines are 12 and 28 and
    // the box is 35 high.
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
      // Strictly less, so of equally good positions the first one tried wins.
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
  // From here on the baselines are in figure pixels, as the painter expects.
  for (double& b : ll.baselines) b += ll.box.y0;
  L.legend = std::move(ll);
}

}  // namespace

Layout compute_layout(cairo_t* cr, const Figure& fig, double dpi) {
  Layout L;
  // Pixels per point, at 72 points to the inch: 2 at 144 dpi.
  L.scale = dpi / 72.0;
  const double wpx = fig.width_in() * dpi, hpx = fig.height_in() * dpi;
  // The negated part also catches NaN. In the message the sizes are capped at 1e12, so that the
  // conversion to an integer cannot overflow.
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
  // Reads the layout as it stands at each call. During the tight passes there is no legend yet, so
  // the margins take no account of it.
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
    // A second pass, because a new area can change the ticks and with them the room that their
    // labels need.
    for (int pass = 0; pass < 2; ++pass) {
      const Rect c = content_of();
      const Rect& ax = L.map.ax;
      // Overhang on the left plus padding. At 100 dpi the pad is 15; labels reaching from an area
      // edge at 80 out to 35 give a margin of 60, which becomes the new edge.
      const double ml = std::max(ax.x0 - c.x0, 0.0) + pad;
      const double mr = std::max(c.x1 - ax.x1, 0.0) + pad;
      const double mt = std::max(ax.y0 - c.y0, 0.0) + pad;
      const double mb = std::max(c.y1 - ax.y1, 0.0) + pad;
      // Leaving here keeps the area and the texts of the previous pass, which still match each
      // other.
      if (ml + mr >= L.width - 1 || mt + mb >= L.height - 1) break;  // does not fit: keep
      L.map.ax = rect_of(ml, mt, L.width - mr, L.height - mb);
      decorate(cr, fig, L);
      place_texts(cr, fig, L);
    }
  }
  place_legend(cr, fig, L);
  // Taken after the legend so that a tight picture includes it.
  L.content = content_of();
  return L;
}

}  // namespace vx::plot::render_detail

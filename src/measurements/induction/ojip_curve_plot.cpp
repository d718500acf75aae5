/*
 * Draws fluorescence records as curve pictures, on a logarithmic or a linear time axis. Each
 * generator first filters the record map into a list of points, then sets up the shared figure,
 * adds its layers and renders it. The layers are independent and stacked by their zorder: fit
 * line, squares, named steps, Fm* diamond and labels. Time is in microseconds in the records and
 * arguments but in seconds on the axes, so most helpers convert between the two.
 */
#include "measurements/induction/ojip_curve_plot.h"

#include <algorithm>
#include <cmath>

#include "core/text_form.h"
#include "core/ui_kit.h"
#include "plot/figure.h"

namespace vx {
namespace {

namespace plot = vx::plot;

// Ends of the logarithmic axis in seconds. The upper one also caps the x of later records, so that
// they sit on the right edge instead of falling outside.
constexpr double kMinS = 1e-6;
constexpr double kMaxS = 1.0;

plot::Color palette(const BrenlowColor& c) { return plot::color(c.hex()); }

// Here x is the plotted position in seconds and may be capped, while timestamp_us keeps the true
// time for sorting and for matching the Fm* record.
struct Point {
  double x = 0.0;
  double y = 0.0;
  int64_t timestamp_us = 0;
  std::optional<std::string> marker;
};

// Figure, colours, axis texts, grid and frame shared by every curve picture.
plot::Figure curve_figure(const std::string& title, double max_y) {
  plot::Figure fig(6.0, 4.0, 150.0);
  fig.background = plot::color("#121212");
  fig.tight_layout = true;
  plot::Axes& ax = fig.axes;
  ax.background = plot::color("#212121");
  const plot::Color white = plot::color("white");
  for (plot::Axis* axis : {&ax.x, &ax.y}) {
    axis->tick_color = white;
    axis->label_color = white;
  }
  ax.title = title;
  ax.title_color = white;
  ax.x.label = "Time (s)";
  ax.y.label = "Mean Fluorescence";
  ax.y.min = 0.0;
  // Leaves headroom for the labels above the points: a largest mean of 500 gives an axis up to
  // 600.
  ax.y.max = 1.2 * max_y;
  ax.grid.visible = true;
  ax.grid.style = plot::LineStyle::Dashed;
  ax.grid.width = 0.6;
  ax.grid.alpha = 0.35;
  ax.spines.color = white;
  ax.spines.width = 0.6;
  ax.spines.alpha = 0.4;
  return fig;
}

// Largest finite mean, or 1.0 when there is none or it is not above 0.
double vertical_max(const std::vector<Point>& points) {
  std::optional<double> m;
  for (const Point& p : points)
    if (std::isfinite(p.y) && (!m || p.y > *m)) m = p.y;
  // The fallback keeps the vertical axis from having no height or being upside down; the axis then
  // runs from 0 to 1.2.
  if (!m || !std::isfinite(*m) || *m <= 0.0) return 1.0;
  return *m;
}

void add_points(plot::Axes& ax, const std::vector<Point>& points) {
  plot::Scatter s;
  for (const Point& p : points) {
    s.x.push_back(p.x);
    s.y.push_back(p.y);
  }
  s.marker = plot::Marker::Square;
  s.size = 30.0;
  s.face = std::nullopt;
  s.edge = palette(BrenlowColors::DARK_GREEN);
  s.edge_width = 1.2;
  s.zorder = 4.0;
  ax.add(std::move(s));
}

plot::Text point_label(const std::string& text, double x, double y, plot::Color color,
                       double zorder) {
  plot::Text t;
  t.text = text;
  t.x = x;
  t.y = y;
  t.coords = plot::Coords::Data;
  t.font.size = 10.0;
  t.font.bold = true;
  t.color = color;
  t.ha = plot::HAlign::Center;
  t.va = plot::VAlign::Bottom;
  t.offset_y = 8.0;
  t.only_inside = true;  // like a data annotation: not drawn outside the plot area
  t.zorder = zorder;
  return t;
}

void add_named(plot::Axes& ax, const std::vector<Point>& points, plot::Color color) {
  for (const Point& p : points) {
    // The finite check matters for the light-adapted picture, whose point list may still hold NaN
    // means.
    if (!p.marker || p.marker->empty() || !std::isfinite(p.y)) continue;
    plot::Scatter s;
    s.x = {p.x};
    s.y = {p.y};
    s.marker = plot::Marker::Square;
    s.size = 30.0;
    s.face = std::nullopt;
    s.edge = color;
    s.edge_width = 1.5;
    s.zorder = 5.0;
    ax.add(std::move(s));
    ax.add(point_label(*p.marker, p.x, p.y, color, 6.0));
  }
}

void add_tfm(plot::Axes& ax, const std::vector<Point>& points, const OjipCurveArgs& args,
             bool log_axis) {
  if (!args.tfm_calculated_t_us) return;
  const double t = *args.tfm_calculated_t_us;
  // The match is exact, so a time of 300000.5 finds no record and nothing is drawn. The search
  // covers only the points left after clipping; a record later than the clip time gets no diamond.
  auto it = std::find_if(points.begin(), points.end(),
                         [&](const Point& p) { return static_cast<double>(p.timestamp_us) == t; });
  if (it == points.end()) return;
  // Computed from the argument, not from the found point, so the cap has to be repeated here:
  // 1200000 us is 1.2 s and is drawn at 1.0 on the logarithmic axis.
  const double x = log_axis ? std::min(t / 1000000.0, kMaxS) : t / 1000000.0;
  const plot::Color amber = palette(BrenlowColors::AMBER);
  plot::Scatter s;
  s.x = {x};
  s.y = {it->y};
  s.marker = plot::Marker::Diamond;
  s.size = 35.0;
  s.face = amber;
  s.edge = amber;
  s.edge_width = 1.2;
  s.zorder = 7.0;
  ax.add(std::move(s));
  ax.add(point_label("Fm*", x, it->y, amber, 8.0));
}

void add_fit(plot::Axes& ax, const OjipCurveArgs& args, const std::vector<double>& t_fit_s) {
  // The negated comparison rejects NaN as well as zero and negative values, which keeps the
  // division below meaningful.
  if (!args.tau_ms || !(*args.tau_ms > 0.0) || !args.tau_fm_from_curve || !args.f0_val) return;
  const double tau_inv_us = 1.0 / (*args.tau_ms * 1000.0);
  // Amplitude of the rise from F0 to the fitted level. With F0 100 and a fitted level of 600 it is
  // 500, and at a time equal to tau the curve stands at about 100 + 500 * 0.632 = 416.
  const double a_opt = *args.tau_fm_from_curve - *args.f0_val;
  plot::Line line;
  for (double ts : t_fit_s) {
    const double t_us = ts * 1000000.0;
    line.x.push_back(ts);
    line.y.push_back(*args.f0_val + a_opt * (1.0 - std::exp(-t_us * tau_inv_us)));
  }
  line.color = palette(BrenlowColors::SILVER);
  line.width = 1.0;
  line.alpha = 0.7;
  line.zorder = 3.0;
  ax.add(std::move(line));
}

void add_stats(plot::Axes& ax, const OjipCurveArgs& args) {
  const std::vector<std::string> lines = ojip_stats_lines(args);
  if (lines.empty()) return;
  plot::Text t;
  t.text = text::join(lines, "\n");
  t.x = 0.02;
  t.y = 0.97;
  // Axes coordinates pin the box to the top left corner whatever the data range is.
  t.coords = plot::Coords::Axes;
  t.font.size = 7.0;
  t.font.family = plot::FontFamily::Mono;
  t.color = palette(BrenlowColors::SILVER);
  t.alpha = 0.85;
  t.ha = plot::HAlign::Left;
  t.va = plot::VAlign::Top;
  plot::TextBox box;
  box.rounded = true;
  box.pad = 0.3;
  box.face = palette(BrenlowColors::DARK_GRAY);
  box.edge = palette(BrenlowColors::MID_GRAY);
  box.alpha = 0.6;
  t.box = box;
  ax.add(std::move(t));
}

// Records with a time stamp and a mean, in map order; with `finite_only`
// also only finite values, and with a clip only those up to it.
std::vector<Point> plotted(const OjipFrameMap& frames, std::optional<double> clip_to_fm_t_us,
                           bool finite_only) {
  std::vector<Point> out;
  for (const auto& [idx, rec] : frames) {
    // The record pointer is tested first because the other two tests read through it.
    if (!rec || !rec->timestamp_us || !rec->mean) continue;
    const double t = static_cast<double>(*rec->timestamp_us);
    // The limit is inclusive, so the record at the clip time itself stays. A NaN limit fails the
    // comparison and drops every record.
    if (clip_to_fm_t_us && !(t <= *clip_to_fm_t_us)) continue;
    if (finite_only && !std::isfinite(*rec->mean)) continue;
    out.push_back({t / 1000000.0, *rec->mean, *rec->timestamp_us, rec->ojip_marker});
  }
  return out;
}

}  // namespace

void ojip_log_time_axis(plot::Axis& x) {
  x.scale = plot::Scale::Log;
  x.min = kMinS;
  x.max = kMaxS;
  // Ticks and labels are paired by position; change both lists together.
  x.ticks = std::vector<double>{1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0};
  x.tick_labels =
      std::vector<std::string>{"0.000001", "0.00001", "0.0001", "0.001", "0.01", "0.1", "1"};
  x.tick_font.size = 8.0;
  x.minor_ticks = false;
}

std::vector<std::string> ojip_stats_lines(const OjipCurveArgs& args) {
  std::vector<std::string> lines;
  // The names are padded to one width so that the values line up in the monospaced box.
  if (args.tau_ms) lines.push_back("tau     = " + text::fixed(*args.tau_ms, 1) + " ms");
  if (args.tau_r_squared) lines.push_back("R2      = " + text::fixed(*args.tau_r_squared, 4));
  if (args.tau_fm_from_curve)
    lines.push_back("Fm(fit) = " + text::fixed(*args.tau_fm_from_curve, 0));
  if (args.fm_measured) lines.push_back("Fm(meas)= " + text::fixed(*args.fm_measured, 0));
  return lines;
}

Image ojip_curve_image_log(const OjipFrameMap& frames_by_idx, const OjipCurveArgs& args,
                           Logger& log) {
  const std::string title = args.title.value_or("OJIP Curve");
  std::vector<Point> points = plotted(frames_by_idx, args.clip_to_fm_t_us, true);
  if (points.empty()) {
    log.warning("No valid frames to plot for " + title);
    return Image();
  }
  // Done after filtering, so clipping still works on the true times.
  for (Point& p : points) p.x = std::min(p.x, kMaxS);

  plot::Figure fig = curve_figure(title, vertical_max(points));
  plot::Axes& ax = fig.axes;
  add_points(ax, points);
  ojip_log_time_axis(ax.x);
  add_named(ax, points, palette(BrenlowColors::RED));
  add_tfm(ax, points, args, true);

  std::vector<double> t_fit_s;
  t_fit_s.reserve(500);
  // Evenly spaced in the exponent, giving the curve the same density in each decade: i = 0 gives
  // 1e-6 s and i = 499 gives 1 s.
  for (int i = 0; i < 500; ++i) t_fit_s.push_back(std::pow(10.0, -6.0 + 6.0 * i / 499.0));
  // Sets the end exactly, since the computed power may be off by rounding.
  t_fit_s.back() = kMaxS;
  add_fit(ax, args, t_fit_s);
  add_stats(ax, args);
  return plot::render(fig);
}

Image ojip_curve_image_linear(const OjipFrameMap& frames_by_idx, const OjipCurveArgs& args,
                              Logger& log) {
  const std::string title = args.title.value_or("OJIP Curve (linear time)");
  std::vector<Point> points = plotted(frames_by_idx, args.clip_to_fm_t_us, true);
  if (points.empty()) {
    log.warning("No valid frames to plot for " + title);
    return Image();
  }
  // Stable, so records with equal times keep their map order, and the Fm* search takes the first
  // of them.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.timestamp_us < b.timestamp_us; });
  double max_s = points.front().x;
  for (const Point& p : points) max_s = std::max(max_s, p.x);

  plot::Figure fig = curve_figure(title, vertical_max(points));
  plot::Axes& ax = fig.axes;
  add_points(ax, points);
  ax.x.min = 0.0;
  // A margin of 2 percent keeps the last point off the frame: 2 s gives an axis up to 2.04. Times
  // are not capped here.
  ax.x.max = 1.02 * max_s;
  add_named(ax, points, palette(BrenlowColors::RED));
  add_tfm(ax, points, args, false);

  std::vector<double> t_fit_s;
  t_fit_s.reserve(1000);
  for (int i = 0; i < 1000; ++i) t_fit_s.push_back(max_s * i / 999.0);
  t_fit_s.back() = max_s;
  add_fit(ax, args, t_fit_s);
  add_stats(ax, args);
  return plot::render(fig);
}

Image psl_curve_image(const OjipFrameMap& frames_by_idx) {
  // Non-finite means stay in the list, so records holding only NaN still give a picture, with the
  // fallback vertical range, rather than an empty image.
  std::vector<Point> points = plotted(frames_by_idx, std::nullopt, false);
  if (points.empty()) return Image();
  for (Point& p : points) p.x = std::min(p.x, kMaxS);

  plot::Figure fig = curve_figure("OJIP Curve", vertical_max(points));
  plot::Axes& ax = fig.axes;
  add_points(ax, points);
  ojip_log_time_axis(ax.x);
  add_named(ax, points, plot::color("red"));
  return plot::render(fig);
}

}  // namespace vx

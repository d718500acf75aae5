/*
 * Draws figures to RGB images and checks them by reading pixels back. Helper functions build
 * figures of the program's usual shapes, locate the plot area by its background colour and turn
 * axis fractions into pixel positions. The tests compare colours at places computed from the data,
 * with flat colours and hidden spines so that exact matches are possible. Further tests cover
 * saved PNG files, bad input, the thread that prepares the fonts, and rendering from several
 * threads at once.
 */
#include "plot/figure.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/errors.h"
#include "core/parallel_loops.h"
#include "core/thread_limits.h"
#include "plot/fonts.h"
#include "support/process_limit.h"
#include "support/temp_dir.h"

namespace vx::plot {
namespace {

using Rgb = std::array<int, 3>;

// Pixels are three packed bytes, so column col starts at byte 3 * col. Neither index is checked;
// callers must stay inside the image.
Rgb px(const Image& img, int row, int col) {
  const uint8_t* p = img.row<uint8_t>(row) + 3 * col;
  return {p[0], p[1], p[2]};
}

// Converts the 0 to 1 parts to bytes by rounding and ignores the opacity. A grey of 0.5 gives
// 127.5, rounded to 128.
Rgb rgb_of(const Color& c) {
  return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
          static_cast<int>(std::lround(c.b * 255))};
}

// Compares channel by channel, for blended colours whose rounding may differ by a step or two.
bool near(const Rgb& a, const Rgb& b, int tol = 2) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > tol) return false;
  }
  return true;
}

// The colour `c` at opacity `a` over `under`.
Rgb blend(const Color& c, double a, const Rgb& under) {
  // The opacity stored in the colour plays no part, just `a`. Wheat (245, 222, 179) at 0.5 over
  // white gives (250, 239, 217).
  const Rgb top = rgb_of(c);
  Rgb out;
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<int>(std::lround(top[i] * a + under[i] * (1 - a)));
  return out;
}

// First and one-past-last column of `row` holding colour `c`.
std::pair<int, int> span_in_row(const Image& img, int row, const Rgb& c) {
  // Gaps between the two ends are not noticed, so several bars on one row give a single span. When
  // the colour is absent the result is {-1, 0}.
  int first = -1, last = -1;
  for (int x = 0; x < img.cols(); ++x) {
    if (px(img, row, x) == c) {
      if (first < 0) first = x;
      last = x;
    }
  }
  return {first, last + 1};
}
// The same search down one column. Rows count from the top, so the first value is the upper edge.
std::pair<int, int> span_in_col(const Image& img, int col, const Rgb& c) {
  int first = -1, last = -1;
  for (int y = 0; y < img.rows(); ++y) {
    if (px(img, y, col) == c) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return {first, last + 1};
}

// The plot area found by its background colour (spines hidden): the run of
// that colour through a probe point (fractions of the picture) that nothing
// else covers.
struct Area {
  // Half-open pixel bounds, with rows counted from the top. py therefore subtracts from y1: with
  // y0 = 48 and y1 = 356, py(0.5) is 202.
  int x0, x1, y0, y1;
  double px(double fx) const { return x0 + fx * (x1 - x0); }  // fraction across
  double py(double fy) const { return y1 - fy * (y1 - y0); }  // fraction up
};
// Grows the area along the probe's own row and column until another colour stops it. A grid line,
// marker or text on either path would cut it short, so the tests hide the grid or choose a free
// probe point.
Area find_area(const Image& img, const Rgb& bg, double fx = 0.5, double fy = 0.5) {
  const int r = static_cast<int>(fy * img.rows()), c = static_cast<int>(fx * img.cols());
  EXPECT_EQ(px(img, r, c), bg) << "probe point covered";
  Area a{c, c + 1, r, r + 1};
  while (a.x0 > 0 && px(img, r, a.x0 - 1) == bg) --a.x0;
  while (a.x1 < img.cols() && px(img, r, a.x1) == bg) ++a.x1;
  while (a.y0 > 0 && px(img, a.y0 - 1, c) == bg) --a.y0;
  while (a.y1 < img.rows() && px(img, a.y1, c) == bg) ++a.y1;
  return a;
}

// The documented plot area without tight layout: 0.125 .. 0.9 of the width
// and 0.11 .. 0.88 of the height (from the bottom), on whole pixels.
Area default_area(const Image& img) {
  // Rows count from the top, so the bottom fractions 0.88 and 0.11 become 0.12 and 0.89. For 640 x
  // 480 pixels this gives columns 80 to 576 and rows 58 to 427.
  const double w = img.cols(), h = img.rows();
  return {static_cast<int>(std::round(0.125 * w)), static_cast<int>(std::round(0.9 * w)),
          static_cast<int>(std::round(0.12 * h)), static_cast<int>(std::round(0.89 * h))};
}

// Spines are drawn along the border of the plot area and would cover the edge pixels that the
// tests compare exactly.
void hide_spines(Axes& ax) {
  ax.spines.left = ax.spines.right = ax.spines.top = ax.spines.bottom = false;
}

// Figures shaped like those the program draws.
Figure histogram_figure() {
  // Without a dpi argument this figure is drawn at 100 dpi, 1000 x 600 pixels. The four bars are
  // 0.25 wide about centres 0.25 apart, so they touch and cover 0 to 1 like histogram bins.
  Figure fig(10, 6);
  fig.tight_layout = true;
  Axes& ax = fig.axes;
  ax.add(Bars{.x = {0.125, 0.375, 0.625, 0.875},
              .heights = {1, 3, 2, 5},
              .width = 0.25,
              .color = color("steelblue"),
              .alpha = 0.7});
  ax.x.label = "Value";
  ax.x.label_font.size = 12;
  ax.y.label = "Frequency";
  ax.y.label_font.size = 12;
  ax.title = "NDVI Distribution";
  ax.title_font = {14, true};
  ax.grid.visible = true;
  ax.grid.alpha = 0.3;
  ax.grid.style = LineStyle::Dashed;
  ax.add(Text{.text = "Bins: 4",
              .x = 0.98,
              .y = 0.98,
              .coords = Coords::Axes,
              .ha = HAlign::Right,
              .va = VAlign::Top,
              .box = TextBox{.face = color("wheat"), .alpha = 0.5}});
  return fig;
}

// The fluorescence curve on a dark background, with either a log or a linear time axis. The points
// are hollow squares without a face colour, and the letter P sits 8 units above its data point,
// shown only while that point is inside the axes.
Figure dark_curve_figure(bool log_time) {
  Figure fig(6, 4, 150);
  fig.tight_layout = true;
  fig.background = color("#121212");
  Axes& ax = fig.axes;
  ax.background = color("#212121");
  const Color white = color("white");
  ax.x.tick_color = ax.y.tick_color = ax.x.label_color = ax.y.label_color = ax.title_color = white;
  ax.spines.color = white;
  ax.spines.width = 0.6;
  ax.spines.alpha = 0.4;
  std::vector<double> t = {1e-5, 3e-4, 2e-3, 0.03, 0.2, 0.9};
  std::vector<double> f = {500, 800, 1400, 2100, 2600, 2500};
  ax.add(Scatter{.x = t,
                 .y = f,
                 .marker = Marker::Square,
                 .size = 30,
                 .face = std::nullopt,
                 .edge = color("#3b5c3f"),
                 .edge_width = 1.2,
                 .zorder = 4});
  ax.add(Text{.text = "P",
              .x = 0.2,
              .y = 2600,
              .font = {10, true},
              .color = color("#ff4c4c"),
              .ha = HAlign::Center,
              .va = VAlign::Bottom,
              .offset_y = 8,
              .only_inside = true,
              .zorder = 6});
  if (log_time) {
    ax.x.scale = Scale::Log;
    ax.x.min = 1e-6;
    ax.x.max = 1.0;
    // Seven ticks one decade apart, which a log axis spaces evenly. The labels are free text, "0"
    // at 1e-6 for instance, but there must be one for each tick or rendering throws.
    ax.x.ticks = std::vector<double>{1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1};
    ax.x.tick_labels =
        std::vector<std::string>{"0", "0.00001", "0.0001", "0.001", "0.01", "0.1", "1"};
    ax.x.tick_font.size = 8;
    ax.x.minor_ticks = false;
  } else {
    ax.x.min = 0;
    ax.x.max = 1.02 * 0.9;
  }
  ax.y.min = 0;
  // A fifth of headroom, up to 3120, leaves space for the letter above the highest point at 2600.
  ax.y.max = 1.2 * 2600;
  ax.title = "OJIP Curve";
  ax.x.label = "Time (s)";
  ax.y.label = "Mean Fluorescence";
  ax.grid = {.visible = true, .width = 0.6, .style = LineStyle::Dashed, .alpha = 0.35};
  ax.add(Text{.text = "tau     = 12.3 ms\nFm(meas)= 4300",
              .x = 0.02,
              .y = 0.97,
              .coords = Coords::Axes,
              .font = {7, false, FontFamily::Mono},
              .color = color("#cccccc"),
              .alpha = 0.85,
              .va = VAlign::Top,
              .box = TextBox{.face = color("#272829"), .edge = color("#555555"), .alpha = 0.6}});
  return fig;
}

// A filled area under a line with round markers, one point per frame. With 0 frames both artists
// get empty vectors, which must be accepted and still give a full-size picture.
Figure probing_picture(int frames) {
  Figure fig(6, 4, 150);
  fig.tight_layout = true;
  fig.background = color("#121212");
  fig.axes.background = color("#212121");
  std::vector<double> x, y;
  for (int i = 0; i < frames; ++i) {
    x.push_back(i);
    y.push_back(100 + 10 * std::sin(i * 0.7));
  }
  fig.axes.add(Fill{.x = x, .y = y, .color = color("#c4d7b2"), .alpha = 0.12});
  fig.axes.add(Line{.x = x,
                    .y = y,
                    .color = color("#84ad8c"),
                    .width = 2.0,
                    .marker = Marker::Circle,
                    .marker_size = 5,
                    .marker_face = color("#3b5c3f"),
                    .marker_edge = color("#3b5c3f")});
  fig.axes.title = "ADP Curve";
  fig.axes.grid = {.visible = true, .width = 0.6, .style = LineStyle::Dashed, .alpha = 0.35};
  return fig;
}

// Two labelled point series and a labelled vertical line, so the legend has three entries. The
// z-orders put the grid (0) under the line (1) and the line under the points (2). Only the lower
// limit of the vertical axis is fixed; the upper one comes from the data.
Figure time_series_figure() {
  Figure fig(10, 6);
  fig.tight_layout = true;
  fig.background = fig.axes.background = color("#272829");
  Axes& ax = fig.axes;
  ax.add(VLine{.x = 45.5,
               .color = color("#8BB2D8"),
               .width = 1,
               .style = LineStyle::Dashed,
               .zorder = 1,
               .label = "Actinic On"});
  ax.add(Scatter{.x = {0, 240, 300},
                 .y = {100, 101, 102.5},
                 .marker = Marker::Square,
                 .size = 30,
                 .face = color("#ffbf00"),
                 .edge = color("black"),
                 .zorder = 2,
                 .label = "F0"});
  ax.add(Scatter{.x = {60, 120, 180},
                 .y = {300, 310, 320},
                 .marker = Marker::Square,
                 .size = 30,
                 .face = color("#c4d7b2"),
                 .edge = color("black"),
                 .zorder = 2,
                 .label = "Fs'"});
  ax.y.min = 0;
  ax.title = "PAM Fluorescence Time Series";
  ax.title_font = {14, true};
  ax.grid = {.visible = true, .color = color("dimgray"), .alpha = 0.3, .zorder = 0};
  ax.legend =
      Legend{.face = color("#2A2A2A"), .edge = color("white"), .text_color = color("white")};
  return fig;
}

TEST(PlotFigure, PixelSizeOfEachFigureKind) {
  // The size is inches times dpi, and the dpi in the render options wins over the figure's own: 10
  // x 6 inches at 150 dpi give 1500 x 900. An empty option keeps the figure's value.
  struct Case {
    const char* name;
    std::function<Figure()> make;
    std::optional<double> dpi;
    int w, h;
  };
  const Case cases[] = {
      {"curve, log time", [] { return dark_curve_figure(true); }, {}, 900, 600},
      {"curve, linear time", [] { return dark_curve_figure(false); }, {}, 900, 600},
      {"probing picture", [] { return probing_picture(12); }, {}, 900, 600},
      {"probing picture without frames", [] { return probing_picture(0); }, {}, 900, 600},
      {"histogram at 150 dpi", histogram_figure, 150.0, 1500, 900},
      {"histogram at its own dpi", histogram_figure, {}, 1000, 600},
      {"time series at 150 dpi", time_series_figure, 150.0, 1500, 900},
  };
  for (const auto& c : cases) {
    const Image img = render(c.make(), {.dpi = c.dpi});
    EXPECT_EQ(img.cols(), c.w) << c.name;
    EXPECT_EQ(img.rows(), c.h) << c.name;
    EXPECT_EQ(img.channels(), 3) << c.name;
    EXPECT_EQ(img.dtype(), DType::UInt8) << c.name;
  }
  EXPECT_EQ(Figure(6, 4, 150).pixel_width(), 900);
  EXPECT_EQ(Figure(6, 4, 150).pixel_height(), 600);
}

TEST(PlotFigure, BackgroundAndPlotAreaColours) {
  Figure fig = dark_curve_figure(true);
  // Grid lines cross the plot area and would stop find_area before it reached the border.
  fig.axes.grid.visible = false;
  const Image img = render(fig);
  EXPECT_EQ(px(img, 0, 0), (Rgb{18, 18, 18}));
  EXPECT_EQ(px(img, 599, 899), (Rgb{18, 18, 18}));
  // Inside the plot area, between grid lines and away from the data.
  const Area a = find_area(img, {33, 33, 33});
  ASSERT_GT(a.x1 - a.x0, 600);
  ASSERT_GT(a.y1 - a.y0, 400);
  // Height 0.1 of the axis is a level of 312, well below the curve at this time, so plain
  // background must show.
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.1)), static_cast<int>(a.px(0.75))), (Rgb{33, 33, 33}));
  // The title and labels are white text on the figure background.
  bool white_above = false;
  // The rows above the plot area hold nothing but the title, and stopping two rows short keeps the
  // spine out. Glyph edges are blended with the background, so one fully white pixel is enough.
  for (int y = 0; y < a.y0 - 2; ++y) {
    for (int x = a.x0; x < a.x1; ++x) white_above |= px(img, y, x) == Rgb{255, 255, 255};
  }
  EXPECT_TRUE(white_above);
}

TEST(PlotFigure, EmptyFigureRenders) {
  const Image img = render(Figure());
  ASSERT_EQ(img.cols(), 640);
  ASSERT_EQ(img.rows(), 480);
  EXPECT_EQ(px(img, 0, 0), (Rgb{255, 255, 255}));
  // The spines frame the default plot area (0.125 .. 0.9 across).
  EXPECT_EQ(px(img, 240, 80), (Rgb{0, 0, 0}));
  // Half the height and the middle of the width: with no data, the plot area stays white.
  EXPECT_EQ(px(img, 240, 320), (Rgb{255, 255, 255}));
  Figure tight;
  tight.tight_layout = true;
  // Tight layout must also cope with a figure that has no labels and no artists, and leave its
  // size unchanged.
  EXPECT_EQ(render(tight).cols(), 640);
}

TEST(PlotFigure, BarsLandAtTheirDataPositions) {
  Figure fig(8, 5, 100);
  hide_spines(fig.axes);
  fig.axes.background = color("#e0e0e0");
  fig.axes.x.min = 0;
  fig.axes.x.max = 4;
  fig.axes.y.min = 0;
  fig.axes.y.max = 10;
  const Color bar = color("steelblue");
  fig.axes.add(
      Bars{.x = {0.5, 1.5, 2.5, 3.5}, .heights = {2, 4, 6, 8}, .width = 0.5, .color = bar});
  const Image img = render(fig);
  const Area a = default_area(img);
  // The default probe at mid-height could meet a bar on its way across. This row lies near data
  // height 9, above the tallest bar of 8, and the column falls in the gap between the second and
  // third bars, so the search reaches all four borders.
  const Area found = find_area(img, rgb_of(color("#e0e0e0")), 0.5, 0.2);
  EXPECT_EQ(std::tie(found.x0, found.x1, found.y0, found.y1), std::tie(a.x0, a.x1, a.y0, a.y1));
  for (int i = 0; i < 4; ++i) {
    // The bars are 2, 4, 6 and 8 high on an axis up to 10. For i = 1 the height is 4, its top lies
    // at fraction 0.4 and the test row at 0.2.
    const double cx = 0.5 + i, h = 2.0 * (i + 1);
    const int row = static_cast<int>(a.py(h / 20));  // half the bar height
    const auto [left, right] = span_in_row(img, row, rgb_of(bar));
    // The first bar found on this row is bar i (the lower ones end below).
    const int col_mid = static_cast<int>(a.px(cx / 4));
    EXPECT_EQ(px(img, row, col_mid), rgb_of(bar)) << i;
    const auto [top, bottom] = span_in_col(img, col_mid, rgb_of(bar));
    EXPECT_NEAR(top, a.py(h / 10), 1.0) << i;
    EXPECT_NEAR(bottom, a.y1, 1.0) << i;
    // The outer edges are 0.5 - 0.25 = 0.25 and 3.5 + 0.25 = 3.75 on an axis up to 4. A row's span
    // can take in several bars, so its ends are compared just where they belong to the first or
    // the last one.
    if (i == 0) {
      EXPECT_NEAR(left, a.px(0.25 / 4), 1.0);
    }
    if (i == 3) {
      EXPECT_NEAR(right, a.px(3.75 / 4), 1.0);
    }
  }
  // Opacity blends with the plot area.
  fig.axes.add(Bars{
      .x = {2}, .heights = {9.5}, .width = 0.1, .color = color("red"), .alpha = 0.5, .zorder = 3});
  const Image img2 = render(fig);
  // Fraction 0.9 is data height 9, inside the red bar that ends at 9.5 and above the blue ones.
  // Half red over (224, 224, 224) is about (240, 112, 112).
  EXPECT_TRUE(near(px(img2, static_cast<int>(a.py(0.9)), static_cast<int>(a.px(0.5))),
                   blend(color("red"), 0.5, rgb_of(color("#e0e0e0")))));
}

TEST(PlotFigure, MarkersAndLinesLandAtTheirDataPositions) {
  Figure fig(8, 5, 100);
  hide_spines(fig.axes);
  fig.axes.x.min = 0;
  fig.axes.x.max = 10;
  fig.axes.y.min = 0;
  fig.axes.y.max = 10;
  const Color edge = color("#ff4c4c"), fill = color("#ffbf00"), line = color("#3b5c3f");
  // Hollow square of side sqrt(400) = 20 pt (27.8 px at 100 dpi).
  fig.axes.add(Scatter{.x = {2},
                       .y = {2},
                       .marker = Marker::Square,
                       .size = 400,
                       .face = std::nullopt,
                       .edge = edge,
                       .edge_width = 2});
  fig.axes.add(Scatter{.x = {8}, .y = {8}, .marker = Marker::Diamond, .size = 100, .face = fill});
  fig.axes.add(Scatter{.x = {2}, .y = {8}, .marker = Marker::Circle, .size = 100, .face = fill});
  fig.axes.add(Line{.x = {0, 10}, .y = {5, 5}, .color = line, .width = 3});
  fig.axes.add(VLine{.x = 7, .color = line, .width = 3});
  // Grey around a white plot area keeps the two backgrounds apart, so a white pixel proves that
  // the point lies inside the axes.
  fig.background = color("0.5");
  const Image img = render(fig);
  const Area a = default_area(img);

  // The marker size is an area in square points, so 400 means a side of 20 pt. At 100 dpi that is
  // 27.8 pixels, and half of it is 13.9.
  const double cx = a.px(0.2), cy = a.py(0.2), half = 20.0 * 100 / 72 / 2;
  EXPECT_EQ(px(img, static_cast<int>(cy), static_cast<int>(cx)), (Rgb{255, 255, 255}));  // hollow
  // The 2 pt edge is about 2.8 pixels wide and centred on the outline, so a pixel half a step
  // inside the outline is fully covered and has the exact edge colour.
  EXPECT_EQ(px(img, static_cast<int>(cy), static_cast<int>(std::round(cx + half - 0.5))),
            rgb_of(edge));
  EXPECT_EQ(px(img, static_cast<int>(std::round(cy - half - 0.5)), static_cast<int>(cx)),
            rgb_of(edge));
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.8)), static_cast<int>(a.px(0.8))), rgb_of(fill));
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.8)), static_cast<int>(a.px(0.2))), rgb_of(fill));
  // A diamond's corner lies half a diagonal (0.707 of its size) away.
  const double diag = 10.0 * 100 / 72 * std::sqrt(0.5);
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.8)), static_cast<int>(a.px(0.8) + diag - 2)),
            rgb_of(fill));
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.8)), static_cast<int>(a.px(0.8) + diag + 2)),
            (Rgb{255, 255, 255}));

  // Column 0.5 is clear of the markers and of the vertical line at 7. The 3 pt line is about 4
  // pixels thick with blended borders, so its middle is compared and not its ends.
  const auto [ltop, lbottom] = span_in_col(img, static_cast<int>(a.px(0.5)), rgb_of(line));
  EXPECT_NEAR((ltop + lbottom) / 2.0, a.py(0.5), 1.5);
  // The vertical line spans the whole height of the plot area.
  const auto [vtop, vbottom] =
      span_in_col(img, static_cast<int>(std::round(a.px(0.7))), rgb_of(line));
  EXPECT_NEAR(vtop, a.y0, 1.0);
  EXPECT_NEAR(vbottom, a.y1, 1.0);
}

TEST(PlotFigure, FillReachesTheBaselineAndZOrderDecidesOverlaps) {
  Figure fig(6, 4, 100);
  hide_spines(fig.axes);
  fig.axes.x.min = 0;
  fig.axes.x.max = 1;
  fig.axes.y.min = -1;
  fig.axes.y.max = 1;
  const Color green = color("#84ad8c"), blue = color("#1f77b4");
  fig.axes.add(Fill{.x = {0, 1}, .y = {0.5, 0.5}, .color = green});
  fig.axes.add(Line{.x = {0.5, 0.5}, .y = {-1, 1}, .color = blue, .width = 4, .zorder = 0.5});
  fig.background = color("0.5");
  const Image img = render(fig);
  const Area a = default_area(img);
  // The axis runs from -1 to 1, so fraction 0.6 is 0.2, inside the fill between 0 and 0.5.
  // Fraction 0.8 is 0.6, above it, and 0.25 is -0.5, below the baseline at 0; both must stay
  // white.
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.6)), static_cast<int>(a.px(0.25))), rgb_of(green));
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.8)), static_cast<int>(a.px(0.25))),
            (Rgb{255, 255, 255}));
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.25)), static_cast<int>(a.px(0.25))),
            (Rgb{255, 255, 255}));
  // The line lies under the fill (z-order 0.5 < 1) inside it, and shows above it.
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.6)), static_cast<int>(a.px(0.5))), rgb_of(green));
  EXPECT_EQ(px(img, static_cast<int>(a.py(0.9)), static_cast<int>(a.px(0.5))), rgb_of(blue));
}

TEST(PlotFigure, LogAxisTicksAtTheirDecades) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed ticks" : "automatic ticks");
    Figure fig = dark_curve_figure(true);
    fig.tight_layout = false;
    fig.axes.grid.visible = false;
    hide_spines(fig.axes);
    if (!fixed) {
      // The limits stay at 1e-6 and 1 and the minor ticks stay off, so the automatic ticks must
      // come out as the same seven decades.
      fig.axes.x.ticks.reset();
      fig.axes.x.tick_labels.reset();
    }
    const Image img = render(fig);
    const Area a = default_area(img);
    // Tick marks hang 3.5 pt below the plot area, white on the background.
    const int row = a.y1 + 3;
    std::vector<double> centres;
    // The first and last marks are centred on the borders of the area, so the scan starts and ends
    // three pixels outside it. Each bright run counts as one tick at its middle: columns 100 to
    // 102 give 101.
    for (int x = a.x0 - 3; x < a.x1 + 3;) {
      if (px(img, row, x)[0] > 100) {
        int end = x;
        while (end < img.cols() && px(img, row, end)[0] > 100) ++end;
        centres.push_back((x + end - 1) / 2.0);
        x = end;
      } else {
        ++x;
      }
    }
    ASSERT_EQ(centres.size(), 7u);
    // The limits span six decades, so tick k lies at the fraction k / 6 of the width.
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(centres[k], a.px(k / 6.0), 1.0) << k;
  }
}

TEST(PlotFigure, TextBoxAndLegendAreDrawn) {
  // The rounded box of the histogram in the top right corner: wheat at half
  // opacity over the white plot area.
  const Image hist = render(histogram_figure(), {.dpi = 100});
  const Rgb wheat = blend(color("wheat"), 0.5, {255, 255, 255});
  // Counts the pixels near a colour in a rectangle given as fractions of the picture, with the
  // vertical ones measured from the top.
  auto count = [](const Image& img, const Rgb& c, double fx0, double fy0, double fx1, double fy1) {
    int n = 0;
    for (int y = static_cast<int>(fy0 * img.rows()); y < static_cast<int>(fy1 * img.rows()); ++y) {
      for (int x = static_cast<int>(fx0 * img.cols()); x < static_cast<int>(fx1 * img.cols());
           ++x) {
        n += near(px(img, y, x), c, 3);
      }
    }
    return n;
  };
  EXPECT_GT(count(hist, wheat, 0.85, 0, 1, 0.15), 100);
  // These two rectangles cover the rest of the picture, so the box must not reach beyond the
  // corner.
  EXPECT_EQ(count(hist, wheat, 0, 0, 0.85, 1) + count(hist, wheat, 0.85, 0.15, 1, 1), 0);

  // Points fill the upper right corner, so the best place is the upper left.
  Figure fig(8, 5, 100);
  fig.background = fig.axes.background = color("#272829");
  fig.axes.x.min = fig.axes.y.min = 0;
  fig.axes.x.max = fig.axes.y.max = 10;
  fig.axes.add(Scatter{.x = {9, 9.5, 8.5, 9.7},
                       .y = {9, 9.5, 9.8, 8.5},
                       .marker = Marker::Square,
                       .size = 30,
                       .face = color("#ffbf00"),
                       .edge = color("black"),
                       .label = "F0"});
  fig.axes.add(
      VLine{.x = 5, .color = color("#8BB2D8"), .style = LineStyle::Dashed, .label = "Actinic On"});
  fig.axes.legend =
      Legend{.face = color("#806040"), .edge = color("white"), .text_color = color("white")};
  // The legend sets no opacity of its own, and 0.8 is expected as its default: (128, 96, 64) over
  // (39, 40, 41) gives (110, 85, 59).
  const Rgb face = blend(color("#806040"), 0.8, rgb_of(color("#272829")));
  const Image best = render(fig);
  EXPECT_GT(count(best, face, 0, 0, 0.5, 0.5), 100);
  // The right half and the lower left quarter together are what the upper left quarter leaves
  // over.
  EXPECT_EQ(count(best, face, 0.5, 0, 1, 1) + count(best, face, 0, 0.5, 0.5, 1), 0);
  // A fixed place overrides the search for a free one, even though nothing in the data has
  // changed.
  fig.axes.legend->loc = LegendLoc::LowerRight;
  const Image corner = render(fig);
  EXPECT_GT(count(corner, face, 0.5, 0.5, 1, 1), 100);
  EXPECT_EQ(count(corner, face, 0, 0, 1, 0.5), 0);
}

TEST(PlotFigure, TightLayoutKeepsEverythingInside) {
  Figure fig = histogram_figure();
  // A long label and large tick numbers need more space than the default margins, so the layout
  // has to shrink the plot area.
  fig.axes.y.label = "A rather long label of the vertical axis";
  fig.axes.x.tick_font.size = 16;
  const Image img = render(fig, {.dpi = 100});
  // 1.08 font sizes of 10 pt stay free along every edge.
  const int pad = static_cast<int>(10.8 * 100 / 72) - 2;
  // At 100 dpi 10.8 pt is 15 pixels, and the test allows two fewer, leaving a border of 13. The
  // assertion stops at the first stray pixel, which keeps a failure from printing thousands of
  // lines.
  for (int y = 0; y < img.rows(); ++y) {
    for (int x = 0; x < img.cols(); ++x) {
      if (x >= pad && x < img.cols() - pad && y >= pad && y < img.rows() - pad) continue;
      ASSERT_EQ(px(img, y, x), (Rgb{255, 255, 255})) << x << "," << y;
    }
  }
}

TEST(PlotFigure, SavedPngHoldsTheRenderedPixels) {
  test::TempDir dir;
  const std::string path = (dir / "hist.png").string();
  const Figure fig = histogram_figure();
  save_png(fig, path, {.dpi = 100, .tight_bbox = true});
  // The comparison needs the very options used for saving; another dpi or cropping would change
  // the size.
  const Image img = render(fig, {.dpi = 100, .tight_bbox = true});
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(s), img.cols());
  ASSERT_EQ(cairo_image_surface_get_height(s), img.rows());
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int differing = 0;
  // Cairo keeps a pixel as one native 32-bit word with red in bits 16 to 23, and its rows may be
  // padded, so each row is found by the stride and not by the width. The data belongs to the
  // surface, which must live until the loop is done.
  for (int y = 0; y < img.rows(); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.cols(); ++x) {
      const Rgb file{static_cast<uint8_t>(row[x] >> 16), static_cast<uint8_t>(row[x] >> 8),
                     static_cast<uint8_t>(row[x])};
      differing += file != px(img, y, x);
    }
  }
  cairo_surface_destroy(s);
  EXPECT_EQ(differing, 0);
}

TEST(PlotFigure, SavesTightPngWithItsResolution) {
  test::TempDir dir;
  const std::string path = (dir / "hist.png").string();
  const Figure fig = histogram_figure();
  save_png(fig, path, {.dpi = 150, .tight_bbox = true});
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  cairo_surface_destroy(s);
  // Cropped to the content plus 0.1 in: the tight layout leaves 1.08 font
  // sizes (0.15 in) free, so about 0.05 in per side goes.
  EXPECT_LT(w, 1500);
  // About 0.05 inch per side is 7.5 pixels at 150 dpi, some 15 in total, so the limit of 30 leaves
  // room for differences in the text extents.
  EXPECT_GT(w, 1500 - 30);
  EXPECT_LT(h, 900);
  EXPECT_GT(h, 900 - 30);
  // The tight picture equals the rendering with the same options.
  const Image img = render(fig, {.dpi = 150, .tight_bbox = true});
  EXPECT_EQ(img.cols(), w);
  EXPECT_EQ(img.rows(), h);
  const std::string bytes = test::read_file(path);
  // The PNG chunk name is followed by the horizontal resolution as four bytes, highest first.
  const auto at = bytes.find("pHYs");
  ASSERT_NE(at, std::string::npos);
  // The cast to uint8_t comes first because char may be signed, and a byte of 0x80 or more would
  // otherwise fill the upper bits with ones.
  const auto u32 = [&](size_t i) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 3]));
  };
  // 150 / 0.0254 = 5905.5, rounded up.
  EXPECT_EQ(u32(at + 4), 5906u);  // 150 dpi in pixels per metre

  // A text beyond the figure grows the tight picture.
  Figure wide = fig;
  wide.tight_layout = false;
  wide.axes.add(Text{.text = "far right", .x = 1.3, .y = 0.5, .coords = Coords::Axes});
  // At 1.3 axis widths the text starts at 0.125 + 1.3 * 0.775 = 1.13 of the figure width, beyond
  // its right edge. The crop must therefore grow outwards as well as shrink.
  EXPECT_GT(render(wide, {.dpi = 150, .tight_bbox = true}).cols(), w + 100);
}

TEST(PlotFigure, ReportsBadFiguresAndFiles) {
  test::TempDir dir;
  const std::string missing = (dir / "no_such_folder" / "x.png").string();
  EXPECT_THROW(save_png(Figure(), missing), FileNotFoundError);
  EXPECT_FALSE(std::filesystem::exists(missing));

  EXPECT_THROW(Figure(0, 4), ValueError);
  EXPECT_THROW(Figure(6, 4, NAN), ValueError);
  // 400 inches at 100 dpi are 40000 pixels, more than the 32767 a cairo image surface can hold.
  EXPECT_THROW(render(Figure(400, 4, 100)), ValueError);
  EXPECT_THROW(render(Figure(), {.dpi = -1.0}), ValueError);

  Axes axes;
  EXPECT_THROW(axes.add(Scatter{.x = {1, 2, 3}, .y = {1, 2}}), ValueError);
  EXPECT_THROW(axes.add(Line{.x = {1}, .y = {}}), ValueError);
  EXPECT_THROW(axes.add(Bars{.x = {1, 2}, .heights = {1}}), ValueError);
  EXPECT_THROW(axes.add(Fill{.x = {}, .y = {1}}), ValueError);
  // Lengths are compared before anything is stored, so a refused artist leaves the axes as they
  // were.
  EXPECT_TRUE(axes.artists().empty());

  // Axis settings are plain fields that can be set in any order, so mistakes in them come to light
  // at rendering: one label for two ticks, a NaN limit, and 0 on a log axis, where it has no
  // logarithm.
  Figure labels;
  labels.axes.x.ticks = std::vector<double>{0, 1};
  labels.axes.x.tick_labels = std::vector<std::string>{"a"};
  EXPECT_THROW(render(labels), ValueError);
  Figure nan_limit;
  nan_limit.axes.y.max = NAN;
  EXPECT_THROW(render(nan_limit), ValueError);
  Figure log_limit;
  log_limit.axes.x.scale = Scale::Log;
  log_limit.axes.x.min = 0;
  EXPECT_THROW(render(log_limit), ValueError);
}

TEST(PlotFigure, OddDataIsDrawnOrDroppedWithoutFailing) {
  Figure fig(6, 4, 100);
  fig.axes.x.scale = Scale::Log;
  // Non-positive times on a log axis lie far left; NaN breaks the line;
  // huge values lie far outside.
  fig.axes.add(
      Line{.x = {0, 1e-3, NAN, 1e-1, 1}, .y = {1, 2, 3, 1e300, 5}, .marker = Marker::Circle});
  fig.axes.add(Scatter{.x = {-1, 1e-2}, .y = {NAN, 2}});
  fig.axes.add(Fill{.x = {1e-3, 1e-2, 1e-1}, .y = {1, NAN, 3}});
  fig.axes.add(Bars{.x = {1e-2}, .heights = {INFINITY}});
  fig.axes.add(Text{.text = "hidden", .x = 0, .y = 1, .only_inside = true});
  // Fixed limits keep 1e300 and the infinite bar from setting the vertical scale. The horizontal
  // limits are left to be found from the data, among them 0, -1 and NaN.
  fig.axes.y.min = 0;
  fig.axes.y.max = 6;
  fig.axes.legend = Legend{};  // no labelled artist: no legend
  // Malformed UTF-8 is drawn with replacement characters; texts of size 0 or
  // at a non-finite place are left out.
  fig.axes.title = "Capture \xff\xfe name";
  fig.axes.add(Text{.text = "tiny", .x = 0.5, .y = 0.5, .coords = Coords::Axes, .font = {0}});
  fig.axes.add(
      Text{.text = "nowhere", .x = 0.5, .y = 0.5, .coords = Coords::Axes, .offset_x = NAN});
  const Image img = render(fig);
  EXPECT_EQ(img.cols(), 600);
  // Equal limits are widened rather than failing.
  Figure flat(6, 4, 100);
  // Equal limits would otherwise mean a division by a zero span when data is mapped to pixels.
  flat.axes.x.min = flat.axes.x.max = 0;
  flat.axes.add(Line{.x = {0, 0}, .y = {0, 0}});
  EXPECT_EQ(render(flat).rows(), 400);
}

TEST(PlotFigure, FontsAreDejaVu) {
  // The name of the font actually found is compared, so a substitute chosen by the system would be
  // noticed. Other glyph widths would change text extents and tight layouts.
  EXPECT_EQ(resolved_font_name(FontFamily::Sans, false), "DejaVu Sans");
  EXPECT_EQ(resolved_font_name(FontFamily::Sans, true), "DejaVu Sans Bold");
  EXPECT_EQ(resolved_font_name(FontFamily::Mono, false), "DejaVu Sans Mono");
  EXPECT_EQ(resolved_font_name(FontFamily::Mono, true), "DejaVu Sans Mono Bold");
}

// The thread that finds the fonts has ended when its starter goes: none of
// it runs on while the program exits and its libraries are torn down.
TEST(PlotFigure, FontPreparationEndsWithItsStarter) {
  // In this style the child runs the test program afresh instead of going on from a fork, so
  // threads left by earlier tests cannot disturb the count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Linux lists one entry per thread of the process in this directory.
  const auto thread_count = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  EXPECT_EXIT(
      {
        const auto before = thread_count();
        { const FontPreparation fonts; }
        // A joined thread may stay listed for a moment while the kernel
        // finishes its exit; one that still runs stays listed.
        for (int i = 0; i < 500 && thread_count() != before; ++i) {
          // Up to 500 waits of 10 ms give the kernel about five seconds before the count is taken
          // as final.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::exit(thread_count() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A preparation in a process that can make no thread (`real`: past a
// user's process limit, where every thread fails to start; else past the
// tests' bound on the program's pools): exits with 0 when it made none,
// threw nothing and the first figure is drawn.
[[noreturn]] void prepare_fonts_without_a_thread(bool real) {
  // The limit has to be in place before the preparation starts. The exit code tells the failures
  // apart: 2 when the process limit cannot be set, 3 for an exception, 4 for a changed number of
  // threads and 1 for an empty picture.
  if (!real) {
    limit_threads_for_testing(0);
  } else if (!test::limit_tasks_to(0)) {
    std::_Exit(2);
  }
  const size_t before = threads_of_this_process();
  try {
    const FontPreparation fonts;
  } catch (...) {
    std::_Exit(3);
  }
  if (threads_of_this_process() != before) std::_Exit(4);
  // _Exit skips destructors of static objects and exit handlers, so the code reports the checks
  // here and nothing that happens during shutdown.
  std::_Exit(render(histogram_figure()).rows() > 0 ? 0 : 1);
}

// Without a thread to be had (a process limit, large stacks under an
// address-space limit) the fonts are found when the first figure is drawn.
TEST(PlotFigure, FontPreparationWithoutAThreadLeavesTheFontsToTheFirstFigure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "process limit" : "the pools' bound");
    // Some systems cannot impose the process limit; that half is then passed over with the reason
    // printed, while the other half has already run.
    if (real && !test::why_no_process_limit().empty()) {
      std::printf("skipped: %s\n", test::why_no_process_limit().c_str());
      continue;
    }
    EXPECT_EXIT(prepare_fonts_without_a_thread(real), ::testing::ExitedWithCode(0), "");
  }
}

TEST(PlotFigure, ConcurrentRenderingEqualsSequential) {
  std::vector<Figure> figs = {histogram_figure(),
                              dark_curve_figure(true),
                              dark_curve_figure(false),
                              probing_picture(30),
                              probing_picture(0),
                              time_series_figure(),
                              Figure(),
                              histogram_figure()};
  // The first and last figures differ in nothing but the title, so state shared between threads
  // that mixed up texts would show.
  figs.back().axes.title = "Another title";
  std::vector<Image> alone;
  for (const auto& f : figs) alone.push_back(render(f, {.dpi = 100}));
  // The vector has its full size before the threads start. Each thread writes its own element, so
  // no lock is needed, and the figures are only read.
  std::vector<Image> together(figs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < figs.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, i] { together[i] = render(figs[i], {.dpi = 100}); });
  }
  // Joining comes before the comparison, which may read the images only once the threads have
  // finished writing.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < figs.size(); ++i) EXPECT_TRUE(together[i].equals(alone[i])) << i;
}

}  // namespace
}  // namespace vx::plot

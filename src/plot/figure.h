#pragma once
// Off-screen figures: a figure value (size in inches, resolution, background)
// holding one plot area with its artists, rendered with Cairo to an 8-bit RGB
// image or a PNG file. A figure is plain data: it can be copied, kept in a
// result record and rendered later, on any thread (each rendering has its
// own surface; no display is used).
//
// Units follow the usual plotting conventions: line widths, font sizes,
// offsets and paddings in points (1/72 inch, so dpi / 72 pixels), scatter
// marker sizes as areas in square points, line marker sizes as diameters in
// points. z-order decides the drawing order (higher on top; equal z-orders
// keep the order of adding). Fonts are DejaVu Sans and DejaVu Sans Mono.
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/image.h"
#include "plot/colors.h"

namespace vx::plot {

enum class LineStyle { Solid, Dashed, DashDot, Dotted, None };

enum class Marker { None, Circle, Square, Diamond };
// "o", "s", "D", "" / "none". ValueError for anything else.
Marker marker(std::string_view text);

enum class FontFamily { Sans, Mono };

struct Font {
  double size = 10.0;  // points
  bool bold = false;
  FontFamily family = FontFamily::Sans;
};

enum class HAlign { Left, Center, Right };
// CenterBaseline: the middle between the baseline and the top of the text.
enum class VAlign { Top, Center, CenterBaseline, Baseline, Bottom };
// Data: axis values; Axes: 0..1 across the plot area (0, 0 bottom left).
enum class Coords { Data, Axes };

// The default colour of artists ("C0" of the usual colour cycle).
inline constexpr Color kDefaultColor{0x1f / 255.0, 0x77 / 255.0, 0xb4 / 255.0, 1.0};

// z-orders of the usual layers.
inline constexpr double kZPatch = 1.0;  // bars, fills, scatter series
inline constexpr double kZGrid = 1.5;   // grid lines and tick marks
inline constexpr double kZLine = 2.0;   // lines and vertical lines
inline constexpr double kZSpine = 2.5;
inline constexpr double kZText = 3.0;
inline constexpr double kZLegend = 5.0;

// A polyline through (x[i], y[i]) with optional markers at the points.
// Non-finite points break the line and get no marker.
struct Line {
  std::vector<double> x{}, y{};
  Color color = kDefaultColor;
  double width = 1.5;
  LineStyle style = LineStyle::Solid;
  std::optional<double> alpha{};  // replaces the alpha of every colour
  Marker marker = Marker::None;
  double marker_size = 6.0;            // diameter, points
  std::optional<Color> marker_face{};  // default: the line colour
  std::optional<Color> marker_edge{};  // default: the line colour
  double marker_edge_width = 1.0;
  double zorder = kZLine;
  std::string label{};  // legend entry; empty or starting with '_' for none
};

// Markers at (x[i], y[i]); non-finite points are skipped.
struct Scatter {
  std::vector<double> x{}, y{};
  Marker marker = Marker::Circle;
  double size = 36.0;                         // area, square points
  std::optional<Color> face = kDefaultColor;  // nullopt: hollow
  std::optional<Color> edge{};                // nullopt: the face colour
  double edge_width = 1.0;
  std::optional<double> alpha{};
  double zorder = kZPatch;
  std::string label{};
};

// Vertical bars centred on x[i], from `bottom` to bottom + heights[i].
struct Bars {
  std::vector<double> x{}, heights{};
  double width = 0.8;  // data units, the same for every bar
  double bottom = 0.0;
  Color color = kDefaultColor;
  std::optional<Color> edge{};  // nullopt: no edge line
  double edge_width = 1.0;
  std::optional<double> alpha{};
  double zorder = kZPatch;
  std::string label{};
};

// The area between the polyline (x[i], y[i]) and the horizontal baseline;
// non-finite points split it into separate areas.
struct Fill {
  std::vector<double> x{}, y{};
  double baseline = 0.0;
  Color color = kDefaultColor;
  std::optional<double> alpha{};
  double zorder = kZPatch;
  std::string label{};
};

// A vertical line at data x across the whole height of the plot area.
struct VLine {
  double x = 0.0;
  Color color = kDefaultColor;
  double width = 1.5;
  LineStyle style = LineStyle::Solid;
  std::optional<double> alpha{};
  double zorder = kZLine;
  std::string label{};
};

// A box drawn around a text, `pad` font sizes away from it.
struct TextBox {
  bool rounded = true;  // corner radius = pad
  double pad = 0.3;     // in font sizes
  Color face{1, 1, 1, 1};
  std::optional<Color> edge = Color{0, 0, 0, 1};  // nullopt: no edge
  double edge_width = 1.0;
  std::optional<double> alpha{};  // replaces the alpha of face and edge
};

// Text anchored at (x, y), moved by (offset_x, offset_y) points (up is
// positive). Line feeds start new lines. Texts are not clipped to the plot
// area; with `only_inside` a text whose anchor lies outside it is not drawn.
struct Text {
  std::string text{};
  double x = 0.0, y = 0.0;
  Coords coords = Coords::Data;
  Font font{};
  Color color{0, 0, 0, 1};
  std::optional<double> alpha{};
  HAlign ha = HAlign::Left;
  VAlign va = VAlign::Baseline;
  double offset_x = 0.0, offset_y = 0.0;
  std::optional<TextBox> box{};
  bool only_inside = false;
  double zorder = kZText;
};

using Artist = std::variant<Line, Scatter, Bars, Fill, VLine, Text>;

enum class Scale { Linear, Log };

struct Axis {
  Scale scale = Scale::Linear;
  // Fixed limits; a missing end follows the data (with a 5 % margin). Equal
  // ends are widened; min > max reverses the axis.
  std::optional<double> min{}, max{};
  // Fixed major tick positions, and optionally their label texts (as many
  // as ticks). Without them the ticks are chosen automatically: "nice" steps
  // of 1, 2, 2.5, 5 and 10 on linear axes, decades on log axes.
  std::optional<std::vector<double>> ticks{};
  std::optional<std::vector<std::string>> tick_labels{};
  bool minor_ticks = true;  // log axes: unlabelled ticks at 2..9 per decade
  Font tick_font{};
  Color tick_color{0, 0, 0, 1};  // tick marks and tick labels
  std::string label{};
  Font label_font{};
  Color label_color{0, 0, 0, 1};
};

struct Grid {
  bool visible = false;
  Color color{0xb0 / 255.0, 0xb0 / 255.0, 0xb0 / 255.0, 1.0};
  double width = 0.8;
  LineStyle style = LineStyle::Solid;
  std::optional<double> alpha{};
  double zorder = kZGrid;
};

// The four border lines of the plot area.
struct Spines {
  Color color{0, 0, 0, 1};
  double width = 0.8;
  std::optional<double> alpha{};
  bool left = true, right = true, top = true, bottom = true;
};

enum class LegendLoc {
  Best,
  UpperRight,
  UpperLeft,
  LowerLeft,
  LowerRight,
  Right,
  CenterLeft,
  CenterRight,
  LowerCenter,
  UpperCenter,
  Center
};

// A legend of the labelled artists, in the order they were added. Best
// picks the first corner or side position that covers the fewest data
// points and line segments.
struct Legend {
  LegendLoc loc = LegendLoc::Best;
  std::optional<Color> face{};  // nullopt: the plot-area background
  Color edge{0.8, 0.8, 0.8, 1.0};
  double frame_alpha = 0.8;  // replaces the alpha of face and edge
  bool frame = true;
  bool rounded = true;
  Font font{};
  Color text_color{0, 0, 0, 1};
};

class Axes {
 public:
  Color background{1, 1, 1, 1};
  Axis x{}, y{};
  std::string title{};
  Font title_font{12.0};
  Color title_color{0, 0, 0, 1};
  Grid grid{};
  Spines spines{};
  std::optional<Legend> legend{};

  // Adds an artist; the reference stays valid while the axes live.
  // ValueError when its coordinate lists differ in length.
  template <class A>
  A& add(A artist) {
    check(artist);
    return std::get<A>(artists_.emplace_back(std::move(artist)));
  }
  const std::deque<Artist>& artists() const { return artists_; }

 private:
  static void check(const Line& a);
  static void check(const Scatter& a);
  static void check(const Bars& a);
  static void check(const Fill& a);
  static void check(const VLine&) {}
  static void check(const Text&) {}

  std::deque<Artist> artists_;
};

class Figure {
 public:
  // ValueError for a size or dpi that is not finite and positive.
  Figure(double width_in = 6.4, double height_in = 4.8, double dpi = 100.0);

  double width_in() const { return width_in_; }
  double height_in() const { return height_in_; }
  double dpi() const { return dpi_; }
  // The pixel size at the figure's dpi: width_in * dpi truncated (6 x 4 in
  // at 150 dpi is 900 x 600).
  int pixel_width() const;
  int pixel_height() const;

  Color background{1, 1, 1, 1};  // drawn opaque
  // Fit the plot area so that tick labels, axis labels, title and legend lie
  // inside the figure with a pad of 1.08 font sizes; otherwise the plot area
  // takes the fractions 0.125 .. 0.9 across and 0.11 .. 0.88 up.
  bool tight_layout = false;
  Axes axes;

 private:
  double width_in_, height_in_, dpi_;
};

struct RenderOptions {
  std::optional<double> dpi{};  // default: the figure's own
  // Crop (or grow) the picture to the drawn content plus `pad_inches`.
  bool tight_bbox = false;
  double pad_inches = 0.1;
};

// The figure as an 8-bit image with three channels in R, G, B order (marked
// so, see Image::rgb_order()). At the
// figure's own dpi and without a tight box it has the figure's pixel size.
// ValueError for limits that are not finite, fixed tick labels that do not
// match the ticks, or a picture larger than 32767 pixels on a side.
Image render(const Figure& fig, const RenderOptions& options = {});

// Writes the figure as a PNG file (8-bit RGB, with the dpi recorded). The
// executor's form: save_png(fig, path, {.dpi = 150, .tight_bbox = true}).
// FileNotFoundError when the folder does not exist, RuntimeError for other
// write failures (no partial file is left), and the errors of render().
void save_png(const Figure& fig, const std::string& path, const RenderOptions& options = {});
// The bytes save_png() writes.
std::string png_bytes(const Figure& fig, const RenderOptions& options = {});

}  // namespace vx::plot

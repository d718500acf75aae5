#pragma once
// Colour maps for result operations: the custom colour tables of
// "KLRcolorTable.txt", the colouring of a one-channel value image through a
// custom table or a named map of the plotting layer, and the colour-bar
// legend and caption strip appended below the picture.
//
// An operation that colours pictures owns a ColormapMixin (as a member or a
// base); its constructor reads the table file, so each run sees the file as
// it is at that moment:
//
//   ColormapMixin colormaps_;
//   std::optional<Image> picture = colormaps_._apply_colormap(
//       ndvi, {.colormap_name = cmap, .stretch = stretch, .mask = capture.mask(),
//              .value_range = ValueRange{-1.0, 1.0}, .filename_legend = "NDVI Colormap",
//              .experiment_name = capture.name()});
//
// The choices of a colour-map parameter come from the class-level
// get_available_colormaps().
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "core/ordered_map.h"
#include "core/value.h"

namespace vx {

// 256 rows of R, G, B; row i is the colour of index i.
using ColorTable = std::array<std::array<uint8_t, 3>, 256>;
// Table name -> table, in the order the names were first stored.
using ColorTables = OrderedMap<std::string, ColorTable>;
// (low, high) of a value scale.
using ValueRange = std::pair<double, double>;

// Where the colour-table file is read from: $VERDEXA_COLOR_TABLE_FILE when
// set (tests); else "resources/KLRcolorTable.txt" in the program's resource
// folder (get_resource_path: beside the executable, installed or in the
// build tree, or in the source tree it was built from).
std::string color_table_file_path();
// Whether that file is there; when not, one warning saying what is lost and
// where the file belongs. The result-operation registry checks it when it is
// built, at start.
bool check_color_table_file();

// Sizes of the colour-bar legend for a picture of height x width (before any
// widening); see ColormapMixin::_add_colorbar_legend.
struct LegendLayout {
  double scale_factor = 1.0;  // min(height, width) / 400
  int legend_height = 60;
  int colorbar_height = 25;
  int colorbar_y_start = 10;
  int colorbar_x_margin = 100;
  int min_gradient_width = 200;
  int required_width = 400;
  int separator_thickness = 2;
  double font_scale = 0.45;
  int thickness = 1;
  int text_y = 55;  // label baseline inside the band
};
LegendLayout colorbar_legend_layout(int height, int width);

// Sizes of the caption strip for a picture of height x width.
struct CaptionLayout {
  double scale = 1.0;  // min(height, width) / 400
  double font_scale = 0.6;
  int thickness = 2;
  int margin = 10;
  int line_spacing = 5;
};
CaptionLayout caption_layout(int height, int width);

// Arguments of _apply_colormap after the image, in their order.
struct ColormapOptions {
  std::string colormap_name = "viridis";
  std::string output_format = "RGB";  // "BGR" in any letter case swaps to B, G, R
  int64_t stretch = 10;               // gamma = 10 / stretch; 0 gives gamma 1
  std::optional<Image> mask{};        // pixels not above 0 become black
  std::optional<ValueRange> value_range{};
  // Shown where the coloured picture is pure black; same size, 3 channels
  // in the output channel order.
  std::optional<Image> background_to_add_post_colormap{};
  std::optional<std::string> filename_legend{};
  std::optional<std::string> experiment_name{};
  bool exclude_legend = false;
};

class ColormapMixin {
 public:
  // Reads the colour-table file (see _load_custom_color_tables); never fails
  // because of it.
  ColormapMixin();

  // This object's tables; nullopt when no file was found or reading failed.
  std::optional<ColorTables> color_tables;

  // Fills color_tables from color_table_file_path(). A file with at least
  // one table also replaces the process-wide name cache. Failures are
  // logged, never raised.
  void _load_custom_color_tables();

  // The names of color_tables in order (empty when there are none).
  std::vector<std::string> get_custom_colormap_names() const;
  // The cached names of the last load that found tables, loading once while
  // there is none; empty when no file gives tables. Thread-safe.
  static std::vector<std::string> get_custom_colormap_names_static();
  // {"custom_colormaps": custom names, "builtin_colormaps": the plotting
  // layer's map names sorted by code point}, both lists of texts: usable as
  // the choices of a CHOICE parameter.
  static ValueMap get_available_colormaps();

  // 10.0 / stretch, or 1.0 for stretch 0.
  static double gamma_for_stretch(int64_t stretch);

  // Colours a one-channel value image: through the custom table of that
  // name when this object has one, else through the plotting layer's map;
  // then background, colour-bar legend (with a value range) and caption
  // strip (with both texts), unless exclude_legend. nullopt only when the
  // custom-table path fails; the plotting-layer path and a background of
  // another size raise (ValueError for an unknown map name).
  std::optional<Image> _apply_colormap(const Image& grayscale_image,
                                       const ColormapOptions& options = {}) const;

  // The black caption strip with "Experiment: <name before its first '_'>"
  // and "File Name: <filename_legend>" below the picture, always three
  // channels, in the picture's element type (8-bit, 16-bit or float in
  // 0..1). On any failure: one error line and `image` itself.
  static Image _add_metadata_overlay(const Image& image, const std::string& filename_legend,
                                     const std::string& experiment_name);

  // The picture (widened with black columns when narrower than the bar
  // needs), a white 2-row separator and a black band with the colour bar and,
  // with a value range, five labels. Any failure (a picture that is not
  // H x W x 3 8-bit, a bound that is not finite) is logged and the picture
  // comes back as it was at that moment, without separator or band.
  Image _add_colorbar_legend(const Image& rgb_image, const std::string& colormap_name,
                             const std::optional<ValueRange>& value_range = std::nullopt,
                             const std::string& output_format = "RGB", double gamma = 1.0) const;

  // Label text of the legend: "1.5k" from 1000 up, two decimals below 10
  // for non-whole values, else the whole part ("12", "-3"). ValueError for
  // NaN.
  static std::string format_value(double value);

  // The plotting layer's path of _apply_colormap. Raises on failure. A
  // one-channel image is coloured into `into` when given (8-bit, three
  // channels, the image's size), and the picture is a view of it.
  static Image _apply_builtin_colormap(const Image& grayscale_image,
                                       const std::string& colormap_name = "viridis",
                                       const std::string& output_format = "RGB",
                                       const std::optional<Image>& mask = std::nullopt,
                                       const std::optional<ValueRange>& value_range = std::nullopt,
                                       double gamma = 1.0, cv::Mat* into = nullptr);
  // The custom-table path: an 8-bit image indexes the table directly, any
  // other type is scaled to 0..255 over the value range (or its own extremes).
  // nullopt, after one error line, on any failure. `into` as above.
  std::optional<Image> _apply_custom_colormap(
      const Image& grayscale_image, const std::string& color_table_name,
      const std::string& output_format = "RGB", const std::optional<Image>& mask = std::nullopt,
      const std::optional<ValueRange>& value_range = std::nullopt, double gamma = 1.0,
      cv::Mat* into = nullptr) const;

  // Parses a colour-table file; nullopt (with an error line) when it cannot
  // be read, is not valid UTF-8 or holds a component above 255.
  static std::optional<ColorTables> _read_color_tables(const std::string& color_table_path);

  // The table of exactly that name, or nullptr (with a warning).
  const ColorTable* _get_color_table(const std::string& color_table_name) const;

  // Forgets the process-wide name cache (tests).
  static void _clear_colormap_names_cache();

 private:
  struct NoLoad {};
  explicit ColormapMixin(NoLoad) {}

  // The separator and the colour-bar band drawn into `below` (the legend's
  // rows, as wide as the widened picture).
  void _draw_colorbar_legend(cv::Mat& below, const LegendLayout& L,
                             const std::string& colormap_name,
                             const std::optional<ValueRange>& value_range,
                             const std::string& output_format, double gamma) const;
  // _apply_colormap of a one-channel image with a legend, coloured into one
  // picture that holds legend and caption too; nullopt when the legend
  // cannot be drawn (the step by step path then runs).
  std::optional<std::optional<Image>> _colour_with_legend(const Image& grayscale_image,
                                                          const ColormapOptions& o,
                                                          double gamma) const;
};

}  // namespace vx

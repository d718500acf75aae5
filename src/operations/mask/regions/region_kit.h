#pragma once
// What the region and crop operations share: the object detection of a mask
// (connected components, area filter, optional gap closing) with its reading
// order, padded boxes, the numbered-box preview, line thickness, mask
// combination, and the checked readers of their parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "core/value.h"
#include "operations/framework/base.h"
#include "operations/framework/params.h"

namespace vx {

class CaptureSet;

// One accepted connected component, as connectedComponentsWithStats reports
// it: its label in the label image, its pixel count, its bounding box
// (left column, top row, width, height) and its centroid (mean column, mean
// row).
struct DetectedRegion {
  int64_t label = 0;
  int32_t area = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::pair<double, double> centroid{0.0, 0.0};

  bool operator==(const DetectedRegion&) const = default;
};

// {"label", "area", "x", "y", "width", "height", "centroid": [cx, cy]}.
Value detected_region_value(const DetectedRegion& region);

namespace regions {

// Which operation detects: it decides the working mask and the log texts.
enum class DetectionStyle {
  // "Auto ROI: " texts; foreground where the mask is greater than 0, one
  // debug line per rejected component.
  AutoRoi,
  // "Morphological Analysis: " texts; foreground where mask x 255 cast to
  // 8 bits is not 0, one debug line counting the rejected components.
  Morphology,
};

struct Detection {
  std::vector<DetectedRegion> regions;  // in reading order, never empty
  Image labels;                         // int32, every component labelled
};

// The components of `current_mask` (8-connectivity) after an elliptic
// closing of merge_distance x merge_distance when merge_distance > 0, whose
// areas lie in [min_area, max_area]. ValueError "<prefix>No objects detected
// (area constraints: <min>-<max>px)" (also logged) when none does.
Detection find_connected_regions(const Image& current_mask, int64_t min_area, int64_t max_area,
                                 int64_t merge_distance, DetectionStyle style);

// Rows top to bottom (a record joins the current row while its centroid y is
// within half the mean height of all records of the row's mean centroid y),
// left to right within a row; stable. Logs the row count.
std::vector<DetectedRegion> sort_regions(const std::vector<DetectedRegion>& regions,
                                         DetectionStyle style);

// A pixel box: columns x1 .. x2 - 1, rows y1 .. y2 - 1.
struct Box {
  int64_t x1 = 0;
  int64_t y1 = 0;
  int64_t x2 = 0;
  int64_t y2 = 0;
  int64_t width() const { return x2 - x1; }
  int64_t height() const { return y2 - y1; }
  bool empty() const { return x2 <= x1 || y2 <= y1; }
  bool operator==(const Box&) const = default;
};

// The region's bounding box widened by `padding` on every side and clipped
// to a rows x cols image.
Box padded_box(const DetectedRegion& region, int64_t padding, int rows, int cols);
// The bounding box itself.
Box bounding_box(const DetectedRegion& region);

// Sets the box (clipped to the image) to `value` in a single-channel mask.
void fill_box(Image& mask, const Box& box, double value = 1.0);

// max(1, rows // 400): the thickness of every drawn shape line.
int line_thickness(int rows);

// A coordinate for a drawing call: far-off values are brought to just
// outside the image (no visible change for lines of `thickness`).
int draw_coord(int64_t v, int size, int thickness);

struct NumberStyle {
  double font_scale = 0.0;
  int thickness = 0;
};
// Preview numbers: min_dim / 80 within [0.8, 12], stroke max(2, int(x 2.5)).
NumberStyle preview_number_style(int64_t min_dim);
// Overlay numbers: min_dim / 80 within [0.5, 8], stroke max(1, int(x 2)).
NumberStyle overlay_number_style(int64_t min_dim);

// The preview of numbered boxes: a rows x cols 8-bit mask, 255 inside every
// box, then box k's number k (from 1) centred in it as a hole (0, with
// anti-aliased edges); all boxes are filled before any number is drawn.
Image numbered_boxes_preview(const std::vector<Box>& boxes, int rows, int cols);

// A new all-black rows x cols 8-bit RGB image.
Image black_overlay(int rows, int cols);

// Percent of an image side in whole pixels: trunc(v x size / 100), the
// product formed first, in double precision.
int64_t percent_to_pixels(double v, int size);
// A rectangle (or the first cell of a matrix) given in percent: its centre
// x, y and size w, h, and the gaps between cells, all turned into pixels by
// percent_to_pixels; the top-left corner is the centre minus half the size
// (rounded down).
struct PercentRect {
  int64_t x_abs = 0;
  int64_t y_abs = 0;
  int64_t w_abs = 0;
  int64_t h_abs = 0;
  int64_t spacing_x_abs = 0;
  int64_t spacing_y_abs = 0;
};
PercentRect percent_rect(double x, double y, double w, double h, double spacing_x, double spacing_y,
                         int W, int H);

// A matrix of cells in pixels: the first cell's corner (a disc's centre),
// the number of rows and columns, and the spacing between cells.
struct CellMatrix {
  int64_t start_x = 0;
  int64_t start_y = 0;
  int64_t rows = 1;
  int64_t cols = 1;
  int64_t spacing_x = 0;
  int64_t spacing_y = 0;
};
// The matrix of rows x cols cells whose first cell is `g`.
inline CellMatrix cell_matrix(const PercentRect& g, int64_t rows, int64_t cols) {
  return {g.x_abs, g.y_abs, rows, cols, g.spacing_x_abs, g.spacing_y_abs};
}

// Sets the rectangle of top-left (x, y) and size w x h, moved into the
// image: left and top clamped to the first and last column and row, right
// and bottom ends from the clamped corner, at least one pixel each way, cut
// at the far edge.
void fill_clamped_rect(Image& mask, int64_t x, int64_t y, int64_t w, int64_t h);
// The box fill_clamped_rect sets in a W x H mask.
Box clamped_rect(int64_t x, int64_t y, int64_t w, int64_t h, int W, int H);

// A region holding every pixel of `box` inside a rows x cols frame.
RoiRegion box_region(const Box& box, int rows, int cols, std::string label);

// Element-wise AND of the current mask and a step's mask of one shape
// (non-zero is set), as a bool mask. ValueError when the shapes differ.
Image and_masks(const Image& current, const Image& mask);
// Element-wise NOT of a bool mask.
Image not_mask(const Image& mask);

// ---- Drawn rectangles ----

// "No rectangles drawn. Draw at least one rectangle on the image before
// adding to workflow."
extern const char* const kNoRectanglesDrawn;
// The entries of "rects": none when it is absent, null or empty; TypeError
// when it is not a list.
std::optional<ValueList> drawn_rects(const ParamReader& args);
// {"rects": [[cx, cy, w, h], ...]} of the rectangles of a PickRects (percent,
// four decimals); empty for any other geometry or no rectangle.
ParamMap rects_from_pick(const PickGeometry& geometry);
// The pixel box of one drawn rectangle on a W x H image; ValueError naming
// the rectangle for one holding NaN or an infinity, or lying wholly right of
// or below the image (an empty box).
Box drawn_box(const Value& rect_pct, int W, int H);

// ---- Parameter readers (TypeError / ValueError naming the parameter) ----
// On top of the operation's ParamReader (BaseOperation::read_params).

// A pixel size (padding, closing kernel): an int, or a truth value as 0/1;
// a real, a text or any other kind is a TypeError. Held to the declared
// bounds, except that with `zero_or_less_is_off` a value of 0 or less is
// returned as it is (it switches the step off).
int64_t pixel_size(const ParamReader& args, const std::string& name,
                   bool zero_or_less_is_off = false);
// A count of matrix rows or columns: a real is truncated toward zero; 0 or
// less is returned as it is (no cells), a larger count is held to the
// declared bounds.
int64_t cell_count(const ParamReader& args, const std::string& name);
// A percent of an image side: a number, finite and within the declared
// bounds (ValueError otherwise).
double percent(const ParamReader& args, const std::string& name);
// A percent that the call must be given: TypeError "<method>: parameter
// '<name>' is required" when absent.
double required_percent(const ParamReader& args, const std::string& name,
                        const std::string& method);

// The declared forms of the rectangle and crop parameters: a percent of an
// image side (a RANGE from 0 to 100) and a matrix row or column count (an
// INT from 1 to 20, default 1).
OperationParameter percent_parameter(const char* name, int64_t dflt, const char* description);
OperationParameter count_parameter(const char* name, const char* description);

// The area limits of "area_pixels": the first two elements of a list
// (IndexError for fewer), or min 100 and the value itself as max. Each must
// be a whole number.
std::pair<int64_t, int64_t> area_limits(const ParamReader& args, int64_t fallback_max);

// The current mask a region operation finds under "current_mask" in its
// parameter map: absent for a missing or null entry; TypeError for an entry
// that is not an image.
std::optional<Image> current_mask_entry(const ParamMap& params_dict);

}  // namespace regions
}  // namespace vx

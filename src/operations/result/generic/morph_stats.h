#pragma once
// Morphological statistics: the shape measures of every object that the
// morphological object analysis found (or, without its stored detection,
// of the components of the mask), one table row per object with the
// measures switched on, and a picture of every object's outline, hull,
// enclosing circle, boxes and number above a colour key and a caption.
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

// The measures of one object: lengths in pixels, areas in square pixels,
// angles in degrees, coordinates in the label map's frame. The fields are
// in the order of keys(); the last three are the drawing aids.
struct ObjectMorphology {
  int64_t label = 0;
  double area = 0.0;
  double perimeter = 0.0;
  double total_edge_length = 0.0;
  int64_t width = 0;
  int64_t height = 0;
  double center_of_mass_x = 0.0;
  double center_of_mass_y = 0.0;
  int64_t bbox_x = 0;
  int64_t bbox_y = 0;
  double circularity = 0.0;
  double solidity = 0.0;
  double extent = 0.0;
  double aspect_ratio = 0.0;
  double equivalent_diameter = 0.0;
  double longest_path = 0.0;
  double convex_hull_area = 0.0;
  int64_t convex_hull_vertices = 0;
  double rot_rect_center_x = 0.0;
  double rot_rect_center_y = 0.0;
  double rot_rect_width = 0.0;   // the longer side
  double rot_rect_height = 0.0;  // the shorter side
  double rot_rect_angle = 0.0;
  double min_enclosing_circle_center_x = 0.0;
  double min_enclosing_circle_center_y = 0.0;
  double min_enclosing_circle_radius = 0.0;
  double min_enclosing_circle_diameter = 0.0;
  std::vector<cv::Point> _contour;  // the main outer contour
  std::vector<cv::Point> _hull;     // its convex hull, as points
  cv::RotatedRect _rot_rect;        // as the minimum-area search gave it

  // "label", "area", ..., "_contour", "_hull", "_rot_rect".
  static const std::array<std::string_view, 30>& keys();
  // The entry of one key: a measure as an int or a real; the contour and the
  // hull as [[x, y], ...]; the rectangle as [[cx, cy], [w, h], angle].
  // KeyError for any other key.
  Value get(std::string_view key) const;
};

// Sizes of the colour key below the picture, for a picture width.
struct LegendStripLayout {
  double font_scale = 0.0;
  int thickness = 1;
  int padding = 0;
  int line_len = 0;
  int line_th = 0;
  int max_text_w = 0;
  int max_text_h = 0;
  int entry_w = 0;
  int row_h = 0;
  int entries_per_row = 0;
  int n_rows = 0;
  int strip_h = 0;
};

// How an object's number is written: font scale, digit stroke and the
// stroke of the black rim drawn under it.
struct ObjectNumberStyle {
  double font_scale = 0.0;
  int thickness = 0;
  int rim_thickness = 0;
};

class MorphologicalStatistics : public ResultOperation {
  VX_OPERATION_CLASS(MorphologicalStatistics,
                     "Per-object shape measures with their table and annotated picture.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = "generic.morph_stats",
        ._display_name = "Morphological Statistics",
        ._description =
            "Calculate per-object shape properties (area, perimeter, circularity, solidity, "
            "min-area rotated rect) from detected objects. Requires Morphological Object "
            "Analysis in workflow. Outputs one CSV row per object.",
        ._category = "Generic",
        ._required_measurements = RequiredMeasurements::all({}),
        ._requires_mask_operation = std::vector<std::string>{"blob_analysis"},
    };
  }
  // The fourteen column switches, all on by default.
  static std::vector<OperationParameter> _parameters();

  // Measures the object whose pixels are the non-zero elements of
  // `label_mask` (converted to 8 bits as astype does). `offset` is where the
  // mask's top-left pixel lies in the label map of `image_shape` (rows,
  // cols): a mask cut from the label map around the object gives the same
  // record as the whole-map mask. Nothing when the mask has no outer contour,
  // the main contour has fewer than 5 points (an upright rectangle, a single
  // pixel, a line) or its area or perimeter is 0. Any other failure is
  // logged and gives nothing, except the argument check: TypeError when
  // `label_id` is not a number (ValueError / OverflowError for NaN and
  // infinity); a fractional label is truncated toward zero.
  static std::optional<ObjectMorphology> _calculate_object_morphology(
      const Image& label_mask, const Value& label_id, const std::vector<int64_t>& image_shape,
      cv::Point offset = cv::Point());

  // The black colour key of the five drawn shapes, `image_width` wide, in
  // centred rows (8-bit RGB). ValueError for a negative width.
  static Image _build_legend_strip(int64_t image_width);
  static LegendStripLayout legend_strip_layout(int64_t image_width);

  // The number style of an object whose bounding box is width x height.
  static ObjectNumberStyle object_number_style(int64_t width, int64_t height);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule morph_stats_module();

}  // namespace vx

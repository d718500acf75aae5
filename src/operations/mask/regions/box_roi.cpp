/*
 * Produces rectangular regions of interest in two forms from the same percent settings. do_apply
 * fills the rectangles into a mask and draws their outlines into viz_overlay, the member it shares
 * with _apply_matrix_rois, while get_roi_regions returns one labelled box per rectangle and leaves
 * the overlay alone. The two paths walk the cells in separate loops, so a change to the pitch or
 * to the rule for skipping cells has to be made in both.
 */
#include "operations/mask/regions/box_roi.h"

#include <opencv2/imgproc.hpp>

#include "capture/capture_group.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

namespace {

// Draws the border through the corners (x, y) and (x + w, y + h), so x 10 and w 20 give vertical
// lines at 10 and 30 before draw_coord adjusts them. The colour is green whether the channels are
// ordered RGB or BGR.
void outline(Image& overlay, int64_t x, int64_t y, int64_t w, int64_t h, int t) {
  const int W = overlay.cols();
  const int H = overlay.rows();
  cv::rectangle(overlay.mutable_mat(),
                cv::Point(regions::draw_coord(x, W, t), regions::draw_coord(y, H, t)),
                cv::Point(regions::draw_coord(x + w, W, t), regions::draw_coord(y + h, H, t)),
                cv::Scalar(0, 255, 0), t);
}

}  // namespace

std::vector<OperationParameter> RectRoi::get_parameters() {
  return {
      regions::percent_parameter("x", 50,
                                 "X center of first ROI (0-100%, relative to image width)"),
      regions::percent_parameter("y", 50,
                                 "Y center of first ROI (0-100%, relative to image height)"),
      regions::percent_parameter("w", 10,
                                 "Width of each rectangle (0-100%, relative to image width)"),
      regions::percent_parameter("h", 10,
                                 "Height of each rectangle (0-100%, relative to image height)"),
      regions::count_parameter("rows", "Number of rows in matrix (1 = single ROI)"),
      regions::count_parameter("cols", "Number of columns in matrix (1 = single ROI)"),
      regions::percent_parameter(
          "spacing_x", 10, "Horizontal spacing between ROIs (0-100%, relative to image width)"),
      regions::percent_parameter(
          "spacing_y", 10, "Vertical spacing between ROIs (0-100%, relative to image height)"),
  };
}

void RectRoi::_apply_single_roi(Image& mask, int64_t x, int64_t y, int64_t w, int64_t h, int64_t,
                                int64_t) const {
  regions::fill_clamped_rect(mask, x, y, w, h);
}

// Not const, unlike _apply_single_roi, because it may replace viz_overlay and draws on it.
void RectRoi::_apply_matrix_rois(Image& mask, const regions::CellMatrix& cells, int64_t roi_w,
                                 int64_t roi_h, int _t) {
  const int64_t W = mask.cols();
  const int64_t H = mask.rows();
  // do_apply has already set an overlay of the mask's size, so this matters for direct calls,
  // where none may exist or one of another size may remain. An overlay of matching size is kept,
  // and the new outlines are added to what it shows.
  if (!viz_overlay || !viz_overlay->same_size(mask)) {
    viz_overlay = regions::black_overlay(mask.rows(), mask.cols());
  }
  for (int64_t r = 0; r < cells.rows; ++r) {
    for (int64_t c = 0; c < cells.cols; ++c) {
      const int64_t x_pos = cells.start_x + c * (roi_w + cells.spacing_x);
      const int64_t y_pos = cells.start_y + r * (roi_h + cells.spacing_y);
      // Skips the fill and the outline together, so the overlay shows no box for a cell that the
      // mask leaves out.
      if (x_pos >= W || y_pos >= H) continue;
      _apply_single_roi(mask, x_pos, y_pos, roi_w, roi_h, W, H);
      outline(*viz_overlay, x_pos, y_pos, roi_w, roi_h, _t);
    }
  }
}

std::optional<Image> RectRoi::do_apply(const CaptureSet& image_stack,
                                       const std::optional<Image>& current_mask,
                                       const ParamMap& params) {
  const std::string method = "RectRoi.apply";
  const ParamReader args = read_params(params);
  const double x = regions::required_percent(args, "x", method);
  const double y = regions::required_percent(args, "y", method);
  const double w = regions::required_percent(args, "w", method);
  const double h = regions::required_percent(args, "h", method);
  const int64_t rows = regions::cell_count(args, "rows");
  const int64_t cols = regions::cell_count(args, "cols");
  const double spacing_x = regions::percent(args, "spacing_x");
  const double spacing_y = regions::percent(args, "spacing_y");

  Image mask = image_stack.empty_mask();
  const int H = mask.rows();
  const int W = mask.cols();
  const regions::PercentRect g = regions::percent_rect(x, y, w, h, spacing_x, spacing_y, W, H);
  // A new overlay for each run drops the outlines of the previous one. It has to be set before the
  // branch below, since the single-rectangle case dereferences it without a check.
  viz_overlay = regions::black_overlay(H, W);
  const int t = regions::line_thickness(H);
  if (rows == 1 && cols == 1) {
    _apply_single_roi(mask, g.x_abs, g.y_abs, g.w_abs, g.h_abs, W, H);
    outline(*viz_overlay, g.x_abs, g.y_abs, g.w_abs, g.h_abs, t);
  } else {
    _apply_matrix_rois(mask, regions::cell_matrix(g, rows, cols), g.w_abs, g.h_abs, t);
  }
  // Only the mask is cut to current_mask; the overlay keeps the full outlines.
  if (current_mask) return regions::and_masks(*current_mask, mask);
  return mask;
}

// Rebuilds the geometry from the parameters instead of reading the mask, so it does not depend on
// an earlier do_apply. No current mask is involved either: the boxes are not cut by earlier steps.
RoiRegions RectRoi::get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) {
  // Without a value the regions cover the whole image, one cell, no spacing.
  const ParamReader args = read_params(
      params_dict,
      {{"x", 0.0}, {"y", 0.0}, {"w", 100.0}, {"h", 100.0}, {"spacing_x", 0.0}, {"spacing_y", 0.0}});
  const double x = regions::percent(args, "x");
  const double y = regions::percent(args, "y");
  const double w = regions::percent(args, "w");
  const double h = regions::percent(args, "h");
  const int64_t rows = regions::cell_count(args, "rows");
  const int64_t cols = regions::cell_count(args, "cols");
  const double spacing_x = regions::percent(args, "spacing_x");
  const double spacing_y = regions::percent(args, "spacing_y");

  // Needed for its dimensions only; nothing is drawn into it.
  const Image shape = image_stack.empty_mask();
  const int H = shape.rows();
  const int W = shape.cols();
  const regions::PercentRect g = regions::percent_rect(x, y, w, h, spacing_x, spacing_y, W, H);
  RoiRegions out;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      const int64_t x_pos = g.x_abs + c * (g.w_abs + g.spacing_x_abs);
      const int64_t y_pos = g.y_abs + r * (g.h_abs + g.spacing_y_abs);
      // A skipped cell uses up no label, because the number comes from the count of regions
      // already stored. With W 50 and left edges at 10, 35 and 60, the third column is dropped and
      // the second row starts with "3", not "4".
      if (x_pos >= W || y_pos >= H) continue;
      // The box _apply_single_roi would fill.
      out.push_back(regions::box_region(regions::clamped_rect(x_pos, y_pos, g.w_abs, g.h_abs, W, H),
                                        H, W, std::to_string(out.size() + 1)));
    }
  }
  return out;
}

OperationModule box_roi_module() { return mask_operation_module<RectRoi>("box_roi"); }

}  // namespace vx

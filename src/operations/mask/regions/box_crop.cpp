/*
 * Turns percent settings into a pixel mask that keeps or removes a grid of equal rectangles.
 * do_apply reads the settings, takes an empty mask of the capture's size, converts the percentages
 * against that size and marks either one rectangle or a matrix of them. Inversion and the
 * intersection with the incoming mask follow, in that order. The drawing helpers are static and
 * hold no state, so a run depends only on its arguments.
 */
#include "operations/mask/regions/box_crop.h"

#include "capture/capture_group.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

std::vector<OperationParameter> RectCrop::get_parameters() {
  return {
      regions::percent_parameter("x", 50, "X center (0-100%, relative to image width)"),
      regions::percent_parameter("y", 50, "Y center (0-100%, relative to image height)"),
      regions::percent_parameter("w", 10, "Width (0-100%, relative to image width)"),
      regions::percent_parameter("h", 10, "Height (0-100%, relative to image height)"),
      regions::count_parameter("rows", "Number of rows in matrix (1 = single rectangle)"),
      regions::count_parameter("cols", "Number of columns in matrix (1 = single rectangle)"),
      regions::percent_parameter(
          "spacing_x", 10,
          "Horizontal spacing between rectangles (0-100%, relative to image width)"),
      regions::percent_parameter(
          "spacing_y", 10,
          "Vertical spacing between rectangles (0-100%, relative to image height)"),
      OperationParameter(
          {.name = "invert",
           .param_type = ParameterType::BOOL,
           .default_value = false,
           .description = "Invert mask (True = remove regions, False = keep only regions)"}),
  };
}

// The last two arguments, the image size, go unused: the fill takes its bounds from the mask
// itself.
void RectCrop::_apply_single_rect(Image& mask, int64_t x, int64_t y, int64_t w, int64_t h, int64_t,
                                  int64_t) {
  regions::fill_clamped_rect(mask, x, y, w, h);
}

// The pitch is size plus gap, so spacing is measured between edges: start_x 10, rect_w 20 and
// spacing_x 5 put the left edges at 10, 35 and 60.
void RectCrop::_apply_matrix_rects(Image& mask, const regions::CellMatrix& cells, int64_t rect_w,
                                   int64_t rect_h) {
  const int64_t W = mask.cols();
  const int64_t H = mask.rows();
  for (int64_t r = 0; r < cells.rows; ++r) {
    for (int64_t c = 0; c < cells.cols; ++c) {
      const int64_t left = cells.start_x + c * (rect_w + cells.spacing_x);
      const int64_t top = cells.start_y + r * (rect_h + cells.spacing_y);
      // Must come before the fill, which moves rectangles into the image: with W 100, a cell at
      // left 100 would otherwise mark pixels at the right border.
      if (left >= W || top >= H) continue;
      _apply_single_rect(mask, left, top, rect_w, rect_h, W, H);
    }
  }
}

std::optional<Image> RectCrop::do_apply(const CaptureSet& image_stack,
                                        const std::optional<Image>& current_mask,
                                        const ParamMap& params) {
  const std::string method = "RectCrop.apply";
  const ParamReader args = read_params(params);
  const double x = regions::required_percent(args, "x", method);
  const double y = regions::required_percent(args, "y", method);
  const double w = regions::required_percent(args, "w", method);
  const double h = regions::required_percent(args, "h", method);
  const int64_t rows = regions::cell_count(args, "rows");
  const int64_t cols = regions::cell_count(args, "cols");
  const double spacing_x = regions::percent(args, "spacing_x");
  const double spacing_y = regions::percent(args, "spacing_y");
  const bool invert = args.flag("invert");

  Image mask = image_stack.empty_mask();
  const int H = mask.rows();
  const int W = mask.cols();
  const regions::PercentRect g = regions::percent_rect(x, y, w, h, spacing_x, spacing_y, W, H);
  if (rows == 1 && cols == 1) {
    _apply_single_rect(mask, g.x_abs, g.y_abs, g.w_abs, g.h_abs, W, H);
  } else {
    _apply_matrix_rects(mask, regions::cell_matrix(g, rows, cols), g.w_abs, g.h_abs);
  }
  // Inverting has to precede the intersection. Done afterwards, it would switch on pixels that
  // current_mask had excluded.
  if (invert) mask = regions::not_mask(mask);
  if (current_mask) return regions::and_masks(*current_mask, mask);
  return mask;
}

std::optional<Image> RectCrop::do_preview(const CaptureSet& image_stack,
                                          const std::optional<Image>&, const ParamMap& params) {
  // Passing nullopt skips the intersection in do_apply, so the incoming mask has no effect on the
  // preview.
  return apply(image_stack, std::nullopt, params);
}

OperationModule box_crop_module() { return mask_operation_module<RectCrop>("box_crop"); }

}  // namespace vx

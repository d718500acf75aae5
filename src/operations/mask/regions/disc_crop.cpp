/*
 * Builds a mask from one disc or a grid of equal discs by filling horizontal pixel runs. do_apply
 * converts the percentages to pixels, hands them to the single or the matrix helper, then inverts
 * on request and finally intersects with the incoming mask. The matrix helper calls the single one
 * for each centre it accepts, and integer arithmetic there decides how wide each row of a disc is.
 */
#include "operations/mask/regions/disc_crop.h"

#include <algorithm>
#include <cmath>

#include "capture/capture_group.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

namespace {

// The largest d with d * d <= n (n >= 0).
int64_t isqrt(int64_t n) {
  // The floating-point root is only a first guess, since rounding can leave it off; the two loops
  // correct it in exact integers. For n 24 the guess is 4, and it stays because 16 <= 24 < 25.
  int64_t d = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
  while (d > 0 && d * d > n) --d;
  while ((d + 1) * (d + 1) <= n) ++d;
  return d;
}

}  // namespace

std::vector<OperationParameter> CircleCrop::get_parameters() {
  return {
      regions::percent_parameter("x", 50, "Center X coordinate (0-100%, relative to image width)"),
      regions::percent_parameter("y", 50, "Center Y coordinate (0-100%, relative to image height)"),
      regions::percent_parameter("radius", 10, "Circle radius (0-100%, relative to image width)"),
      regions::count_parameter("rows", "Number of rows in matrix (1 = single circle)"),
      regions::count_parameter("cols", "Number of columns in matrix (1 = single circle)"),
      regions::percent_parameter(
          "spacing_x", 0,
          "Horizontal spacing between circle centers (0-100%, relative to image width)"),
      regions::percent_parameter(
          "spacing_y", 0,
          "Vertical spacing between circle centers (0-100%, relative to image height)"),
      OperationParameter(
          {.name = "invert",
           .param_type = ParameterType::BOOL,
           .default_value = false,
           .description = "Invert mask (True = remove circles, False = keep only circles)"}),
  };
}

// For each row, the widest dx with dx * dx + dy * dy <= r * r gives the run to fill. With radius 5
// and dy 3, 25 - 9 leaves 16, so dx is 4 and the run is 9 pixels wide.
void CircleCrop::_apply_single_circle(Image& mask, int64_t center_x, int64_t center_y,
                                      int64_t radius, int64_t W, int64_t H) {
  // Keeps the writes inside the mask even if the caller passes a larger size.
  W = std::min<int64_t>(W, mask.cols());
  H = std::min<int64_t>(H, mask.rows());
  // A negative radius counts by its magnitude; otherwise top would lie below bottom and no row
  // would be filled.
  const int64_t r = radius < 0 ? -radius : radius;
  const int64_t r2 = r * r;
  // Rows stay within r of the centre, which also keeps the argument of isqrt from going negative.
  const int64_t top = std::max<int64_t>(0, center_y - r);
  const int64_t bottom = std::min<int64_t>(H - 1, center_y + r);
  for (int64_t row = top; row <= bottom; ++row) {
    const int64_t dy = row - center_y;
    const int64_t dx = isqrt(r2 - dy * dy);
    const int64_t left = std::max<int64_t>(0, center_x - dx);
    const int64_t right = std::min<int64_t>(W - 1, center_x + dx);
    // The run can lie wholly beside the image: center_x -10 and dx 4 give left 0 and right -6, a
    // reversed range for std::fill.
    if (left > right) continue;
    uint8_t* p = mask.mutable_row<uint8_t>(static_cast<int>(row));
    std::fill(p + left, p + right + 1, uint8_t{1});
  }
}

// Spacing runs from centre to centre and the radius is not added, so spacing 0 puts all discs on
// the same spot.
void CircleCrop::_apply_matrix_circles(Image& mask, const regions::CellMatrix& centres,
                                       int64_t radius) {
  const int64_t W = mask.cols();
  const int64_t H = mask.rows();
  for (int64_t row = 0; row < centres.rows; ++row) {
    for (int64_t col = 0; col < centres.cols; ++col) {
      const int64_t cx = centres.start_x + col * centres.spacing_x;
      const int64_t cy = centres.start_y + row * centres.spacing_y;
      // Tests the centre, not the disc: with W 100 and radius 10, a centre at 105 is dropped
      // although its disc would reach columns 95 to 99.
      if (cx < 0 || cx >= W || cy < 0 || cy >= H) continue;
      _apply_single_circle(mask, cx, cy, radius, W, H);
    }
  }
}

std::optional<Image> CircleCrop::do_apply(const CaptureSet& image_stack,
                                          const std::optional<Image>& current_mask,
                                          const ParamMap& params) {
  const std::string method = "CircleCrop.apply";
  const ParamReader args = read_params(params);
  const double x = regions::required_percent(args, "x", method);
  const double y = regions::required_percent(args, "y", method);
  const double radius = regions::required_percent(args, "radius", method);
  const int64_t rows = regions::cell_count(args, "rows");
  const int64_t cols = regions::cell_count(args, "cols");
  const double spacing_x = regions::percent(args, "spacing_x");
  const double spacing_y = regions::percent(args, "spacing_y");
  const bool invert = args.flag("invert");

  Image mask = image_stack.empty_mask();
  const int H = mask.rows();
  const int W = mask.cols();
  const int64_t cx = regions::percent_to_pixels(x, W);
  const int64_t cy = regions::percent_to_pixels(y, H);
  const int64_t r = regions::percent_to_pixels(radius, W);
  // Each axis scales by its own dimension, so on a 200 x 100 image 25 percent means 50 pixels
  // across but 25 down.
  const int64_t sx = regions::percent_to_pixels(spacing_x, W);
  const int64_t sy = regions::percent_to_pixels(spacing_y, H);
  if (rows == 1 && cols == 1) {
    _apply_single_circle(mask, cx, cy, r, W, H);
  } else {
    _apply_matrix_circles(mask, {cx, cy, rows, cols, sx, sy}, r);
  }
  // Inverts before intersecting, so pixels excluded by current_mask stay excluded.
  if (invert) mask = regions::not_mask(mask);
  if (current_mask) return regions::and_masks(*current_mask, mask);
  return mask;
}

std::optional<Image> CircleCrop::do_preview(const CaptureSet& image_stack,
                                            const std::optional<Image>&, const ParamMap& params) {
  return apply(image_stack, std::nullopt, params);
}

OperationModule disc_crop_module() { return mask_operation_module<CircleCrop>("disc_crop"); }

}  // namespace vx

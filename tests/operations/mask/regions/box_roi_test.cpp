/*
 * Checks the rectangle matrix region step from three sides: the mask returned by apply, the green
 * outlines it leaves in viz_overlay, and the separate regions from get_roi_regions. The captures
 * are blank, so just the percentages and the image size decide the result. Each apply replaces the
 * overlay, so the overlay has to be read before the next call on the same object. The mask and the
 * regions follow different rules at the image edge, and the tests pin both.
 */
#include "operations/mask/regions/box_roi.h"

#include <gtest/gtest.h>

#include "operations/mask/regions/region_fixtures.h"

namespace vx {
namespace {

using test::capture_sized;
using test::is_box;
using test::kBlackRgb;
using test::kGreenRgb;
using test::rgb_at;
using test::true_pixels;

// The geometry overrides equal keys in `more`, so a test can vary counts and spacings without
// disturbing the box.
ParamMap rect(double x, double y, double w, double h, ParamMap more = {}) {
  more["x"] = x;
  more["y"] = y;
  more["w"] = w;
  more["h"] = h;
  return more;
}

TEST(RectRoiClass, Parameters) {
  const std::vector<OperationParameter> params = RectRoi::get_parameters();
  ASSERT_EQ(params.size(), 8u);
  const char* names[] = {"x", "y", "w", "h", "rows", "cols", "spacing_x", "spacing_y"};
  const int defaults[] = {50, 50, 10, 10, 1, 1, 10, 10};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(params[i].name, names[i]);
    EXPECT_EQ(params[i].default_value, Value(defaults[i]));
    // Positions 4 and 5 are the two counts, with a range of 1 to 20; the percentages run from 0 to
    // 100. The tests below still pass a count of 0, which yields no cells instead of an error.
    EXPECT_EQ(params[i].min_value, Value(i == 4 || i == 5 ? 1 : 0));
    EXPECT_EQ(params[i].max_value, Value(i == 4 || i == 5 ? 20 : 100));
  }
  EXPECT_EQ(params[4].param_type, ParameterType::INT);
  EXPECT_EQ(params[0].description, "X center of first ROI (0-100%, relative to image width)");
}

TEST(RectRoiApply, DefaultRectangleAndItsOutline) {
  auto cap = capture_sized(800, 600);
  RectRoi op;
  const ParamMap defaults = operation_class_of<RectRoi>().get_default_params();
  const Image m = *op.apply(*cap, std::nullopt, defaults);
  EXPECT_TRUE(is_box(m, 360, 440, 270, 330));
  const Image& overlay = *op.viz_overlay;
  // Corners (270, 360) and (330, 440), two pixels thick.
  EXPECT_EQ(rgb_at(overlay, 400, 270), kGreenRgb);
  EXPECT_EQ(rgb_at(overlay, 400, 330), kGreenRgb);
  EXPECT_EQ(rgb_at(overlay, 440, 300), kGreenRgb);
  EXPECT_EQ(rgb_at(overlay, 400, 300), kBlackRgb);
  // As one channel the overlay has three columns per pixel, so 1 + 3 * 300 is the green channel of
  // column 300. One-pixel lines would give exactly 2 there, one for the top edge and one for the
  // bottom.
  EXPECT_GT(cv::countNonZero(overlay.mat().reshape(1).col(1 + 3 * 300)), 2);

  // Percent to pixels truncates the product: 15 % of 333 is 49, 30 % is 99.
  auto narrow = capture_sized(100, 333);
  // Half the width is cut to whole pixels as well: 99 - 49 / 2 = 75, and 75 + 49 = 124.
  EXPECT_TRUE(is_box(*op.apply(*narrow, std::nullopt, rect(30, 50, 15, 10)), 45, 55, 75, 124));
}

TEST(RectRoiApply, EdgesZeroSizesAndTheMatrix) {
  auto cap = capture_sized(500, 500);
  RectRoi op;
  // x = 0: the box is moved in with its width, the outline is not.
  EXPECT_TRUE(is_box(*op.apply(*cap, std::nullopt, rect(0, 50, 20, 10)), 225, 275, 0, 100));
  // The box is 100 wide around column 0, so its outline runs from -50 to 50 and its right side
  // shows at column 50, while the mask covers columns 0 to 99.
  EXPECT_EQ(rgb_at(*op.viz_overlay, 225, 50), kGreenRgb);
  EXPECT_EQ(rgb_at(*op.viz_overlay, 250, 50), kGreenRgb);
  EXPECT_EQ(rgb_at(*op.viz_overlay, 250, 99), kBlackRgb);

  EXPECT_TRUE(is_box(*op.apply(*cap, std::nullopt, rect(50, 50, 0, 10)), 225, 275, 250, 251));
  // Column 500 does not exist, so the one-pixel box falls back to column 499.
  EXPECT_TRUE(is_box(*op.apply(*cap, std::nullopt, rect(100, 50, 0, 10)), 225, 275, 499, 500));

  // 2 x 3 cells of 100 x 100, 25 apart.
  const ParamMap grid =
      rect(10, 10, 20, 20, {{"rows", 2}, {"cols", 3}, {"spacing_x", 5}, {"spacing_y", 5}});
  const Image m = *op.apply(*cap, std::nullopt, grid);
  EXPECT_EQ(true_pixels(m), 6 * 100 * 100);
  for (int r0 : {0, 125}) {
    for (int c0 : {0, 125, 250}) EXPECT_EQ(test::set_in(m, r0, r0 + 100, c0, c0 + 100), 10000);
  }
  // That cell covers columns 125 to 224; its outline is drawn at 125 + 100 = 225, one past the
  // last mask column.
  EXPECT_EQ(rgb_at(*op.viz_overlay, 50, 225), kGreenRgb);  // second cell's right side

  // rows 0 gives nothing; each apply starts from a black overlay.
  const Image none = *op.apply(*cap, std::nullopt, rect(10, 10, 20, 20, {{"rows", 0}}));
  EXPECT_EQ(true_pixels(none), 0);
  EXPECT_EQ(cv::countNonZero(op.viz_overlay->mat().reshape(1)), 0);

  // With a current mask only its pixels inside the rectangles remain.
  const Image current = test::mask_of(500, 500, {{0, 0, 500, 50}});
  // The current mask holds rows 0 to 49, which cut the three upper cells in half and miss the
  // lower row at 125.
  EXPECT_EQ(true_pixels(*op.apply(*cap, current, grid)), 3 * 100 * 50);
  // Further parameters are ignored.
  EXPECT_TRUE(op.apply(*cap, std::nullopt, rect(50, 50, 10, 10, {{"other", "x"}}))
                  ->equals(*op.apply(*cap, std::nullopt, rect(50, 50, 10, 10))));
}

TEST(RectRoiApply, RefusesMissingAndOutOfRangeValues) {
  auto cap = capture_sized(50, 50);
  RectRoi op;
  ParamMap p = rect(50, 50, 10, 10);
  p.erase("w");
  // Caught by hand because the message is checked too; ADD_FAILURE is reached when nothing is
  // thrown.
  try {
    op.apply(*cap, std::nullopt, p);
    ADD_FAILURE() << "no failure";
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "RectRoi.apply: parameter 'w' is required");
  }
  EXPECT_THROW(op.apply(*cap, std::nullopt, rect(50, 50, 10, 10, {{"rows", 21}})), ValueError);
  EXPECT_THROW(op.apply(*cap, std::nullopt, rect(50, 50, 10, 10, {{"cols", 1e12}})), ValueError);
  EXPECT_THROW(op.apply(*cap, std::nullopt, rect(1e300, 50, 10, 10)), ValueError);
  EXPECT_THROW(op.apply(*cap, std::nullopt, rect(50, 50, 10, 10, {{"spacing_x", "wide"}})),
               TypeError);
  // The mask has 40 rows and the capture 50; differing sizes are refused, not padded or cropped.
  EXPECT_THROW(op.apply(*cap, test::mask_of(40, 50, {}), rect(50, 50, 10, 10)), ValueError);
}

TEST(RectRoiRegions, OneRegionPerCellThatStartsInsideTheImage) {
  auto cap = capture_sized(500, 500);
  RectRoi op;
  ParamMap grid =
      rect(10, 10, 20, 20, {{"rows", 2}, {"cols", 3}, {"spacing_x", 5}, {"spacing_y", 5}});
  RoiRegions r = op.get_roi_regions(*cap, grid);
  ASSERT_EQ(r.size(), 6u);
  // Regions come row by row: index 4 is the second row's middle cell, at row 125 and column 4 % 3
  // * 125 = 125, labelled "5".
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r[i].label, std::to_string(i + 1));
    const int r0 = i < 3 ? 0 : 125;
    const int c0 = static_cast<int>(i % 3) * 125;
    EXPECT_TRUE(is_box(r[i].mask(), r0, r0 + 100, c0, c0 + 100)) << i;
  }
  // Asking for regions draws nothing, so an overlay exists only after apply.
  EXPECT_FALSE(op.viz_overlay.has_value());

  // Cells at 350, 450 and 550: the third is dropped, the second cut.
  ParamMap row = rect(80, 50, 20, 10, {{"cols", 3}, {"spacing_x", 0}});
  r = op.get_roi_regions(*cap, row);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(is_box(r[1].mask(), 225, 275, 450, 500));
  EXPECT_EQ(r[1].label, "2");

  // The 1 x 1 cell past the edge is dropped here (apply shrinks it instead).
  ParamMap edge = rect(100, 50, 0, 10);
  EXPECT_TRUE(op.get_roi_regions(*cap, edge).empty());
  ParamMap no_rows = rect(10, 10, 20, 20, {{"rows", 0}});
  EXPECT_TRUE(op.get_roi_regions(*cap, no_rows).empty());

  // Missing parameters: one region over the whole image.
  ParamMap empty;
  r = op.get_roi_regions(*cap, empty);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(true_pixels(r[0].mask()), 500 * 500);
  // The caller's map is left as it was; no defaults are written into it.
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vx

/*
 * Checks the rectangle crop on blank captures of 480 rows by 640 columns, where one percent is 6.4
 * pixels across and 4.8 down, so the expected boxes can be worked out by hand. The rect helper
 * builds the parameters, apply or preview returns a bool mask, and the fixtures compare that mask
 * with a half-open box or count its set pixels. Single boxes, matrices, inversion, a current mask
 * and refused input are covered in turn.
 */
#include "operations/mask/regions/box_crop.h"

#include <gtest/gtest.h>

#include "operations/mask/regions/region_fixtures.h"

namespace vx {
namespace {

using test::capture_sized;
using test::is_box;
using test::true_pixels;

// The four geometry values are written last, so they win over the same keys in `more`, which
// carries counts, spacings and invert.
ParamMap rect(double x, double y, double w, double h, ParamMap more = {}) {
  more["x"] = x;
  more["y"] = y;
  more["w"] = w;
  more["h"] = h;
  return more;
}

TEST(RectCropClass, Parameters) {
  const std::vector<OperationParameter> params = RectCrop::get_parameters();
  ASSERT_EQ(params.size(), 9u);
  EXPECT_EQ(params[8].name, "invert");
  EXPECT_EQ(params[8].default_value, Value(false));
  EXPECT_EQ(params[6].default_value, Value(10));
  EXPECT_EQ(params[0].description, "X center (0-100%, relative to image width)");
}

TEST(RectCrop, WorkedExampleOn640x480) {
  auto cap = capture_sized(480, 640);
  RectCrop op;
  // 10 % gives 64 x 48 around the centre (320, 240): columns 320 - 32 to 320 + 32, rows 240 - 24
  // to 240 + 24.
  EXPECT_TRUE(is_box(*op.apply(*cap, std::nullopt, rect(50, 50, 10, 10)), 216, 264, 288, 352));

  // 2 x 4 cells 64 x 48, starting at columns 288, 416, 544 and 672 (skipped).
  const Image m = *op.apply(
      *cap, std::nullopt,
      rect(50, 50, 10, 10, {{"rows", 2}, {"cols", 4}, {"spacing_x", 10}, {"spacing_y", 10}}));
  EXPECT_EQ(true_pixels(m), 6 * 64 * 48);
  // The third cell of the second row, which starts at 216 + 48 + 48 = 312.
  EXPECT_EQ(test::set_in(m, 312, 360, 544, 608), 64 * 48);
  EXPECT_EQ(test::set_in(m, 0, 480, 608, 640), 0);
  EXPECT_FALSE(op.viz_overlay.has_value());
}

TEST(RectCrop, EdgesAndCounts) {
  auto cap = capture_sized(480, 640);
  RectCrop op;
  struct Case {
    const char* what;
    ParamMap params;
    std::array<int, 4> box;  // rows [r0, r1), columns [c0, c1); all -1: nothing set
  };
  // A lone box and a matrix cell part ways at column 640: the first is pulled back to column 639,
  // the second is dropped. A count of two is enough to switch.
  const Case cases[] = {
      {"zero width: the centre column", rect(50, 50, 0, 10), {216, 264, 320, 321}},
      {"moved in with its full width", rect(0, 50, 10, 10), {216, 264, 0, 64}},
      {"cut at the right edge", rect(100, 50, 10, 10), {216, 264, 608, 640}},
      {"past the edge: the last column", rect(100, 50, 0, 10), {216, 264, 639, 640}},
      {"a matrix cell past the edge is skipped",
       rect(100, 50, 0, 10, {{"cols", 2}}),
       {-1, -1, -1, -1}},
      {"no rows", rect(50, 50, 10, 10, {{"rows", 0}}), {-1, -1, -1, -1}},
      {"negative columns", rect(50, 50, 10, 10, {{"cols", -2}}), {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    const Image m = *op.apply(*cap, std::nullopt, c.params);
    if (c.box[0] < 0) {
      EXPECT_EQ(true_pixels(m), 0) << c.what;
    } else {
      EXPECT_TRUE(is_box(m, c.box[0], c.box[1], c.box[2], c.box[3])) << c.what;
    }
  }
  // One row of three goes the matrix way: three boxes side by side.
  const Image three =
      *op.apply(*cap, std::nullopt, rect(10, 50, 10, 10, {{"cols", 3}, {"spacing_x", 5}}));
  // The first box starts at 64 - 32 = 32 and the step is 64 + 32 = 96, so the boxes start at
  // columns 32, 128 and 224.
  EXPECT_EQ(true_pixels(three), 3 * 64 * 48);
  EXPECT_EQ(test::set_in(three, 216, 264, 96, 128), 0);  // the gap
  EXPECT_EQ(test::set_in(three, 216, 264, 128, 192), 64 * 48);
  // rows 0 inverted keeps everything.
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt,
                                  rect(50, 50, 10, 10, {{"rows", 0}, {"invert", true}}))),
            480 * 640);
}

TEST(RectCrop, InvertCurrentMaskAndPreview) {
  auto cap = capture_sized(480, 640);
  RectCrop op;
  const Image current = test::mask_of(480, 640, {{0, 0, 320, 480}});
  const Image kept = *op.apply(*cap, current, rect(50, 50, 10, 10));
  // The current mask ends at column 320, so 32 of the box's 64 columns survive.
  EXPECT_TRUE(is_box(kept, 216, 264, 288, 320));
  const Image cleared = *op.apply(*cap, current, rect(50, 50, 10, 10, {{"invert", true}}));
  EXPECT_EQ(true_pixels(cleared), 320 * 480 - 32 * 48);
  EXPECT_EQ(test::set_in(cleared, 216, 264, 288, 320), 0);
  EXPECT_EQ(test::true_pixels(current), 320 * 480);  // unchanged

  const Image nothing = Image::zeros(480, 640, DType::Bool);
  // Combining with the all-false mask would leave nothing, so a full box shows that preview does
  // not use it.
  EXPECT_TRUE(is_box(*op.preview(*cap, nothing, rect(50, 50, 10, 10)), 216, 264, 288, 352));

  const CaptureSet bare("bare");
  // Without an image there is no size to take, and inverting a 0 x 0 mask adds no pixels.
  const Image empty = *op.apply(bare, std::nullopt, rect(50, 50, 10, 10, {{"invert", true}}));
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 0);

  ParamMap missing = rect(50, 50, 10, 10);
  missing.erase("h");
  EXPECT_THROW(op.apply(*cap, std::nullopt, missing), TypeError);
  EXPECT_THROW(op.apply(*cap, test::mask_of(10, 10, {}), rect(50, 50, 10, 10)), ValueError);
  ParamMap listed = rect(50, 50, 10, 10);
  listed["h"] = Value::list({1, 2});
  EXPECT_THROW(op.apply(*cap, std::nullopt, listed), TypeError);
}

}  // namespace
}  // namespace vx

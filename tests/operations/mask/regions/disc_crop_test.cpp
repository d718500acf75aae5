#include "operations/mask/regions/disc_crop.h"

#include <gtest/gtest.h>

#include "operations/mask/regions/region_fixtures.h"

namespace vx {
namespace {

using test::capture_sized;
using test::true_pixels;

ParamMap disc(double x, double y, double radius, ParamMap more = {}) {
  more["x"] = x;
  more["y"] = y;
  more["radius"] = radius;
  return more;
}

// Every pixel within `r` of (cx, cy), counted pixel by pixel.
Image brute_disc(int rows, int cols, int64_t cx, int64_t cy, int64_t r) {
  Image m = Image::zeros(rows, cols, DType::Bool);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      if ((col - cx) * (col - cx) + (row - cy) * (row - cy) <= r * r) {
        m.mutable_mat().at<uint8_t>(row, col) = 1;
      }
    }
  }
  return m;
}

TEST(CircleCropClass, Parameters) {
  const std::vector<OperationParameter> params = CircleCrop::get_parameters();
  ASSERT_EQ(params.size(), 8u);
  EXPECT_EQ(params[2].name, "radius");
  EXPECT_EQ(params[5].default_value, Value(0));  // spacing 0, unlike the rectangles
  EXPECT_EQ(params[7].description,
            "Invert mask (True = remove circles, False = keep only circles)");
}

TEST(CircleCrop, WorkedExampleOn640x480) {
  auto cap = capture_sized(480, 640);
  CircleCrop op;
  const Image m = *op.apply(*cap, std::nullopt, disc(50, 50, 10));
  EXPECT_TRUE(m.equals(brute_disc(480, 640, 320, 240, 64)));
  EXPECT_EQ(m.mat().at<uint8_t>(240, 384), 1);  // exactly 64 away
  EXPECT_EQ(m.mat().at<uint8_t>(240, 385), 0);
  EXPECT_EQ(test::set_in(m, 0, 176, 0, 640), 0);
  EXPECT_EQ(test::set_in(m, 176, 177, 0, 640), 1);
  EXPECT_EQ(test::set_in(m, 305, 480, 0, 640), 0);

  // Centres 128 apart at 320, 448, 576 (the third cut at the edge); with a
  // fourth column the centre at 704 is skipped.
  const Image three =
      *op.apply(*cap, std::nullopt, disc(50, 50, 10, {{"cols", 3}, {"spacing_x", 20}}));
  Image expected = brute_disc(480, 640, 320, 240, 64);
  for (int64_t cx : {448, 576}) {
    cv::bitwise_or(expected.mat(), brute_disc(480, 640, cx, 240, 64).mat(), expected.mutable_mat());
  }
  EXPECT_TRUE(three.equals(expected));
  EXPECT_TRUE(op.apply(*cap, std::nullopt, disc(50, 50, 10, {{"cols", 4}, {"spacing_x", 20}}))
                  ->equals(three));
}

TEST(CircleCrop, EdgesCountsAndInversion) {
  auto cap = capture_sized(480, 640);
  CircleCrop op;
  const Image dot = *op.apply(*cap, std::nullopt, disc(50, 50, 0));
  EXPECT_EQ(true_pixels(dot), 1);
  EXPECT_EQ(dot.mat().at<uint8_t>(240, 320), 1);

  // A centre on column W: the half inside is set; in a matrix it is skipped.
  const Image half = *op.apply(*cap, std::nullopt, disc(100, 50, 10));
  EXPECT_TRUE(half.equals(brute_disc(480, 640, 640, 240, 64)));
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt, disc(100, 50, 10, {{"rows", 2}}))), 0);

  // Spacing 0 puts every circle of a matrix on the first.
  EXPECT_TRUE(op.apply(*cap, std::nullopt, disc(50, 50, 10, {{"rows", 3}, {"cols", 3}}))
                  ->equals(*op.apply(*cap, std::nullopt, disc(50, 50, 10))));

  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt, disc(50, 50, 100))), 480 * 640);
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt, disc(50, 50, 100, {{"invert", true}}))), 0);
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt, disc(50, 50, 10, {{"cols", 0}}))), 0);
  EXPECT_EQ(
      true_pixels(*op.apply(*cap, std::nullopt, disc(50, 50, 10, {{"cols", 0}, {"invert", true}}))),
      480 * 640);

  // On a wide capture the radius (percent of the width) reaches past the
  // top and bottom.
  const Image wide = *op.apply(*cap, std::nullopt, disc(50, 50, 50));
  EXPECT_TRUE(wide.equals(brute_disc(480, 640, 320, 240, 320)));
  EXPECT_GT(test::set_in(wide, 0, 1, 0, 640), 0);
  EXPECT_GT(test::set_in(wide, 479, 480, 0, 640), 0);

  // Inverted with a current mask: the mask with the disc cleared.
  const Image current = test::mask_of(480, 640, {{0, 0, 640, 240}});
  const Image cleared = *op.apply(*cap, current, disc(50, 50, 10, {{"invert", true}}));
  const Image full = brute_disc(480, 640, 320, 240, 64);
  EXPECT_EQ(true_pixels(cleared), 640 * 240 - test::set_in(full, 0, 240, 0, 640));
  EXPECT_TRUE(op.preview(*cap, Image::zeros(480, 640, DType::Bool), disc(50, 50, 10))
                  ->equals(brute_disc(480, 640, 320, 240, 64)));

  const CaptureSet bare("bare");
  EXPECT_EQ(op.apply(bare, std::nullopt, disc(50, 50, 10))->total(), 0u);
  EXPECT_THROW(op.apply(*cap, std::nullopt, ParamMap{{"x", 50}, {"y", 50}}), TypeError);
  EXPECT_THROW(op.apply(*cap, std::nullopt, disc(50, 50, 10, {{"rows", 100}})), ValueError);
}

}  // namespace
}  // namespace vx

/*
 * Checks how SaveRGBImage turns pictures of several element types into 8-bit ones, and what its
 * run puts into the result record. The conversion is compared with hand-worked values, then
 * between a held and a deferred copy of the same pixels, and last as the input of the captioned
 * picture.
 */
#include "operations/result/color/rgb_export.h"

#include <gtest/gtest.h>

#include <limits>

#include "operations/framework/colormap.h"
#include "operations/result/band_fixture.h"
#include "support/deferred_image.h"

namespace vx {
namespace {

// A 1 x n x 3 picture whose three channels hold the same values.
Image picture_of(DType t, const std::vector<double>& values) {
  const Image plane = test::image_of(t, {values});
  cv::Mat merged;
  cv::merge(std::vector<cv::Mat>{plane.mat(), plane.mat(), plane.mat()}, merged);
  return Image(merged, t);
}

// Reads row 0 alone, which stays clear of the caption rows below the picture.
std::vector<double> first_channel(const Image& picture, int cols) {
  std::vector<double> out;
  for (int c = 0; c < cols; ++c) out.push_back(picture.at(0, c, 0));
  return out;
}

TEST(SaveRGBImage, ConversionToEightBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    DType type;
    std::vector<double> in, out;
  };
  // Floats are clipped to 0..1, multiplied by 255 and truncated: 0.25 gives 63.75 and so 63, and
  // NaN becomes 0. For uint16 the high byte is kept, so 255 gives 0 and 4095 gives 15; uint8
  // passes unchanged.
  const std::vector<Case> cases = {
      {DType::Float32, {0.0, 0.25, 0.5, 1.0, 1.7, -0.2, nan}, {0, 63, 127, 255, 255, 0, 0}},
      {DType::Float64, {0.0, 0.25, 0.5, 1.0, 1.7, -0.2}, {0, 63, 127, 255, 255, 0}},
      {DType::UInt16, {255, 256, 4095, 65535}, {0, 1, 15, 255}},
      {DType::UInt8, {0, 7, 255}, {0, 7, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dtype_name(c.type));
    const Image converted = SaveRGBImage::to_8bit(picture_of(c.type, c.in));
    EXPECT_EQ(converted.dtype(), DType::UInt8);
    EXPECT_EQ(converted.channels(), 3);
    EXPECT_EQ(first_channel(converted, static_cast<int>(c.in.size())), c.out);
  }
}

// A photograph's picture is converted from blocks of its rows: the same
// bytes, and the full-size picture is not made.
TEST(SaveRGBImage, ADeferredPictureIsConvertedByRows) {
  for (const DType t : {DType::Float32, DType::UInt16}) {
    SCOPED_TRACE(dtype_name(t));
    cv::Mat values(517, 333, CV_MAKETYPE(dtype_cv_depth(t), 3));
    if (t == DType::Float32) {
      // The range reaches past 0 and 1 so that clipping at both ends is compared too.
      cv::randu(values, -0.1, 1.1);
    } else {
      // The upper limit of randu is exclusive, so 65536 lets 65535 occur.
      cv::randu(values, 0, 65536);
    }
    const Image held(values, t);
    const Image deferred = test::deferred_copy(held);
    EXPECT_TRUE(SaveRGBImage::to_8bit(deferred).equals(SaveRGBImage::to_8bit(held)));
    // Has to follow the conversion: it shows that converting did not leave the full picture loaded
    // in the deferred image.
    EXPECT_FALSE(deferred.holds_pixels());
  }
}

TEST(SaveRGBImage, PictureWithCaption) {
  const Image rgb = picture_of(DType::Float32, {0.5, 1.0, 0.0});
  const auto capture = test::band_capture({{"CLR", {{"RGB", rgb}}}}, "Plant7_A_masked");
  // The run must succeed with these two parameters present, even though colormap_name holds a
  // number.
  const ResultRecord r = SaveRGBImage().run(*capture, nullptr, {{"bins", 3}, {"colormap_name", 5}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.metrics || r.data || r.histogram_csv_data);
  ASSERT_EQ(r.images->size(), 1u);
  const Image& pic = test::picture(r, "rgb_image");
  const Image expected = ColormapMixin::_add_metadata_overlay(SaveRGBImage::to_8bit(rgb),
                                                              "RGB Image", "Plant7_A_masked");
  EXPECT_TRUE(pic.equals(expected));
  EXPECT_GT(pic.rows(), 1);
  // The caption leaves the source row as it was: 0.5, 1.0 and 0.0 appear as 127, 255 and 0.
  EXPECT_EQ(first_channel(pic, 3), (std::vector<double>{127, 255, 0}));
}

}  // namespace
}  // namespace vx

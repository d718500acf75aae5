/*
 * Small images with known samples check the plain mean, the mean under a mask and the means of a
 * whole series. plain_mean() and masked_mean() differ in how they treat NaN: the first passes it
 * on, the second skips it. frame_means() applies either rule to a list of frames, with one
 * MaskPixels built once and shared by the series.
 */
#include "measurements/kinetic/kinetic_means.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "support/fake_measurements.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the width from the first row, so at least one row is needed and the rows must be equally
// long.
Image u16(std::initializer_list<std::initializer_list<int>> rows) {
  Image img = Image::zeros(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size()),
                           DType::UInt16);
  int r = 0;
  for (const auto& row : rows) {
    int c = 0;
    for (int v : row) img.mutable_mat().at<uint16_t>(r, c++) = static_cast<uint16_t>(v);
    ++r;
  }
  return img;
}

TEST(KineticMeans, PlainMeanOfEverySample) {
  // The sum, 65541, no longer fits 16 bits, so the samples must be added up in a wider type.
  EXPECT_EQ(plain_mean(u16({{1, 2}, {3, 65535}})), (1.0 + 2.0 + 3.0 + 65535.0) / 4.0);
  EXPECT_EQ(plain_mean(u16({{0, 0, 6}})), 2.0);  // zero pixels count
  // A view into a larger frame reads only its own samples.
  const Image big = u16({{1, 2, 3}, {4, 5, 6}});
  // The view covers 2, 3, 5 and 6, which average 4. Its rows are not contiguous in memory, so
  // reading straight on would pick up 4 instead of 5.
  EXPECT_EQ(plain_mean(Image(big.mat()(cv::Range(0, 2), cv::Range(1, 3)), DType::UInt16)), 4.0);

  cv::Mat f(1, 3, CV_32F);
  f.at<float>(0) = 1.0f;
  f.at<float>(1) = std::nanf("");
  f.at<float>(2) = 2.0f;
  EXPECT_TRUE(std::isnan(plain_mean(Image(f, DType::Float32))));
  EXPECT_TRUE(std::isnan(plain_mean(Image::zeros(0, 0, DType::UInt16))));

  cv::Mat rgb(1, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  // Every channel counts as a sample: two pixels of 1, 2, 3 give 12 / 6 = 2.
  EXPECT_EQ(plain_mean(Image(rgb, DType::UInt8)), 2.0);
}

TEST(KineticMeans, MaskedMeanSkipsNaNAndReportsEmptySelections) {
  const Image mask = test::bool_image({{1, 0, 1}});
  EXPECT_EQ(masked_mean(u16({{10, 1000, 20}}), mask), 15.0);
  EXPECT_TRUE(std::isnan(masked_mean(u16({{10, 1000, 20}}), test::bool_image({{0, 0, 0}}))));

  cv::Mat d(1, 3, CV_64F);
  d.at<double>(0) = kNaN;
  d.at<double>(1) = 7.0;
  d.at<double>(2) = 4.0;
  // The mask selects NaN and 4; the NaN is left out of the count too, so the mean is 4 and not 2.
  // The 7 is not selected.
  EXPECT_EQ(masked_mean(Image(d, DType::Float64), mask), 4.0);
  // Once the NaN is skipped nothing is left, which counts as an empty selection.
  EXPECT_TRUE(std::isnan(masked_mean(Image(d, DType::Float64), test::bool_image({{1, 0, 0}}))));

  // A 0/255 mask selects the same pixels as a bool one.
  cv::Mat bytes(1, 3, CV_8U, cv::Scalar(0));
  bytes.at<uint8_t>(1) = 255;
  EXPECT_EQ(masked_mean(u16({{10, 1000, 20}}), Image(bytes, DType::UInt8)), 1000.0);

  EXPECT_THROW(masked_mean(u16({{1, 2}}), mask), IndexError);
  // A mask with several channels is refused when the MaskPixels is built, before any frame is
  // involved.
  EXPECT_THROW(MaskPixels(Image(cv::Mat(1, 3, CV_8UC3, cv::Scalar(1)), DType::UInt8)), ValueError);
}

TEST(KineticMeans, FrameMeansInOrderWithOneMaskForAll) {
  std::vector<Image> frames;
  for (int k = 0; k < 300; ++k) {
    frames.emplace_back(cv::Mat(8, 9, CV_16UC1, cv::Scalar(k)), DType::UInt16);
    // Raising one of the 72 pixels by 72 lifts the mean by exactly 1, to k + 1. Under the
    // two-pixel mask below, the mean is (k + 72 + k) / 2 = k + 36.
    frames.back().mutable_mat().at<uint16_t>(0, 0) = static_cast<uint16_t>(k + 72);
  }
  const std::vector<double> plain = frame_means(frames);
  Image mask = Image::zeros(8, 9, DType::Bool);
  mask.mutable_mat().at<uint8_t>(0, 0) = 1;
  mask.mutable_mat().at<uint8_t>(7, 8) = 1;
  const std::vector<double> masked = frame_means(frames, MaskPixels(mask));
  ASSERT_EQ(plain.size(), 300u);
  ASSERT_EQ(masked.size(), 300u);
  for (int k = 0; k < 300; ++k) {
    EXPECT_EQ(plain[k], k + 1.0);
    EXPECT_EQ(masked[k], k + 36.0);
  }
  // A 9 x 8 mask has as many pixels as an 8 x 9 frame, so the shapes must be compared, not the
  // sizes.
  EXPECT_THROW(frame_means(frames, MaskPixels(Image::zeros(9, 8, DType::Bool))), IndexError);
  EXPECT_TRUE(frame_means(std::vector<Image>{}).empty());
}

}  // namespace
}  // namespace vx

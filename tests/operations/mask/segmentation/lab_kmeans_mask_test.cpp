/*
 * Tests for the mask that splits the pixels of a Lab image into two clusters and keeps one side of
 * a line between them in the A/B plane. Pixels with L above zero, inside the current mask if there
 * is one, are clustered; the line, shifted by the bias, is then applied to the whole image, and
 * the result passes through inversion, clean-up and the constraint. When no pixel qualifies, a
 * fixed line at B = 128 takes over. Colour input without Lab frames is first converted to 8-bit
 * Lab.
 */
#include "operations/mask/segmentation/lab_kmeans_mask.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/array_ops.h"
#include "operations/mask/segmentation/segmentation_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using Lab = LabDualChannelAutoSegmentationWith3DKMeans;
using test::capture_of;
using test::filled;
using test::paint;
using test::true_pixels;

const char* const kWrapped = "LAB K-means segmentation failed. Check logs or contact support.";
const char* const kEmpty =
    "No pixels matched the K-means LAB segmentation. Try adjusting the bias or post-processing "
    "settings.";

// All planes start at 0, and a pixel left at L = 0 takes no part in the clustering, so a test must
// paint L to make a region count.
struct LabImages {
  Image l = filled(20, 20, DType::UInt8);
  Image a = filled(20, 20, DType::UInt8);
  Image b = filled(20, 20, DType::UInt8);
  // Paints the box with one Lab colour.
  void colour(int r0, int r1, int c0, int c1, int L, int A, int B) {
    paint(l, r0, r1, c0, c1, cv::Scalar(L));
    paint(a, r0, r1, c0, c1, cv::Scalar(A));
    paint(b, r0, r1, c0, c1, cv::Scalar(B));
  }
  std::shared_ptr<CaptureSet> capture() const {
    return capture_of({{"CLR", {{"L", l}, {"A", a}, {"B", b}}}});
  }
};

class LabKMeans : public ::testing::Test {
 protected:
  // Large images are clustered on a random sample, so a fixed seed keeps the tests repeatable.
  void SetUp() override { Lab::seed_sampling(11); }
  Lab op;
};

// The centres in the A/B plane are (100, 170) and (150, 110). K-means numbers its clusters in no
// fixed order, so the kept side is chosen by the greater B; the swapped image checks that position
// does not matter either.
TEST_F(LabKMeans, TwoColoursKeepTheSideOfTheGreaterB) {
  LabImages lab;
  lab.colour(0, 20, 0, 10, 150, 100, 170);   // yellowish: greater B
  lab.colour(0, 20, 10, 20, 150, 150, 110);  // the other cluster
  test::LogCapture log;
  EXPECT_TRUE(test::is_box(*op.apply(*lab.capture(), std::nullopt, {}), 0, 20, 0, 10));
  EXPECT_TRUE(log.has("DEBUG", "3D LAB K-means: Using 400 relevant pixels for clustering"));
  EXPECT_TRUE(log.has("DEBUG",
                      "LabDualChannelAutoSegmentationWith3DKMeans.apply: Using L, A and "
                      "B channels from CLR measurement"));

  // The same with the other colour first in the image.
  LabImages swapped;
  swapped.colour(0, 20, 0, 10, 150, 150, 110);
  swapped.colour(0, 20, 10, 20, 150, 100, 170);
  EXPECT_TRUE(test::is_box(*op.apply(*swapped.capture(), std::nullopt, {}), 0, 20, 10, 20));
}

// Both centres fall on B = 150 and the test is strict, so pixels at exactly 150 are dropped and
// the mask is empty. A bias of -5 moves the line by 0.2 * -5 = -1 to 149, which all 400 pixels
// exceed.
TEST_F(LabKMeans, IdenticalCentresGiveAHorizontalLineAtTheirB) {
  LabImages lab;
  lab.colour(0, 20, 0, 20, 100, 128, 150);
  test::expect_value_error([&] { op.apply(*lab.capture(), std::nullopt, {}); }, kEmpty);
  ParamMap p;
  p["bias"] = -5;  // the line at B = 149
  EXPECT_EQ(true_pixels(*op.apply(*lab.capture(), std::nullopt, p)), 400);
}

TEST_F(LabKMeans, FallbackLineAndTheBiasScale) {
  // L = 0 everywhere: no pixel to cluster, the line B = 128 (+ 0.2 x bias).
  LabImages lab;
  const int bs[] = {108, 109, 128, 129, 148, 149};
  for (int i = 0; i < 6; ++i) lab.colour(0, 20, i, i + 1, 0, 128, bs[i]);
  const struct {
    double bias;
    int kept;
  } cases[] = {{0.0, 3}, {100.0, 1}, {-100.0, 5}};
  for (const auto& c : cases) {
    ParamMap p;
    p["bias"] = c.bias;
    test::LogCapture log;
    EXPECT_EQ(true_pixels(*op.apply(*lab.capture(), std::nullopt, p)), c.kept * 20) << c.bias;
    EXPECT_TRUE(log.has("WARNING",
                        "3D LAB K-means: No relevant pixels found, using fallback "
                        "line"));
  }
}

TEST_F(LabKMeans, FloatRgbIsBroughtToEightBitsSoTheFallbackLineKeepsPixels) {
  // Yellowish green and blue grey, as a 0..1 float composite.
  Image rgb = filled(20, 20, DType::Float32, 0.0, 3);
  paint(rgb, 0, 20, 0, 10, cv::Scalar(0.4, 0.7, 0.1));
  paint(rgb, 0, 20, 10, 20, cv::Scalar(0.3, 0.3, 0.6));
  // 8-bit Lab stores neutral colour as B = 128, whereas OpenCV's float Lab centres B on 0. Without
  // the conversion to 8 bits, the line at 128 would lie above the B values of both halves.
  const auto cap = capture_of({{"CLR", {{"RGB", rgb}}}});
  EXPECT_TRUE(test::is_box(*op.apply(*cap, std::nullopt, {}), 0, 20, 0, 10));

  // An empty current mask leaves no pixel to cluster: the fallback line
  // selects the yellowish half before the constraint empties the result.
  test::LogCapture log;
  test::expect_value_error([&] { op.apply(*cap, filled(20, 20, DType::Bool), {}); }, kEmpty);
  EXPECT_TRUE(log.has("DEBUG",
                      "LabDualChannelAutoSegmentationWith3DKMeans.apply: Initial mask "
                      "created, positive pixels: 200"));

  // Stacked 8-bit channels take the same way through the conversion.
  const Image u8(rgb.mat() * 255.0, DType::Float32);
  std::vector<cv::Mat> planes;
  cv::split(arr::astype(u8, DType::UInt8).mat(), planes);
  const auto stacked = capture_of({{"CLR",
                                    {{"Red", Image(planes[0], DType::UInt8)},
                                     {"Green", Image(planes[1], DType::UInt8)},
                                     {"Blue", Image(planes[2], DType::UInt8)}}}});
  EXPECT_TRUE(test::is_box(*op.apply(*stacked, std::nullopt, {}), 0, 20, 0, 10));
}

TEST_F(LabKMeans, InversionComesBeforeCleaningAndTheConstraintAfter) {
  LabImages lab;
  lab.colour(0, 20, 0, 20, 150, 100, 170);
  lab.colour(5, 15, 5, 15, 150, 150, 110);  // 100 pixels
  lab.colour(0, 2, 18, 20, 150, 150, 110);  // 4 pixels
  // Before inversion the background is the selected part. Cleaning at that point would keep it,
  // and the 4-pixel corner would reappear after inverting; inverted first, the corner is a small
  // object and goes.
  ParamMap p;
  p["invert"] = true;
  p["remove_small_objects"] = true;
  p["min_object_size"] = 50;
  EXPECT_TRUE(test::is_box(*op.apply(*lab.capture(), std::nullopt, p), 5, 15, 5, 15));
  // The current mask also chooses the clustered pixels; the preview does not.
  const Image current = test::bool_box(20, 20, 0, 20, 0, 10);
  // The constraint leaves 10 * 5 = 50 pixels of the box. Cleaning after it would remove them,
  // since an object of exactly min_object_size is dropped.
  EXPECT_TRUE(test::is_box(*op.apply(*lab.capture(), current, p), 5, 15, 5, 10));
  EXPECT_TRUE(test::is_box(*op.preview(*lab.capture(), current, p), 5, 15, 5, 15));
}

TEST_F(LabKMeans, LargeImagesAreClusteredOnASample) {
  LabImages lab;
  lab.l = filled(110, 100, DType::UInt8, 150);
  lab.a = filled(110, 100, DType::UInt8, 100);
  lab.b = filled(110, 100, DType::UInt8, 170);
  paint(lab.a, 60, 110, 0, 100, cv::Scalar(150));
  paint(lab.b, 60, 110, 0, 100, cv::Scalar(110));
  test::LogCapture log;
  // The sample serves to find the centres; the mask still covers the full image, and the log
  // counts the relevant pixels and not the sampled ones.
  EXPECT_TRUE(test::is_box(*op.apply(*lab.capture(), std::nullopt, {}), 0, 60, 0, 100));
  EXPECT_TRUE(log.has("DEBUG", "3D LAB K-means: Using 11000 relevant pixels for clustering"));
}

TEST_F(LabKMeans, VerticalLineKeepsTheSideOfTheFirstCentre) {
  // Centres (100, 150) and (150, 150): the line A = 125.
  cv::Mat a = (cv::Mat_<uint8_t>(1, 4) << 90, 124, 126, 160);
  const Image A(a, DType::UInt8);
  const Image B = filled(1, 4, DType::UInt8, 150);
  // Two points with the same A give a line without a finite slope, so no B can be computed on it
  // and the side must follow from A: 124 is kept and 126 is not. This inner mask uses 255 and 0,
  // not 1 and 0.
  const Image m = op._get_dual_channel_mask(A, B, {{125.0f, -50.0f}, {125.0f, 350.0f}});
  EXPECT_EQ(m.at(0, 0), 255);
  EXPECT_EQ(m.at(0, 1), 255);
  EXPECT_EQ(m.at(0, 2), 0);
  EXPECT_EQ(m.at(0, 3), 0);
}

TEST_F(LabKMeans, FailuresAreWrappedWithTheirCause) {
  {
    test::LogCapture log;
    test::expect_wrapped([&] { op.apply(*capture_of({}), std::nullopt, {}); }, kWrapped,
                         "ValueError", "CLR measurement not found in image stack");
    EXPECT_TRUE(log.has("ERROR",
                        "LabDualChannelAutoSegmentationWith3DKMeans.apply: Error in 3D "
                        "LAB segmentation - CLR measurement not found in image stack"));
  }
  {
    test::LogCapture log;
    const auto no_images = capture_of({{"CLR", {{"L", filled(2, 2, DType::UInt8)}}}});
    test::expect_wrapped([&] { op.apply(*no_images, std::nullopt, {}); }, kWrapped, "ValueError",
                         "CLR measurement must have R/G/B/RGB/L/A/B channels");
    EXPECT_TRUE(log.has("WARNING",
                        "LabDualChannelAutoSegmentationWith3DKMeans.apply: CLR "
                        "measurement must have L, A and B channels or RGB image"));
  }
  // One relevant pixel cannot form two clusters.
  LabImages one;
  one.l.mutable_mat().at<uint8_t>(3, 3) = 50;
  test::expect_wrapped([&] { op.apply(*one.capture(), std::nullopt, {}); }, kWrapped, "ValueError",
                       "more clusters than elements");
  // Stacked 16-bit frames cannot be converted.
  const auto u16 = capture_of({{"CLR",
                                {{"Red", filled(2, 2, DType::UInt16)},
                                 {"Green", filled(2, 2, DType::UInt16)},
                                 {"Blue", filled(2, 2, DType::UInt16)}}}});
  // The Lab conversion of OpenCV takes 8-bit or float input, and the frames reach it unscaled.
  test::expect_wrapped([&] { op.apply(*u16, std::nullopt, {}); }, kWrapped, "Exception");
  LabImages lab;
  lab.colour(0, 20, 0, 10, 150, 100, 170);
  test::expect_wrapped([&] { op.apply(*lab.capture(), filled(3, 3, DType::Bool, 1), {}); },
                       kWrapped, "ValueError", "current_mask");
}

TEST_F(LabKMeans, ArgumentErrorsComeFirst) {
  LabImages lab;
  const auto cap = lab.capture();
  // Text is not parsed as a number, and an explicit null does not stand for the default; both are
  // refused before anything is logged.
  for (const auto& [name, value] : {std::pair<const char*, Value>{"bias", "1"},
                                    {"input_channel", 3},
                                    {"min_object_size", Value()}}) {
    ParamMap p;
    p[name] = value;
    test::LogCapture log;
    EXPECT_THROW(op.apply(*cap, std::nullopt, p), TypeError) << name;
    EXPECT_TRUE(log.records().empty());
  }
}

TEST(LabParameters, BiasThenThePostProcessingParameters) {
  const auto params = Lab::get_parameters();
  ASSERT_EQ(params.size(), 7u);
  EXPECT_EQ(params[0].name, "bias");
  EXPECT_EQ(params[0].default_value, Value(0.0));
  EXPECT_EQ(params[0].max_value, Value(100.0));
  EXPECT_EQ(params[6].name, "invert");
}

}  // namespace
}  // namespace vx

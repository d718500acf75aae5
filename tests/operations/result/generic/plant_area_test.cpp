/*
 * Checks that PlantSize counts the mask's foreground pixels and reports count, total and share as
 * three metrics, or gives an error record when the capture has no mask. masked() wraps a hand-made
 * mask in a capture, the operation runs on it, and size_of() reads the metrics back as a Size for
 * comparison. The captures hold no measurements, so the results rest on the mask alone.
 */
#include "operations/result/generic/plant_area.h"

#include <gtest/gtest.h>

#include "capture/capture_group.h"
#include "operations/result/band_fixture.h"

namespace vx {
namespace {

// A capture carrying `mask` as its applied mask (no measurements, so the
// mask is kept exactly as given).
std::shared_ptr<CaptureSet> masked(const Image& mask) {
  return CaptureSet("Plant7_A").apply_mask(mask);
}

struct Size {
  int64_t pixels;
  int64_t total;
  double coverage;
};

Size size_of(const ResultRecord& r) {
  // The error text is read only when the expectation fails, so an unset error is never
  // dereferenced.
  EXPECT_FALSE(r.error) << *r.error;
  return {test::metrics_of(r).at("generic.plant_size.pixels").as_int(),
          test::metrics_of(r).at("generic.plant_size.total_pixels").as_int(),
          test::metrics_of(r).at("generic.plant_size.coverage_percentage").as_real()};
}

TEST(PlantSize, PixelsTotalAndCoverage) {
  struct Case {
    const char* what;
    Image mask;
    Size expected;
  };
  Image three = Image::zeros(2, 2, DType::UInt8, 3);
  three.mutable_mat().at<cv::Vec3b>(0, 0) = {0, 0, 7};  // one channel set: one pixel
  three.mutable_mat().at<cv::Vec3b>(1, 1) = {9, 9, 9};
  // A pixel counts when a channel is above zero, so of -1, -5, 2 and 0 only the 2 counts. Coverage
  // is a percentage rounded to three decimals: 2 of 3 gives 66.667. A mask without pixels gives
  // 0.0 instead of a division by zero.
  const std::vector<Case> cases = {
      {"1 of 3", test::image_of(DType::Bool, {{1, 0, 0}}), {1, 3, 33.333}},
      {"2 of 3", test::image_of(DType::Bool, {{1, 1, 0}}), {2, 3, 66.667}},
      {"all false", Image::zeros(480, 640, DType::Bool), {0, 307200, 0.0}},
      {"no rows", Image::zeros(0, 5, DType::Bool), {0, 0, 0.0}},
      {"one row of 10",
       test::image_of(DType::Float64, {{1, 2, 0, 0, 3, 0, 0, 0, 4, 0}}),
       {4, 10, 40.0}},
      {"signed", test::image_of(DType::Int16, {{-1, -5, 2, 0}}), {1, 4, 25.0}},
      {"three channels", three, {2, 4, 50.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResultRecord r = PlantSize().run(*masked(c.mask), nullptr, {});
    const Size s = size_of(r);
    EXPECT_EQ(s.pixels, c.expected.pixels);
    EXPECT_EQ(s.total, c.expected.total);
    EXPECT_EQ(s.coverage, c.expected.coverage);
    EXPECT_FALSE(r.images || r.data || r.agg_roi_batch || r.histogram_csv_data);
  }
}

TEST(PlantSize, MetricsInOrderAndUnaffectedByParameters) {
  const auto capture = masked(test::image_of(DType::Bool, {{1, 0, 0}}));
  const ResultRecord r = PlantSize().run(*capture, nullptr, {{"bins", 5}, {"x", "y"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : test::metrics_of(r)) keys.push_back(k);
  // Comparing vectors makes the order count: sorting by name would put the coverage first.
  EXPECT_EQ(keys, (std::vector<std::string>{"generic.plant_size.pixels",
                                            "generic.plant_size.total_pixels",
                                            "generic.plant_size.coverage_percentage"}));
  EXPECT_TRUE(test::metrics_of(r).at("generic.plant_size.pixels").is_int());
}

TEST(PlantSize, NoMask) {
  const ResultRecord r = PlantSize().run(CaptureSet("Plant7_A"), nullptr, {});
  EXPECT_EQ(r.error, std::optional<std::string>("Mask not found in capture"));
  EXPECT_FALSE(r.metrics);
}

TEST(PlantSize, LargeMaskCountedInParallelStripes) {
  Image mask = Image::zeros(1500, 1000, DType::Bool);
  // cv::Rect takes x, y, width and height: 300 columns by 400 rows give 120000 pixels, 8 percent
  // of 1500 x 1000.
  mask.mutable_mat()(cv::Rect(100, 200, 300, 400)).setTo(1);
  const Size s = size_of(PlantSize().run(*masked(mask), nullptr, {}));
  EXPECT_EQ(s.pixels, 120000);
  EXPECT_EQ(s.coverage, 8.0);
}

}  // namespace
}  // namespace vx

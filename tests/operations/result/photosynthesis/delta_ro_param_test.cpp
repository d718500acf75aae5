#include "operations/result/photosynthesis/delta_ro_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.h"
#include "operations/result/photosynthesis/psd_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::Grid;

const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// F0 100 and Fm 500 everywhere. (VI, VJ) per pixel: (0.5, 0.25), (0.75,
// 0.5), (0.25, 0.25) with Fi = Fj, (0.25, 0.5) with Fi below Fj, (0.5, NaN),
// (0.8, 0.1), (0.1, 0.05), (0.25, NaN), (NaN, 0.25).
test::PsdFrames delta_frames() {
  test::PsdFrames f;
  f.f0 = test::filled(100);
  f.fj = Grid{{200, 300, 200}, {300, 100, 140}, {120, 500, 200}};
  f.fi = Grid{{300, 400, 200}, {200, 300, 420}, {140, 200, 500}};
  f.fm = test::filled(500);
  return f;
}

// Caller-supplied (VI, VJ): ratios 1.3 and -0.2, then 1 - VJ = 0, VI NaN,
// VI infinite, 1 - VJ negative.
Image supplied_vi() { return test::float_image({{-0.3f, 1.2f, 0.5f, kNaNf, kInf, 0.2f}}); }
Image supplied_vj() { return test::float_image({{0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 1.2f}}); }

class DeltaR0Image : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureSet> capture() {
    return test::psd_capture_of(dir_.path(), delta_frames());
  }
  test::TempDir dir_;
};

TEST_F(DeltaR0Image, FromTheCapturesVIAndVJ) {
  const InductionImage r = DeltaR0::_calculate_delta_ro_param(*capture());
  EXPECT_EQ(r.v_low, 0.0);
  EXPECT_EQ(r.v_high, 1.0);
  const std::vector<float> p = test::pixels(r.image);
  EXPECT_NEAR(p[0], 0.5 / 0.75, 1e-6);
  EXPECT_EQ(p[1], 0.5f);
  EXPECT_NEAR(p[5], 0.2 / 0.9, 1e-6);
  EXPECT_NEAR(p[6], 0.9 / 0.95, 1e-6);
  // Fi = Fj and Fi below Fj although VI and VJ are valid; VJ or VI NaN.
  for (int i : {2, 3, 4, 7, 8}) EXPECT_TRUE(std::isnan(p[static_cast<size_t>(i)])) << i;
}

TEST_F(DeltaR0Image, SuppliedImagesWithoutAnyMeasurement) {
  const auto empty = test::empty_capture();
  const InductionImage r = DeltaR0::_calculate_delta_ro_param(*empty, supplied_vi(), supplied_vj());
  const std::vector<float> p = test::pixels(r.image);
  EXPECT_EQ(p[0], 1.0f);  // 1.3 clipped
  EXPECT_EQ(p[1], 0.0f);  // -0.2 clipped
  for (int i : {2, 3, 4, 5}) EXPECT_TRUE(std::isnan(p[static_cast<size_t>(i)])) << i;

  // Automatic contrast over the two numbers 1.3 and -0.2.
  const InductionImage a =
      DeltaR0::_calculate_delta_ro_param(*empty, supplied_vi(), supplied_vj(), true);
  const double hi = 1.0f - -0.3f, lo = (1.0f - 1.2f) / 1.0f;
  EXPECT_NEAR(a.v_low, lo + (hi - lo) * 0.02, 1e-6);
  EXPECT_NEAR(a.v_high, lo + (hi - lo) * 0.98, 1e-6);

  // Images of two shapes.
  EXPECT_THROW(DeltaR0::_calculate_delta_ro_param(*empty, supplied_vi(),
                                                  test::float_image({{0.5f}, {0.5f}})),
               ValueError);
}

TEST_F(DeltaR0Image, ReusesEarlierImagesWithoutTouchingThem) {
  const Image vi = supplied_vi();
  const Image vj = supplied_vj();
  ResultMap previous;
  previous["photosynthesis.vi"] = test::data_record("photosynthesis.vi", vi);
  previous["photosynthesis.vj"] = test::data_record("photosynthesis.vj", vj);
  // The capture has no PSD measurement: only the sentinels can give a result.
  const ResultRecord r = DeltaR0().run(*test::empty_capture(), &previous, {});
  ASSERT_FALSE(r.error) << *r.error;
  const std::vector<float> p = test::pixels(r.data->at("photosynthesis.delta_ro_param"));
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_TRUE(vi.equals(supplied_vi()));
  EXPECT_TRUE(vj.equals(supplied_vj()));
  EXPECT_TRUE(
      previous.at("photosynthesis.vi").data->at("photosynthesis.vi").shares_buffer_with(vi));

  // A VI record that failed counts as absent: VI is computed, and fails here.
  previous["photosynthesis.vi"] = ResultRecord::failure("Failed to calculate VI: x");
  test::LogCapture logs;
  const ResultRecord f = DeltaR0().run(*test::empty_capture(), &previous, {});
  EXPECT_EQ(f.error,
            "Failed to calculate delta_ro_param: PSD measurement not found in capture for VI "
            "calculation");
  EXPECT_EQ(test::problem_records(logs), std::vector<std::string>{"ERROR: " + *f.error});
}

TEST_F(DeltaR0Image, ValueRangeMustBeAList) {
  const auto empty = test::empty_capture();
  try {
    // Refused before VI is looked for on a capture that has none.
    DeltaR0::_calculate_delta_ro_param(*empty, std::nullopt, std::nullopt, false, Value());
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "value_range must be a list of two numbers, got nothing");
  }
  const ResultRecord r = DeltaR0().run(*empty, nullptr, {{"value_range", Value()}});
  EXPECT_EQ(r.error,
            "Failed to calculate delta_ro_param: value_range must be a list of two numbers, got "
            "nothing");
}

TEST_F(DeltaR0Image, RunDefaultsToCividis) {
  const auto cap = capture();
  auto picture = [&](const ParamMap& params) {
    const ResultRecord r = DeltaR0().run(*cap, nullptr, params);
    if (r.error) {
      ADD_FAILURE() << *r.error;
      return Image();
    }
    return std::get<Image>(r.images->at("delta_ro_param_colormap"));
  };
  const Image by_default = picture({});
  EXPECT_TRUE(by_default.equals(picture({{"colormap_name", "cividis"}})));
  EXPECT_FALSE(by_default.equals(picture({{"colormap_name", "gnuplot2"}})));
}

}  // namespace
}  // namespace vx

/*
 * Checks VI, (Fi - F0) / (Fm - F0), computed from the frames of a PSD measurement. A pixel has a
 * value only where F0 < Fi < Fm and is NaN elsewhere, and the values are then clipped to a fixed
 * range or to limits taken from the valid pixels. The tests call the calculation directly for
 * pixels and limits, and the run for the record, its rounded metrics and its errors.
 */
#include "operations/result/photosynthesis/vi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "operations/result/photosynthesis/psd_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::Grid;

// Row 0: VI 0.5, Fi = F0, Fi = Fm. Row 1: Fi below F0, Fm below Fi, VI 0.2.
// Row 2: VI 0.9, 0.75 and Fm = F0.
test::PsdFrames vi_frames() {
  test::PsdFrames f;
  f.f0 = Grid{{100, 100, 100}, {300, 100, 100}, {0, 100, 400}};
  // Fj has no part in VI, so one constant serves for the whole frame.
  f.fj = test::filled(50);
  f.fi = Grid{{300, 100, 500}, {200, 600, 180}, {900, 400, 400}};
  f.fm = Grid{{500, 500, 500}, {500, 500, 500}, {1000, 500, 400}};
  return f;
}

class VIImage : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureSet> capture(const test::PsdFrames& f = vi_frames()) {
    // The counter gives each capture its own directory, so frames written for one cannot mix with
    // those of another.
    const auto dir = dir_.path() / std::to_string(++loads_);
    std::filesystem::create_directories(dir);
    return test::psd_capture_of(dir, f);
  }
  test::TempDir dir_;
  int loads_ = 0;
};

TEST_F(VIImage, ValuesWhereF0BelowFiBelowFm) {
  const InductionImage r = VI::_calculate_vi(*capture());
  EXPECT_EQ(r.v_low, 0.0);
  EXPECT_EQ(r.v_high, 1.0);
  const std::vector<float> p = test::pixels(r.image);
  EXPECT_EQ(p[0], 0.5f);
  EXPECT_EQ(p[5], 0.2f);
  EXPECT_EQ(p[6], 0.9f);
  EXPECT_EQ(p[7], 0.75f);
  // Both bounds are strict: Fi = F0 and Fi = Fm give NaN, not 0 and 1.
  for (int i : {1, 2, 3, 4, 8}) EXPECT_TRUE(std::isnan(p[static_cast<size_t>(i)])) << i;
}

TEST_F(VIImage, NarrowRangeAndAutomaticContrast) {
  const auto cap = capture();
  std::vector<float> p =
      test::pixels(VI::_calculate_vi(*cap, false, Value::list({0.3, 0.8})).image);
  EXPECT_EQ(p[0], 0.5f);
  EXPECT_EQ(p[5], 0.3f);
  EXPECT_EQ(p[6], 0.8f);

  // Sorted 0.2, 0.5, 0.75, 0.9: ranks 0.06 and 2.94.
  const InductionImage a = VI::_calculate_vi(*cap, true);
  // The pixels are float32, so the limits are derived from the widened floats; the double 0.2
  // would differ by about 3e-9, more than the tolerance.
  const double lo = 0.2f, hi = 0.9f, third = 0.75f;
  // The rank 0.06 is 0.02 x 3 for four sorted values, so the limit lies 6 % of the way from 0.2 to
  // 0.5, at about 0.218.
  EXPECT_NEAR(a.v_low, lo + (0.5 - lo) * 0.06, 1e-9);
  EXPECT_NEAR(a.v_high, third + (hi - third) * 0.94, 1e-9);
  p = test::pixels(a.image);
  EXPECT_EQ(p[5], static_cast<float>(a.v_low));
  EXPECT_EQ(p[6], static_cast<float>(a.v_high));
}

TEST_F(VIImage, RunRecordAndPreviousResultsPlayNoPart) {
  const auto cap = capture();
  ResultMap previous;
  // An earlier VI full of nines would show in the image if the run reused it.
  previous["photosynthesis.vi"] =
      test::data_record("photosynthesis.vi", test::float_image({{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}));
  const ResultRecord with = VI().run(*cap, &previous, {});
  const ResultRecord without = VI().run(*cap, nullptr, {});
  ASSERT_FALSE(with.error) << *with.error;
  ASSERT_FALSE(without.error) << *without.error;
  EXPECT_TRUE(with.data->at("photosynthesis.vi").equals(without.data->at("photosynthesis.vi")));
  // Mean of 0.5, 0.2, 0.9, 0.75 as float32 values: 0.58749999...
  EXPECT_EQ(with.metrics->at("photosynthesis.vi.average"), Value(0.587));
}

TEST_F(VIImage, MissingFiLogsTwice) {
  test::PsdFrames f = vi_frames();
  // One record comes from the lookup of the frame, the other from the run that gives up because of
  // it.
  f.fi.reset();
  const auto cap = capture(f);
  test::LogCapture logs;
  const ResultRecord r = VI().run(*cap, nullptr, {});
  const std::string message =
      "Failed to calculate VI: Required images (F0, Fi, Fm) not found in PSD measurement for VI "
      "calculation";
  EXPECT_EQ(r.error, message);
  EXPECT_EQ(
      test::problem_records(logs),
      (std::vector<std::string>{"ERROR: Image Fi not found in measurement", "ERROR: " + message}));
}

}  // namespace
}  // namespace vx

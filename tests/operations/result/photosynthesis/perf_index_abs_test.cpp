/*
 * Checks PERF_INDEX_ABS on 3 x 3 captures whose pixels each exercise one rule of the formula. PSD
 * frames are written, loaded and given an M0 in their metadata, then the tests call either the
 * calculation itself, which throws on failure, or run(), which turns a failure into an error
 * record. They cover invalid pixels, the display range, the check of M0, and the reuse of a VJ
 * image from earlier results.
 */
#include "operations/result/photosynthesis/perf_index_abs.h"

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

// With M0 0.5, (Fv/Fm) x (Fv/F0) x (1 - VJ) / M0 per pixel: 4.8; F0 = 0;
// Fm = F0; Fm below F0; VJ NaN (Fj = F0); about 194 (clipped to 25); 3.2;
// 2.0; 1.6.
test::PsdFrames pi_frames() {
  // Pixel 0 traced: Fv = 500 - 100 = 400 and VJ = (200 - 100) / 400 = 0.25, so 0.8 x 4 x 0.75 /
  // 0.5 = 4.8.
  test::PsdFrames f;
  f.f0 = Grid{{100, 0, 500}, {500, 100, 10}, {100, 200, 100}};
  f.fj = Grid{{200, 100, 500}, {450, 100, 20}, {300, 300, 400}};
  f.fm = Grid{{500, 500, 500}, {400, 500, 1000}, {500, 600, 500}};
  return f;
}

// Matches the 3 x 3 shape of pi_frames(), as a VJ image is combined with the frames pixel by
// pixel.
Image constant_float(float value) {
  return test::float_image({{value, value, value}, {value, value, value}, {value, value, value}});
}

// Supplies PSD measurements that a test can still change before they go into a capture.
class PerfIndexAbs : public ::testing::Test {
 protected:
  std::shared_ptr<PSDMeasurement> load(const test::PsdFrames& f = pi_frames()) {
    // A new numbered directory for each load, so that a test loading several captures does not
    // overwrite the files of an earlier one.
    const auto dir = dir_.path() / std::to_string(++loads_);
    std::filesystem::create_directories(dir);
    auto psd = test::load_psd(dir, f);
    // Set after loading; tests that need another M0 overwrite or erase this entry.
    psd->metadata()["m0"] = 0.5;
    return psd;
  }
  test::TempDir dir_;
  int loads_ = 0;
};

TEST_F(PerfIndexAbs, ValuesValidityAndTheDefaultRange) {
  const auto cap = test::capture_of(load());
  const InductionImage r = PERF_INDEX_ABS::_calculate_perf_index_abs(*cap);
  EXPECT_EQ(r.v_low, 0.0);
  EXPECT_EQ(r.v_high, 25.0);
  const std::vector<float> p = test::pixels(r.image);
  EXPECT_NEAR(p[0], 4.8, 1e-5);
  // About 194 before clipping: values above the range are set to its upper end, not blanked.
  EXPECT_EQ(p[5], 25.0f);
  EXPECT_NEAR(p[6], 3.2, 1e-5);
  EXPECT_NEAR(p[7], 2.0, 1e-5);
  EXPECT_NEAR(p[8], 1.6, 1e-5);
  // Invalid pixels stay NaN; clipping must not turn them into 0 or 25.
  for (int i : {1, 2, 3, 4}) EXPECT_TRUE(std::isnan(p[static_cast<size_t>(i)])) << i;

  // A VJ above 1 gives a negative index, clipped to 0.
  const std::vector<float> q =
      test::pixels(PERF_INDEX_ABS::_calculate_perf_index_abs(*cap, constant_float(1.5f)).image);
  // 0.8 x 4 x (1 - 1.5) / 0.5 = -3.2, which the clip raises to 0.
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_TRUE(std::isnan(q[1]));
}

TEST_F(PerfIndexAbs, AutomaticContrastAndItsFallback) {
  const auto cap = test::capture_of(load());
  const InductionImage a = PERF_INDEX_ABS::_calculate_perf_index_abs(*cap, std::nullopt, true);
  // Sorted about 1.6, 2.0, 3.2, 4.8, 194.04: ranks 0.08 and 3.92.
  EXPECT_NEAR(a.v_low, 1.6 + 0.4 * 0.08, 1e-5);
  EXPECT_GT(a.v_high, 4.8 + (194.0 - 4.8) * 0.92);
  EXPECT_LT(a.v_high, 4.8 + (194.1 - 4.8) * 0.92);

  // Fm = F0 makes each pixel invalid, so there are no percentiles to take and the range returns to
  // 0 to 25.
  test::PsdFrames flat;
  flat.f0 = test::filled(300);
  flat.fj = test::filled(300);
  flat.fm = test::filled(300);
  const InductionImage b =
      PERF_INDEX_ABS::_calculate_perf_index_abs(*test::capture_of(load(flat)), std::nullopt, true);
  EXPECT_EQ(b.v_low, 0.0);
  EXPECT_EQ(b.v_high, 25.0);
}

TEST_F(PerfIndexAbs, M0MustBeAFinitePositiveNumberBeforeVJIsComputed) {
  struct Case {
    std::optional<Value> m0;  // nullopt: no entry
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "None"},       {Value(), "None"},
      {Value(std::nan("")), "nan"}, {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value(0.0), "0.0"},          {Value(-0.0125), "-0.0125"},
  };
  // Without Fj: a VJ computation would fail with its own text.
  test::PsdFrames f = pi_frames();
  // With Fj gone, the M0 message below can appear just when M0 is checked first.
  f.fj.reset();
  for (const Case& c : cases) {
    auto psd = load(f);
    if (c.m0) {
      psd->metadata()["m0"] = *c.m0;
    } else {
      // load() has put 0.5 there, so a missing entry has to be made by erasing it.
      psd->metadata().erase("m0");
    }
    const ResultRecord r = PERF_INDEX_ABS().run(*test::capture_of(psd), nullptr, {});
    EXPECT_EQ(r.error, "Failed to calculate PERF_INDEX_ABS: M0 metadata invalid (m0=" + c.text +
                           ") for PERF_INDEX_ABS calculation");
  }
}

TEST_F(PerfIndexAbs, ATinyM0GivesInfinitiesThatTheClipBounds) {
  auto psd = load();
  // Positive and finite, so it passes the M0 check, but 2.4 / 1e-50 is far beyond the float32
  // range and becomes infinity, which is clipped to 25. The pixel with F0 = 0 is still NaN.
  psd->metadata()["m0"] = 1e-50;
  const std::vector<float> p =
      test::pixels(PERF_INDEX_ABS::_calculate_perf_index_abs(*test::capture_of(psd)).image);
  EXPECT_EQ(p[0], 25.0f);
  EXPECT_TRUE(std::isnan(p[1]));
}

TEST_F(PerfIndexAbs, ReusesTheEarlierVJImage) {
  test::PsdFrames f = pi_frames();
  f.fj.reset();
  const auto cap = test::capture_of(load(f));
  ResultMap previous;
  previous["photosynthesis.vj"] = test::data_record("photosynthesis.vj", constant_float(0.25f));
  const ResultRecord r = PERF_INDEX_ABS().run(*cap, &previous, {});
  ASSERT_FALSE(r.error) << *r.error;
  const std::vector<float> p = test::pixels(r.data->at("photosynthesis.perf_index_abs"));
  EXPECT_NEAR(p[0], 4.8, 1e-5);
  // The reused VJ of 0.25 gives 4.8 here; the frames' own Fj of 400 would have given 1.6.
  EXPECT_NEAR(p[8], 0.8 * 4 * 1.5, 1e-5);

  // The VJ operation failed: VJ is computed again, and fails the same way.
  previous["photosynthesis.vj"] = ResultRecord::failure("Failed to calculate VJ: x");
  // A failure record holds no image, so the calculation falls back to the frames, where Fj is
  // missing.
  EXPECT_EQ(PERF_INDEX_ABS().run(*cap, &previous, {}).error,
            "Failed to calculate PERF_INDEX_ABS: Required images (F0, Fj, Fm) not found in PSD "
            "measurement for VJ calculation");
}

TEST_F(PerfIndexAbs, MissingFmWhateverVJIsAtHand) {
  test::PsdFrames f = pi_frames();
  f.fm.reset();
  const auto cap = test::capture_of(load(f));
  ResultMap previous;
  previous["photosynthesis.vj"] = test::data_record("photosynthesis.vj", constant_float(0.25f));
  test::LogCapture logs;
  const ResultRecord r = PERF_INDEX_ABS().run(*cap, &previous, {});
  const std::string message =
      "Failed to calculate PERF_INDEX_ABS: Required images (F0, Fm) not found in PSD for "
      "PERF_INDEX_ABS calculation";
  EXPECT_EQ(r.error, message);
  EXPECT_EQ(
      test::problem_records(logs),
      (std::vector<std::string>{"ERROR: Image Fm not found in measurement", "ERROR: " + message}));
  // Called directly, the calculation throws instead of returning a failure record.
  EXPECT_THROW(PERF_INDEX_ABS::_calculate_perf_index_abs(*cap, std::nullopt, false, Value()),
               TypeError);
}

}  // namespace
}  // namespace vx

/*
 * Checks VJ, (Fj - F0) / (Fm - F0), computed from the frames of a PSD measurement. Pixels outside
 * F0 < Fj < Fm become NaN and stay out of the statistics, the histogram and the automatic limits.
 * The tests call the calculation directly for pixels and limits, then the run for metrics,
 * histogram rows and error texts. A capture without a single valid pixel still succeeds.
 */
#include "operations/result/photosynthesis/vj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "operations/result/photosynthesis/psd_fixture.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::Grid;

// Row 0: VJ 0.25, 0.5, 0.75. Row 1: Fj = F0, Fj = Fm, all equal. Row 2: Fj
// below F0, Fm below Fj, and VJ 0.1 from F0 = 0.
test::PsdFrames vj_frames() {
  test::PsdFrames f;
  f.f0 = Grid{{100, 100, 100}, {100, 100, 500}, {300, 100, 0}};
  f.fj = Grid{{200, 300, 400}, {100, 500, 500}, {200, 400, 100}};
  f.fi = test::filled(450);
  f.fm = Grid{{500, 500, 500}, {500, 500, 500}, {500, 300, 1000}};
  return f;
}

// True when all the listed pixels are NaN. It says nothing about the others, so valid pixels need
// their own checks.
bool nan_at(const std::vector<float>& p, std::initializer_list<int> at) {
  for (int i : at)
    if (!std::isnan(p[static_cast<size_t>(i)])) return false;
  return true;
}

class VJImage : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureSet> capture(const test::PsdFrames& f = vj_frames()) {
    // A new directory for each capture keeps frames of an earlier one from being read again.
    const auto dir = dir_.path() / std::to_string(++loads_);
    std::filesystem::create_directories(dir);
    return test::psd_capture_of(dir, f);
  }
  test::TempDir dir_;
  int loads_ = 0;
};

TEST_F(VJImage, ValuesWhereF0BelowFjBelowFm) {
  const InductionImage r = VJ::_calculate_vj(*capture());
  EXPECT_EQ(r.v_low, 0.0);
  EXPECT_EQ(r.v_high, 1.0);
  const std::vector<float> p = test::pixels(r.image);
  EXPECT_EQ(p[0], 0.25f);
  EXPECT_EQ(p[1], 0.5f);
  EXPECT_EQ(p[2], 0.75f);
  EXPECT_EQ(p[8], 0.1f);
  EXPECT_TRUE(nan_at(p, {3, 4, 5, 6, 7}));
}

TEST_F(VJImage, ClipsToTheValueRange) {
  const auto cap = capture();
  const InductionImage r = VJ::_calculate_vj(*cap, false, Value::list({0.2, 0.6}));
  EXPECT_EQ(r.v_low, 0.2);
  EXPECT_EQ(r.v_high, 0.6);
  const std::vector<float> p = test::pixels(r.image);
  // Only values outside 0.2 to 0.6 move: 0.25 stays, 0.75 drops to 0.6 and 0.1 rises to 0.2. NaN
  // is not clipped into the range.
  EXPECT_EQ(p[0], 0.25f);
  EXPECT_EQ(p[2], 0.6f);
  EXPECT_EQ(p[8], 0.2f);
  EXPECT_TRUE(nan_at(p, {3, 4, 5, 6, 7}));

  // The run's record: the clipped image, and a histogram over the range.
  const ResultRecord rec =
      VJ().run(*cap, nullptr, {{"value_range", Value::list({0.2, 0.6})}, {"bins", 10}});
  ASSERT_FALSE(rec.error);
  EXPECT_TRUE(rec.data->at("photosynthesis.vj").equals(r.image));
  const TableRows& rows = std::get<TableRows>(*rec.histogram_csv_data);
  // One header row and ten bins, each (0.6 - 0.2) / 10 = 0.04 wide. A row holds lower edge, upper
  // edge, centre and count, all as text.
  ASSERT_EQ(rows.size(), 11u);
  // The pixel counted here is the 0.1 that was clipped up to 0.2.
  EXPECT_EQ(rows[1], (ValueList{"0.2", "0.24", "0.22", "1"}));
  EXPECT_EQ(rows[2], (ValueList{"0.24", "0.28", "0.26", "1"}));
  EXPECT_EQ(rows[8], (ValueList{"0.48", "0.52", "0.5", "1"}));
  // 0.6f lies above 0.6: outside the closed last bin.
  EXPECT_EQ(rows[10], (ValueList{"0.56", "0.6", "0.58", "0"}));
}

TEST_F(VJImage, BinsOutsideTheirBoundsAreAFailureNamingThem) {
  const auto cap = capture();
  for (const auto& [bins, message] :
       {std::pair{Value(5000), "Parameter 'bins': value 5000 is above maximum 1000"},
        std::pair{Value(2), "Parameter 'bins': value 2 is below minimum 10"}}) {
    // It stays empty if the run succeeds, and the search for the message then fails the test.
    std::string failure;
    try {
      const ResultRecord rec = VJ().run(*cap, nullptr, {{"bins", bins}});
      failure = rec.error.value_or("");
    } catch (const ValueError& e) {
      // The rejection may arrive as a failed record or as an exception; both are accepted as long
      // as the text names the parameter, the value and the bound.
      failure = e.what();
    }
    EXPECT_NE(failure.find(message), std::string::npos) << failure;
  }
}

TEST_F(VJImage, AutomaticContrastOverTheValidPixels) {
  const InductionImage r = VJ::_calculate_vj(*capture(), true);
  // Sorted 0.1, 0.25, 0.5, 0.75: ranks 0.06 and 2.94.
  const double a = 0.1f;
  // The limits are about 0.109 and 0.735, so 0.1 and 0.75 are clipped while 0.5 lies between them
  // and is unchanged.
  EXPECT_NEAR(r.v_low, a + (0.25 - a) * 0.06, 1e-9);
  EXPECT_NEAR(r.v_high, 0.5 + 0.25 * 0.94, 1e-9);
  const std::vector<float> p = test::pixels(r.image);
  EXPECT_EQ(p[8], static_cast<float>(r.v_low));
  EXPECT_EQ(p[2], static_cast<float>(r.v_high));
  EXPECT_EQ(p[1], 0.5f);
}

TEST_F(VJImage, NoValidPixelIsStillASuccess) {
  test::PsdFrames f;
  // With F0 = Fj = Fm no pixel passes the strict comparison.
  f.f0 = test::filled(300);
  f.fj = test::filled(300);
  f.fm = test::filled(300);
  const auto cap = capture(f);
  const InductionImage r = VJ::_calculate_vj(*cap, true, Value::list({0.1, 0.9}));
  // Automatic contrast is on but has no pixels to take limits from, so the given range is used.
  EXPECT_EQ(r.v_low, 0.1);
  EXPECT_EQ(r.v_high, 0.9);
  EXPECT_TRUE(nan_at(test::pixels(r.image), {0, 1, 2, 3, 4, 5, 6, 7, 8}));

  const ResultRecord rec = VJ().run(*cap, nullptr, {{"apply_automatic_contrast", true}});
  ASSERT_FALSE(rec.error);
  // NaN differs from itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(rec.metrics->at("photosynthesis.vj.average").as_real()));
  EXPECT_TRUE(std::isnan(rec.metrics->at("photosynthesis.vj.std").as_real()));
  const TableRows& rows = std::get<TableRows>(*rec.histogram_csv_data);
  // Row 0 is the header; the bins are still written, each with a count of 0.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][3], Value("0"));
}

TEST_F(VJImage, StatisticsOverTheMask) {
  const auto cap = capture();
  ResultRecord r = VJ().run(*cap, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  // The mean is (0.25 + 0.5 + 0.75 + 0.1) / 4 = 0.4.
  EXPECT_EQ(r.metrics->at("photosynthesis.vj.average"), Value(0.4));
  // The squared deviations add up to 0.245. Divided by all four pixels, not by three, they give
  // the root 0.2475, stored as 0.247.
  EXPECT_EQ(r.metrics->at("photosynthesis.vj.std"), Value(0.247));

  // Masked frames are zero outside the mask: those pixels are NaN.
  const auto masked =
      cap->apply_mask(test::bool_image({{1, 1, 1}, {0, 0, 0}, {0, 0, 0}}), "m", {}, true);
  r = VJ().run(*masked, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.metrics->at("photosynthesis.vj.average"), Value(0.5));
  // Row 0 alone gives the root of 0.125 / 3, about 0.204.
  EXPECT_EQ(r.metrics->at("photosynthesis.vj.std"), Value(0.204));
  const std::vector<float> p = test::pixels(r.data->at("photosynthesis.vj"));
  // Pixel 8 is valid without the mask; here its frames are zero, so it fails the comparison too.
  EXPECT_TRUE(nan_at(p, {3, 4, 5, 6, 7, 8}));
}

TEST_F(VJImage, MissingFrame) {
  test::PsdFrames f = vj_frames();
  f.fj.reset();
  const auto cap = capture(f);
  test::LogCapture logs;
  try {
    VJ::_calculate_vj(*cap);
    // Reached only if nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Required images (F0, Fj, Fm) not found in PSD measurement for VJ calculation");
  }
  // Leaves only the records of the run below for the exact comparison.
  logs.clear();
  const ResultRecord r = VJ().run(*cap, nullptr, {});
  const std::string message =
      "Failed to calculate VJ: Required images (F0, Fj, Fm) not found in PSD measurement for VJ "
      "calculation";
  EXPECT_EQ(r.error, message);
  EXPECT_EQ(
      test::problem_records(logs),
      (std::vector<std::string>{"ERROR: Image Fj not found in measurement", "ERROR: " + message}));
}

TEST_F(VJImage, OtherSampleTypesCompareAsStored) {
  // Float frames: the comparison sees the fractional values.
  ImageSet images;
  // Pixel 0 gives 0.25 / 1 = 0.25. Cut to whole numbers, F0 and Fj would both be 100 and the pixel
  // would be NaN.
  images["F0"] = test::float_image({{100.25f, 100.0f}});
  images["Fj"] = test::float_image({{100.5f, 100.0f}});
  images["Fm"] = test::float_image({{101.25f, 200.0f}});
  const auto cap = test::capture_of(std::make_shared<test::FakeMeasurement>("PSD", images));
  const std::vector<float> p = test::pixels(VJ::_calculate_vj(*cap).image);
  EXPECT_EQ(p[0], 0.25f);
  EXPECT_TRUE(std::isnan(p[1]));
}

}  // namespace
}  // namespace vx

/*
 * Checks how GFPChannelAnalysis subtracts the "auto" image from the "GFP" image, scaled by the
 * calibration factor in the spray spot metadata. gfp_capture() builds the inputs, and corrected()
 * reads the outcome back from the statistics. Further tests cover unusable factors, the fixed
 * histogram range and a capture loaded from files.
 */
#include "operations/result/gfp/gfp_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "measurements/imaging/gfp_reading.h"
#include "measurements/imaging/imaging_fixtures.h"
#include "operations/result/band_fixture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using ::testing::StartsWith;

std::shared_ptr<CaptureSet> gfp_capture(const Image& gfp, const Image& autofluorescence,
                                        std::optional<Value> spray = std::nullopt) {
  auto capture = test::band_capture({{"GFP", {{"GFP", gfp}, {"auto", autofluorescence}}}});
  if (spray) capture->operation_metadata()["spray_spot_data"] = *spray;
  return capture;
}

// The factor is a Value so that tests can pass a whole number, a real or a text.
Value spray_with(const Value& factor) {
  ValueMap m;
  m["spot_count"] = 3;
  m["calibration_factor"] = factor;
  return Value(m);
}

// With a one-pixel image the average is the corrected pixel itself and the deviation is 0.
std::vector<double> corrected(const ResultRecord& r) {
  // The corrected image is not kept; its statistics are.
  EXPECT_FALSE(r.data);
  return {test::metric(r, "gfp.gfp_stats.average"), test::metric(r, "gfp.gfp_stats.std")};
}

TEST(GFPChannelAnalysis, AutofluorescenceSubtracted) {
  struct Case {
    std::optional<Value> spray;
    double gfp, autofluorescence, result;
  };
  // The result is gfp - autofluorescence * factor / 100, but not below 0; without spray data the
  // full value is subtracted. A factor of 50 gives 1200 - 300 * 0.5 = 1050, and 200 - 300 becomes
  // 0.
  const std::vector<Case> cases = {
      {std::nullopt, 1200, 300, 900},    {std::nullopt, 200, 300, 0},
      {spray_with(50), 1200, 300, 1050}, {spray_with(50.0), 1200, 300, 1050},
      {spray_with(0), 1200, 300, 1200},  {spray_with(200), 1200, 300, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const auto capture =
        gfp_capture(test::row_u16({c.gfp}), test::row_u16({c.autofluorescence}), c.spray);
    const ResultRecord r = GFPChannelAnalysis().run(*capture, nullptr, {});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(corrected(r), (std::vector<double>{c.result, 0.0}));
  }
  // Called directly, the function takes the factor as a fraction: 1.0 stands for 100 percent.
  const Image image =
      GFPChannelAnalysis::corrected_gfp(test::row_u16({1200, 200}), test::row_u16({300, 300}), 1.0);
  EXPECT_EQ(image.dtype(), DType::Float32);
  EXPECT_EQ(test::values_of(image), (std::vector<double>{900, 0}));
}

TEST(GFPChannelAnalysis, SpraySpotDataWithoutAUsableFactor) {
  const Image g = test::row_u16({1200});
  const Image a = test::row_u16({300});
  // An empty map is not the same as no spray data: the missing key is an error and does not fall
  // back to full subtraction.
  EXPECT_EQ(*GFPChannelAnalysis().run(*gfp_capture(g, a, Value(ValueMap{})), nullptr, {}).error,
            "Failed to analyze GFP channel: 'calibration_factor'");
  EXPECT_THAT(*GFPChannelAnalysis().run(*gfp_capture(g, a, spray_with("50")), nullptr, {}).error,
              StartsWith("Failed to analyze GFP channel: "));
  // The factor is read before the images are looked for.
  auto no_images = test::band_capture({});
  no_images->operation_metadata()["spray_spot_data"] = Value(ValueMap{});
  EXPECT_EQ(*GFPChannelAnalysis().run(*no_images, nullptr, {}).error,
            "Failed to analyze GFP channel: 'calibration_factor'");
}

TEST(GFPChannelAnalysis, HistogramOverTheSixteenBitRange) {
  // A negative factor can push values above 65535: they are not counted.
  const auto capture =
      gfp_capture(test::row_u16({65535, 0, 30000}), test::row_u16({1000, 0, 0}), spray_with(-100));
  const ResultRecord r = GFPChannelAnalysis().run(*capture, nullptr, {{"bins", 64}});
  ASSERT_FALSE(r.error) << *r.error;
  const TableRows& rows = test::csv_rows(r);
  ASSERT_EQ(rows.size(), 65u);
  // Column 1 is the bin's upper edge, written as text: 65535 / 64 = 1023.984375 gives 1023.9844.
  // The last edge is the end of the range, although the data goes beyond it.
  EXPECT_EQ(rows[1][1], Value("1023.9844"));
  EXPECT_EQ(rows[2][1], Value("2047.9688"));
  EXPECT_EQ(rows[64][1], Value("65535.0"));
  int total = 0;
  for (int n : test::counts_of(rows)) total += n;
  // The first pixel becomes 65535 + 1000 = 66535 and falls outside the range, which leaves 0 and
  // 30000.
  EXPECT_EQ(total, 2);
  EXPECT_EQ(test::metric(r, "gfp.gfp_stats.histogram.bins"), 64);
  EXPECT_TRUE(test::has_image(r, "gfp_channel_histogram"));
  EXPECT_TRUE(test::has_image(r, "gfp_channel_colormap"));
}

TEST(GFPChannelAnalysis, LoadedCaptureWithoutAutofluorescenceFrame) {
  // Two frames only: "auto" is all zero, so the GFP frame comes out as is.
  test::TempDir dir;
  const auto written = test::write_capture(
      dir.path(), "GFP", {test::constant_frame(2, 3, 7), test::constant_frame(2, 3, 1500)});
  CaptureSet::Measurements m;
  m["GFP"] = std::make_shared<GFPMeasurement>(written.frame_path, written.header);
  const CaptureSet capture("E1P1N1", written.header, std::move(m));
  const ResultRecord r = GFPChannelAnalysis().run(capture, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  // The first frame's 7 is not subtracted either: the average is 1500, not 1493.
  EXPECT_EQ(test::metric(r, "gfp.gfp_stats.average"), 1500.0);
}

}  // namespace
}  // namespace vx

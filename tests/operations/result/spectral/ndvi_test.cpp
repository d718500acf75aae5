/*
 * Checks NDVI, which takes NIR from the SPC measurement and Red from the CLR one. Each band is
 * divided by its own maximum before (NIR - Red) / (NIR + Red) is formed, so a pixel's value
 * depends on the whole image. Most tests build the bands in memory; the last one reads them from
 * frame files through the real measurement types. Missing and mismatched bands must end in an
 * error text.
 */
#include "operations/result/spectral/ndvi.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/header_parser.h"
#include "measurements/imaging/clr_reading.h"
#include "measurements/imaging/imaging_fixtures.h"
#include "measurements/imaging/spc_reading.h"
#include "operations/result/band_fixture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

std::shared_ptr<CaptureSet> ndvi_capture(const Image& nir, const Image& red) {
  return test::band_capture({{"SPC", {{"NIR", nir}}}, {"CLR", {{"Red", red}}}});
}

// Runs the operation with its defaults and returns the index as doubles. A failed run is reported
// without stopping the test and yields an empty vector, so check the size before indexing.
std::vector<double> ndvi_of(const Image& nir, const Image& red) {
  const ResultRecord r = NDVI().run(*ndvi_capture(nir, red), nullptr, {});
  if (r.error) {
    ADD_FAILURE() << *r.error;
    return {};
  }
  const Image& data = r.data->at("spectral.ndvi");
  EXPECT_EQ(data.dtype(), DType::Float32);
  return test::values_of(data);
}

TEST(NDVI, EachBandScaledByItsOwnMaximum) {
  // NIR / 400 and Red / 100: (1, 1) gives 0, (0.25, 1) gives -0.6, (0, 0) 0.
  const float n = 100.0f / 400.0f;
  const std::vector<double> v = ndvi_of(test::row_u16({400, 100, 0}), test::row_u16({100, 100, 0}));
  EXPECT_EQ(v, (std::vector<double>{0.0, static_cast<double>((n - 1.0f) / (n + 1.0f)), 0.0}));
  // A brighter NIR pixel elsewhere changes every value.
  const std::vector<double> w =
      ndvi_of(test::row_u16({400, 100, 800}), test::row_u16({100, 100, 0}));
  ASSERT_EQ(w.size(), 3u);
  // With the maximum now 800, the first pixel is (0.5 - 1) / (0.5 + 1), about -0.333, where it was
  // 0 before.
  EXPECT_NE(w[0], 0.0);
  EXPECT_EQ(w[2], 1.0);
  // NIR 0 everywhere stays unscaled: -1 wherever Red is not 0.
  EXPECT_EQ(ndvi_of(test::row_u16({0, 0}), test::row_u16({5, 0})),
            (std::vector<double>{-1.0, 0.0}));
}

TEST(NDVI, FixedRangeOfTheBins) {
  // 256 bins of 0.0078125 over -1..1; 1.0 lands in the closed last bin.
  const ResultRecord r =
      NDVI().run(*ndvi_capture(test::row_u16({100, 100, 0, 50}), test::row_u16({0, 0, 0, 50})),
                 nullptr, {{"include_histogram", true}});
  ASSERT_FALSE(r.error);
  const TableRows& rows = test::csv_rows(r);
  ASSERT_EQ(rows.size(), 257u);
  // The columns are lower edge, upper edge, centre and count: -1 + 0.0078125 gives -0.9922, and
  // half that step gives -0.9961.
  EXPECT_EQ(rows[1], (ValueList{"-1.0", "-0.9922", "-0.9961", "0"}));
  EXPECT_EQ(rows[256][1], Value("1.0"));
  EXPECT_EQ(rows[256][3], Value("2"));  // the two pixels of NDVI 1.0
  // Bin 128 starts at -1 + 128 * 0.0078125 = 0 and stands in row 129 because of the header. The
  // fourth pixel, (0.5 - 1) / 1.5, lies well below it.
  EXPECT_EQ(rows[129][0], Value("0.0"));
  EXPECT_EQ(rows[129][3], Value("1"));  // both bands 0
  EXPECT_TRUE(test::has_image(r, "ndvi_histogram"));
}

TEST(NDVI, ColourBandMissingOrOfAnotherSize) {
  const auto spc_only = test::band_capture({{"SPC", {{"NIR", test::row_u16({1, 2})}}}});
  EXPECT_EQ(*NDVI().run(*spc_only, nullptr, {}).error,
            "Failed to calculate NDVI: \"Band 'Red' not found\"");
  const ResultRecord r =
      NDVI().run(*ndvi_capture(test::row_u16({1, 2}), test::row_u16({1, 2, 3})), nullptr, {});
  ASSERT_TRUE(r.error);
  // Only the start of the message is fixed here; the wording after it is left open.
  EXPECT_EQ(r.error->rfind("Failed to calculate NDVI: ", 0), 0u);
}

TEST(NDVI, LoadedSpectralAndColourCapture) {
  // The bands as the SPC and CLR measurement types read them from frame files.
  test::TempDir dir;
  const auto spc_dir = dir / "spc";
  const auto clr_dir = dir / "clr";
  std::filesystem::create_directories(spc_dir);
  std::filesystem::create_directories(clr_dir);
  const auto spc =
      test::write_capture(spc_dir, "SPC",
                          {test::constant_frame(2, 3, 10), test::constant_frame(2, 3, 20),
                           test::constant_frame(2, 3, 300)});
  const auto clr =
      test::write_capture(clr_dir, "CLR",
                          {test::constant_frame(2, 3, 100), test::constant_frame(2, 3, 200),
                           test::constant_frame(2, 3, 50)});
  // The keys must be the measurement names under which the operation looks for its two bands.
  CaptureSet::Measurements m;
  m["SPC"] = std::make_shared<SPCMeasurement>(spc.frame_path, spc.header);
  m["CLR"] = std::make_shared<CLRMeasurement>(clr.frame_path, clr.header);
  const CaptureSet capture("E1P1N1", spc.header, std::move(m));
  const ResultRecord r = NDVI().run(capture, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  // Both bands are uniform, so both scale to 1: NDVI 0.
  EXPECT_EQ(test::metric(r, "spectral.ndvi.average"), 0.0);
  // The index keeps the frame shape of 2 rows by 3 columns.
  EXPECT_EQ(r.data->at("spectral.ndvi").rows(), 2);
  EXPECT_EQ(r.data->at("spectral.ndvi").cols(), 3);
}

}  // namespace
}  // namespace vx

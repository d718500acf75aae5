/*
 * Checks NDRE, (NIR - red edge) / (NIR + red edge), a float32 index that is NaN where the quotient
 * is undefined. Unlike an index with a fixed range, its bins and colours follow the extremes of
 * the image at hand. The runs therefore cover NaN pixels, a uniform image, an image of NaN alone
 * and one operation object used for two captures in turn.
 */
#include "operations/result/spectral/ndre.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operations/result/band_fixture.h"
#include "plot/colormaps.h"

namespace vx {
namespace {

using ::testing::StartsWith;

// Both bands belong to the SPC measurement, NIR first, in the same order as the arguments of the
// calculation.
std::shared_ptr<CaptureSet> ndre_capture(const Image& nir, const Image& red_edge,
                                         const std::string& name = "Plant7_A") {
  return test::band_capture({{"SPC", {{"NIR", nir}, {"RedEdge", red_edge}}}}, name);
}

TEST(NDRE, IndexInFloat32WithNaNWhereUndefined) {
  // (300, 100) 0.5; (100, 300) -0.5; (0, 0) NaN; (200, 0) 1.0; (110, 90) 0.1.
  const Image ndre = NDRE::_calculate_ndre(test::row_u16({300, 100, 0, 200, 110}),
                                           test::row_u16({100, 300, 0, 0, 90}));
  ASSERT_EQ(ndre.dtype(), DType::Float32);
  const std::vector<double> v = test::values_of(ndre);
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(v[1], -0.5);
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_EQ(v[3], 1.0);
  // The expected value is divided in float32 too, since the double 0.1 differs from the float32
  // nearest to it.
  EXPECT_EQ(v[4], static_cast<double>(20.0f / 200.0f));

  // Real bands whose sum is 0 but whose difference is not: the infinite
  // quotient becomes NaN.
  const Image inf = NDRE::_calculate_ndre(test::image_of(DType::Float32, {{1.0, 2.0}}),
                                          test::image_of(DType::Float32, {{-1.0, 2.0}}));
  EXPECT_TRUE(std::isnan(test::values_of(inf)[0]));
  EXPECT_EQ(test::values_of(inf)[1], 0.0);
}

TEST(NDRE, NaNPixelsAreSkippedEverywhere) {
  const auto capture =
      ndre_capture(test::row_u16({300, 100, 0, 200}), test::row_u16({100, 300, 0, 0}));
  const ResultRecord r = NDRE().run(*capture, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error) << *r.error;
  // Over 0.5, -0.5 and 1.0.
  EXPECT_EQ(test::metric(r, "spectral.ndre.average"), 0.333);
  // The deviation divides by the 3 valid pixels and not by 2: the squares about 0.333 sum to
  // 1.167, and sqrt(1.167 / 3) = 0.624.
  EXPECT_EQ(test::metric(r, "spectral.ndre.std"), 0.624);
  EXPECT_TRUE(std::isnan(test::values_of(r.data->at("spectral.ndre"))[2]));
  // The bins span the data's own extremes; NaN is counted nowhere.
  const TableRows& rows = test::csv_rows(r);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[1][0], Value("-0.5"));
  EXPECT_EQ(rows[10][1], Value("1.0"));
  // Ten bins over -0.5 to 1.0 are 0.15 wide, so 0.5 falls in bin 6 (1.0 / 0.15 = 6.67) and 1.0 in
  // the closed last bin.
  EXPECT_EQ(test::counts_of(rows), (std::vector<int>{1, 0, 0, 0, 0, 0, 1, 0, 0, 1}));
}

TEST(NDRE, RangeOfTheDataAsFloat32) {
  // NDRE 0.1 and 0.45: the scale runs over exactly these float32 values.
  const auto capture = ndre_capture(test::row_u16({110, 145}), test::row_u16({90, 55}));
  const ResultRecord r = NDRE().run(*capture, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error);
  const TableRows& rows = test::csv_rows(r);
  EXPECT_EQ(rows[1][0], Value("0.1"));
  EXPECT_EQ(rows[10][1], Value("0.45"));
  // The two pixels are the extremes themselves. Were the range rounded inwards, one of them would
  // drop out of the counts.
  EXPECT_EQ(test::counts_of(rows), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(NDRE, UniformImageWidensTheRange) {
  // Every pixel 0.25: bins over 0.25 +- 0.5, the picture in the map's lowest
  // colour.
  const auto capture =
      ndre_capture(test::u16({{500, 500}, {500, 500}}), test::u16({{300, 300}, {300, 300}}));
  const ResultRecord r =
      NDRE().run(*capture, nullptr, {{"bins", 16}, {"colormap_name", "viridis"}});
  ASSERT_FALSE(r.error);
  const TableRows& rows = test::csv_rows(r);
  EXPECT_EQ(rows[1][0], Value("-0.25"));
  EXPECT_EQ(rows[16][1], Value("0.75"));
  std::vector<int> expected(16, 0);
  // Sixteen bins over -0.25 to 0.75 are 0.0625 wide, and 0.25 lies 0.5 above the start, exactly on
  // the lower edge of bin 8. These numbers are exact in binary, so rounding cannot move the pixels
  // to bin 7.
  expected[8] = 4;
  EXPECT_EQ(test::counts_of(rows), expected);
  const plot::Rgba8 low = plot::colormap("viridis").entry(0);
  EXPECT_EQ(test::pixel_at(test::picture(r, "ndre_colormap"), 1, 1, 2),
            cv::Vec3b(low[0], low[1], low[2]));
}

TEST(NDRE, AllNaNIndex) {
  const auto capture = ndre_capture(test::u16({{0, 0}}), test::u16({{0, 0}}));
  // With the run defaults the table is asked for, and a NaN range cannot be
  // binned: only the error entry.
  const ResultRecord r = NDRE().run(*capture, nullptr, {});
  ASSERT_TRUE(r.error);
  EXPECT_THAT(*r.error, StartsWith("Failed to calculate NDRE: "));
  // A failed run leaves no partial result: the metrics, images and data are absent together.
  EXPECT_FALSE(r.metrics || r.images || r.data);
  // Without any histogram the run succeeds with NaN statistics.
  const ResultRecord s =
      NDRE().run(*capture, nullptr, {{"include_histogram", false}, {"include_csv", false}});
  ASSERT_FALSE(s.error);
  EXPECT_TRUE(std::isnan(test::metric(s, "spectral.ndre.average")));
  EXPECT_TRUE(std::isnan(test::metric(s, "spectral.ndre.std")));
  // The colour picture needs no bins, so it is still made when no pixel has a value.
  EXPECT_TRUE(test::has_image(s, "ndre_colormap"));
}

// The first run spans -0.5 to 0.5 and the second 0.1 to 0.45. A range kept in the object would
// show up in the second table. The class attributes hold no range either, as it depends on the
// data.
TEST(NDRE, EachRunTakesItsOwnRange) {
  NDRE op;
  const auto first = ndre_capture(test::row_u16({300, 100}), test::row_u16({100, 300}));
  const auto second = ndre_capture(test::row_u16({110, 145}), test::row_u16({90, 55}));
  ASSERT_FALSE(op.run(*first, nullptr, {{"bins", 10}}).error);
  const ResultRecord r = op.run(*second, nullptr, {{"bins", 10}});
  EXPECT_EQ(test::csv_rows(r)[1][0], Value("0.1"));
  EXPECT_EQ(test::csv_rows(r)[10][1], Value("0.45"));
  EXPECT_FALSE(NDRE::attributes()._value_range);
}

}  // namespace
}  // namespace vx

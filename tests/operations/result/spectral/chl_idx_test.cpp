/*
 * Checks the chlorophyll index, NIR / red edge - 1, first on single pixels and then through runs
 * with ten bins over 0 to 10. A pixel with either band at 0 gives 0. Values outside the range are
 * left out of the bins but stay in the image and the average.
 */
#include "operations/result/spectral/chl_idx.h"

#include <gtest/gtest.h>

#include "operations/result/band_fixture.h"

namespace vx {
namespace {

TEST(ChlorophyllIndex, ValuesInFloat64) {
  struct Case {
    double red_edge, nir, index;
  };
  // 2000 / 400 - 1 = 4. The case (500, 0) would give -1 by the formula, yet 0 is expected, so a
  // zero NIR is treated like a zero red edge.
  const std::vector<Case> cases = {
      {100, 200, 1.0},  {400, 2000, 4.0}, {1000, 1000, 0.0}, {200, 100, -0.5},
      {50, 1000, 19.0}, {0, 500, 0.0},    {500, 0, 0.0},     {0, 0, 0.0},
  };
  std::vector<double> re, nir;
  for (const Case& c : cases) {
    re.push_back(c.red_edge);
    nir.push_back(c.nir);
  }
  const Image index = ChlorophyllIndex::_calculate_chl_idx(test::u16({re}), test::u16({nir}));
  ASSERT_EQ(index.dtype(), DType::Float64);
  const std::vector<double> v = test::values_of(index);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(v[i], cases[i].index) << i;
}

TEST(ChlorophyllIndex, OutOfRangeValuesStayInDataAndStatistics) {
  // 1.0, -0.5 and 19.0; 10.0 exactly counts in the last bin.
  const auto capture =
      test::spc_capture(test::row_u16({1, 1, 1, 1}), test::row_u16({100, 200, 50, 100}),
                        test::row_u16({200, 100, 1000, 1100}));
  const ResultRecord r = ChlorophyllIndex().run(*capture, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error) << *r.error;
  const std::vector<double> v = test::values_of(r.data->at("spectral.chl_idx"));
  EXPECT_EQ(v[3], 10.0);
  // (1 - 0.5 + 19 + 10) / 4 = 7.375.
  EXPECT_EQ(test::metric(r, "spectral.chl_idx.average"), 7.375);
  const TableRows& rows = test::csv_rows(r);
  // Row 0 is the header, so bin i stands in row i + 1, with its lower edge in column 0 and its
  // upper edge in column 1.
  EXPECT_EQ(rows[1][0], Value("0.0"));
  EXPECT_EQ(rows[10][1], Value("10.0"));
  EXPECT_EQ(test::counts_of(rows), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(*ChlorophyllIndex::attributes()._value_range, std::make_pair(0.0, 10.0));
}

TEST(ChlorophyllIndex, ZeroRedEdgeEverywhere) {
  const auto capture =
      test::spc_capture(test::row_u16({1, 1}), test::row_u16({0, 0}), test::row_u16({300, 700}));
  const ResultRecord r = ChlorophyllIndex().run(*capture, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(test::metric(r, "spectral.chl_idx.average"), 0.0);
  EXPECT_EQ(test::metric(r, "spectral.chl_idx.std"), 0.0);
  // Both pixels become 0 and not infinity, and fall on the lower edge of the first bin.
  EXPECT_EQ(test::counts_of(test::csv_rows(r))[0], 2);
}

}  // namespace
}  // namespace vx

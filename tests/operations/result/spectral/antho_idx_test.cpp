/*
 * Checks the anthocyanin index on a table of band triples and then through a full run. The
 * expected values follow NIR / anthocyanin - NIR / red edge, where a term whose divisor is 0
 * counts as 0. The run shows that values outside the histogram range still enter the average.
 */
#include "operations/result/spectral/antho_idx.h"

#include <gtest/gtest.h>

#include "operations/result/band_fixture.h"

namespace vx {
namespace {

TEST(AnthocyaninIndex, ValuesInFloat64) {
  struct Case {
    double anthocyanin, red_edge, nir, index;
  };
  const std::vector<Case> cases = {
      {100, 200, 1000, 5.0}, {250, 500, 2000, 4.0}, {0, 200, 1000, -5.0}, {200, 100, 1000, -5.0},
      {100, 0, 1000, 10.0},  {0, 0, 1000, 0.0},     {100, 200, 0, 0.0},   {50, 1000, 1000, 19.0},
  };
  // The columns of the case table become three one-row images, so pixel i of the result belongs to
  // case i. For example 1000 / 50 - 1000 / 1000 = 19.
  std::vector<double> a, re, nir;
  for (const Case& c : cases) {
    a.push_back(c.anthocyanin);
    re.push_back(c.red_edge);
    nir.push_back(c.nir);
  }
  const Image index =
      AnthocyaninIndex::_calculate_antho_idx(test::u16({a}), test::u16({re}), test::u16({nir}));
  ASSERT_EQ(index.dtype(), DType::Float64);
  const std::vector<double> v = test::values_of(index);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(v[i], cases[i].index) << i;
}

TEST(AnthocyaninIndex, HistogramOverZeroToTen) {
  // 5.0, -5.0, 10.0 (last bin) and 19.0 (not counted).
  const auto capture =
      test::spc_capture(test::row_u16({100, 0, 100, 50}), test::row_u16({200, 200, 0, 1000}),
                        test::row_u16({1000, 1000, 1000, 1000}));
  const ResultRecord r = AnthocyaninIndex().run(*capture, nullptr, {{"bins", 10}});
  ASSERT_FALSE(r.error) << *r.error;
  // (5 - 5 + 10 + 19) / 4 = 7.25.
  EXPECT_EQ(test::metric(r, "spectral.antho_idx.average"), 7.25);
  EXPECT_EQ(test::counts_of(test::csv_rows(r)), (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(test::has_image(r, "antho_idx_histogram"));
}

}  // namespace
}  // namespace vx

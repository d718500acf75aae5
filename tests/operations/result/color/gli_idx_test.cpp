/*
 * Checks the green leaf index, first by calling _calculate_gli on one-row bands and then through a
 * full run that adds the histogram, the average and the float64 index image.
 */
#include "operations/result/color/gli_idx.h"

#include <gtest/gtest.h>

#include "operations/result/band_fixture.h"

namespace vx {
namespace {

std::shared_ptr<CaptureSet> gli_capture(const Image& r, const Image& g, const Image& b) {
  return test::band_capture({{"CLR", {{"Red", r}, {"Green", g}, {"Blue", b}}}});
}

TEST(GreenLeafIndex, Values) {
  struct Case {
    double r, g, b, gli;
  };
  // The values follow (2g - r - b) / (2g + r + b): 10, 40, 10 gives 60 / 100 = 0.6. Black has a
  // zero denominator and must give 0, not NaN.
  const std::vector<Case> cases = {
      {10, 40, 10, 0.6}, {10, 20, 30, 0.0}, {0, 50, 0, 1.0},    {20, 0, 5, -1.0},
      {0, 0, 0, 0.0},    {70, 70, 70, 0.0}, {4095, 0, 0, -1.0},
  };
  std::vector<double> r, g, b;
  for (const Case& c : cases) {
    r.push_back(c.r);
    g.push_back(c.g);
    b.push_back(c.b);
  }
  const Image gli = GreenLeafIndex::_calculate_gli(test::u16({r}), test::u16({g}), test::u16({b}));
  ASSERT_EQ(gli.dtype(), DType::Float64);
  const std::vector<double> v = test::values_of(gli);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(v[i], cases[i].gli) << i;

  // Only ratios count: 12-bit frames and the same channels in the 16-bit
  // range give one index.
  std::vector<double> r16, g16, b16;
  // The factor 16 takes the largest input, 4095, to 65520, which still fits in uint16.
  for (size_t i = 0; i < r.size(); ++i) {
    r16.push_back(r[i] * 16);
    g16.push_back(g[i] * 16);
    b16.push_back(b[i] * 16);
  }
  EXPECT_TRUE(gli.equals(
      GreenLeafIndex::_calculate_gli(test::u16({r16}), test::u16({g16}), test::u16({b16}))));
}

TEST(GreenLeafIndex, EndsOfTheRangeInTheEndBins) {
  // The three pixels have the indices 1.0, -1.0 and 0.6, which average to 0.2.
  const auto capture = gli_capture(test::row_u16({0, 20, 10}), test::row_u16({50, 0, 40}),
                                   test::row_u16({0, 5, 10}));
  const ResultRecord r = GreenLeafIndex().run(*capture, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  const std::vector<int> counts = test::counts_of(test::csv_rows(r));
  ASSERT_EQ(counts.size(), 256u);
  EXPECT_EQ(counts.front(), 1);  // -1.0
  EXPECT_EQ(counts.back(), 1);   // 1.0, the closed last bin
  // 256 bins over [-1, 1] are 1/128 wide, and (0.6 + 1) * 128 = 204.8 falls in bin 204.
  EXPECT_EQ(counts[204], 1);     // 0.6
  EXPECT_EQ(test::metric(r, "color.gli_idx.average"), 0.2);
  EXPECT_TRUE(test::has_image(r, "gli_histogram"));
  EXPECT_EQ(r.data->at("color.gli_idx").dtype(), DType::Float64);
}

}  // namespace
}  // namespace vx

/*
 * Checks axis tick placement and tick text for linear and log scales against hand-written tables.
 * Positions are compared within a tolerance, because ticks computed in floating point need not
 * match decimal literals exactly, while label strings must match exactly. The tests share no
 * state, so each can run alone.
 */
#include "plot/ticks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx::plot::ticks {
namespace {

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  // A fatal assertion returns from this helper only, which keeps the loop from indexing past the
  // shorter vector; the calling test carries on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The slack is 1e-9 up to magnitude 1 and relative above it, so a tick at 1e6 may be off by
    // 1e-3.
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << i;
  }
}

TEST(PlotTicks, NiceTicksCoverTheRange) {
  struct Case {
    double lo, hi;
    int nbins;
    std::vector<double> want;
  };
  // The outer ticks may fall outside the range to enclose it: -3..7 with 5 bins gives six steps of
  // 2, from -4 to 8.
  const Case cases[] = {
      {0, 1, 9, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
      {-0.055, 1.155, 9, {-0.2, 0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.2}},
      {0, 5185.92, 9, {0, 1000, 2000, 3000, 4000, 5000, 6000}},
      {100, 101, 9, {100, 100.2, 100.4, 100.6, 100.8, 101}},
      {1e6, 1e6 + 5, 9, {1e6, 1e6 + 1, 1e6 + 2, 1e6 + 3, 1e6 + 4, 1e6 + 5}},
      {-3, 7, 5, {-4, -2, 0, 2, 4, 6, 8}},
      {0, 1e-7, 9, {0, 2e-8, 4e-8, 6e-8, 8e-8, 1e-7}},
      {12345.0, 12345.5, 9, {12345.0, 12345.1, 12345.2, 12345.3, 12345.4, 12345.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
    expect_near_all(nice_ticks(c.lo, c.hi, c.nbins), c.want);
  }
}

TEST(PlotTicks, LabelsShareTheirDecimalsAndOffsets) {
  struct Case {
    std::vector<double> locs;
    double lo, hi;
    std::vector<std::string> labels;
    std::string offset;
  };
  // Offsets starting with a plus are added and the others multiply: 1.25e6 is "1.25" under "1e6",
  // and 12345.1 is "0.1" under "+1.2345e4".
  const Case cases[] = {
      {{0, 0.2, 0.4, 0.6000000000000001, 0.8, 1},
       0,
       1,
       {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"},
       ""},
      {{-0.2, 0, 0.2}, -0.055, 1.155, {"\u22120.2", "0.0", "0.2"}, ""},
      {{-6, -4, 0, 6}, -5, 5, {"\u22126", "\u22124", "0", "6"}, ""},
      {{0, 10000, 70000}, 0, 65535, {"0", "10000", "70000"}, ""},
      {{1e6, 1.25e6, 3e6}, 1e6, 3e6, {"1.00", "1.25", "3.00"}, "1e6"},
      {{0, 2e-8, 1e-7}, 0, 1e-7, {"0.0", "0.2", "1.0"}, "1e\u22127"},
      {{12345.0, 12345.1, 12345.5}, 12345.0, 12345.5, {"0.0", "0.1", "0.5"}, "+1.2345e4"},
      {{5}, 4.75, 5.25, {"5"}, ""},
  };
  for (const auto& c : cases) {
    const ScalarLabels got = scalar_labels(c.locs, c.lo, c.hi);
    EXPECT_EQ(got.labels, c.labels);
    EXPECT_EQ(got.offset, c.offset);
  }
}

TEST(PlotTicks, LogTicksAtDecades) {
  expect_near_all(log_ticks(1e-6, 1, 9), {1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1, 10});
  // Fifteen decades are too many for 9 bins, so majors step by two decades.
  expect_near_all(log_ticks(1e-12, 1e3, 9),
                  {1e-14, 1e-12, 1e-10, 1e-8, 1e-6, 1e-4, 1e-2, 1, 1e2, 1e4, 1e6});
  expect_near_all(log_ticks(3, 400, 9), {0.1, 1, 10, 100, 1000, 10000});
  // Minor ticks 2..9 per decade, only with one decade between majors.
  EXPECT_EQ(log_minor_ticks(1e-6, 1, 9).size(), 72u);
  EXPECT_TRUE(log_minor_ticks(1e-12, 1e3, 9).empty());
  const PowerLabel l = log_label(1e-6);
  EXPECT_EQ(l.base, "10");
  EXPECT_EQ(l.exponent, "\u22126");
  EXPECT_EQ(log_label(1.0).exponent, "0");
  // A value off a decade carries its multiplier in the base: 2000 is 2×10 to the power 3.
  EXPECT_EQ(log_label(2000.0).base, "2\u00d710");
  EXPECT_EQ(log_label(2000.0).exponent, "3");
}

TEST(PlotTicks, NonsingularWidensEmptyRanges) {
  EXPECT_EQ(nonsingular(0, 0, 0.05), std::make_pair(-0.05, 0.05));
  // The margin scales with the value, 5 * 0.05 = 0.25 each side; zero has no magnitude, so it
  // takes 0.05 itself.
  EXPECT_EQ(nonsingular(5, 5, 0.05), std::make_pair(4.75, 5.25));
  EXPECT_EQ(nonsingular(2, 1, 0.05), std::make_pair(1.0, 2.0));
  EXPECT_EQ(nonsingular(NAN, 1, 0.05), std::make_pair(-0.05, 0.05));
  EXPECT_TRUE(interval_contains_close(0, 1, 1 + 1e-12));
  EXPECT_FALSE(interval_contains_close(0, 1, 1.001));
}

}  // namespace
}  // namespace vx::plot::ticks

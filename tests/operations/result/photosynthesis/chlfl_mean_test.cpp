/*
 * Runs AverageChlfl on small captures and checks the mean, spread, histogram table and pictures in
 * its record, first over a whole band, then under a mask, and last on a capture without the CHL
 * measurement.
 */
#include "operations/result/photosynthesis/chlfl_mean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::u16;

const std::string kKey = "photosynthesis.chlfl";

TEST(ChlflMean, TheBandAsStored) {
  const auto cap = fx::capture_of(
      {{"CHL", {{"FBase", u16({9, 9, 9, 9})}, {"Chlfl", u16({1000, 2000, 3000, 65535})}}}});
  ResultRecord r = AverageChlfl().run(*cap, nullptr, {{"bins", 64}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.data);
  // 71535 / 4 = 17883.75, so Chlfl was read and not FBase, whose mean is 9. The std below divides
  // by 4, not 3.
  EXPECT_EQ(r.metrics->at(kKey + ".average"), Value(17883.75));
  EXPECT_EQ(r.metrics->at(kKey + ".std"), Value(27520.548));
  EXPECT_EQ(r.metrics->at(kKey + ".histogram.bins"), Value(64));
  const TableRows& rows = std::get<TableRows>(*r.histogram_csv_data);
  ASSERT_EQ(rows.size(), 65u);
  // Lower edge, upper edge, centre and count: a bin is 65535 / 64 = 1023.9844 wide, and 1000 is
  // the one value in the first.
  EXPECT_EQ(rows[1], (ValueList{"0.0", "1023.9844", "511.9922", "1"}));
  EXPECT_EQ(rows[64][3], Value("1"));  // 65535 in the closed last bin
  EXPECT_EQ(r.images->count("chlfl_mean_colormap"), 1u);
  EXPECT_EQ(r.images->count("chlfl_mean_histogram"), 1u);

  // Over the plant only.
  const auto masked = cap->apply_mask(test::bool_image({{1, 1, 0, 0}}), "m", {}, true);
  r = AverageChlfl().run(*masked, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.metrics->at(kKey + ".average"), Value(1500.0));
}

TEST(ChlflMean, NoBand) {
  EXPECT_EQ(AverageChlfl().run(*fx::capture_of({{"CLR", {{"RGB", u16({1})}}}}), nullptr, {}).error,
            "ChlFl band not found in CHL measurement");
}

}  // namespace
}  // namespace vx

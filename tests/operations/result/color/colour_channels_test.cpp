/*
 * Checks the red, green and blue channel statistics and the hue statistics on captures of a few
 * pixels whose results can be worked out by hand. One table of factories and names drives the same
 * assertions for the three colour operations. Expected colours are looked up again through
 * plot::colormap, and histogram counts are read back from the CSV rows, which shows that bins span
 * a fixed range and not the range of the data.
 */
#include <gtest/gtest.h>

#include <memory>

#include "operations/result/band_fixture.h"
#include "operations/result/color/blue_stats.h"
#include "operations/result/color/green_stats.h"
#include "operations/result/color/hue_stats.h"
#include "operations/result/color/red_stats.h"
#include "plot/colormaps.h"

namespace vx {
namespace {

// What differs between the three operations: make builds a fresh operation for a run, key prefixes
// its metric names and picture_key finds its image in the result.
struct Channel {
  std::function<std::unique_ptr<ResultOperation>()> make;
  std::string band, key, colormap, picture_key;
};

// The order red, green, blue matters, because the test pairs these entries by index with its own
// list of band values.
const std::vector<Channel>& channels() {
  static const std::vector<Channel> c = {
      {[] { return std::make_unique<RedChannelAnalysis>(); }, "Red", "color.red_stats", "Reds_r",
       "red_channel_colormap"},
      {[] { return std::make_unique<GreenChannelAnalysis>(); }, "Green", "color.green_stats",
       "Greens_r", "green_channel_colormap"},
      {[] { return std::make_unique<BlueChannelAnalysis>(); }, "Blue", "color.blue_stats",
       "Blues_r", "blue_channel_colormap"},
  };
  return c;
}

// Red 0 and 4095, green 100 and 300, blue 65535 and 1000.
std::shared_ptr<CaptureSet> colour_capture() {
  // The bands have different means, 2047.5, 200 and 33267.5, so an operation that read another
  // band would fail.
  return test::band_capture({{"CLR",
                              {{"Red", test::row_u16({0, 4095})},
                               {"Green", test::row_u16({100, 300})},
                               {"Blue", test::row_u16({65535, 1000})}}}},
                            "Plant7_A_masked");
}

// Scales by the full 16-bit range whatever the image holds, and drops the alpha of the looked-up
// colour.
cv::Vec3b colour_of(const std::string& map, double value) {
  const plot::Rgba8 c = plot::colormap(map)(value / 65535.0);
  return {c[0], c[1], c[2]};
}

TEST(ColourChannels, EachReadsItsOwnBand) {
  const auto capture = colour_capture();
  const std::vector<std::vector<double>> band_values = {{0, 4095}, {100, 300}, {65535, 1000}};
  for (size_t i = 0; i < channels().size(); ++i) {
    const Channel& ch = channels()[i];
    SCOPED_TRACE(ch.key);
    const ResultRecord r = ch.make()->run(*capture, nullptr, {});
    ASSERT_FALSE(r.error) << *r.error;
    const std::vector<double>& v = band_values[i];
    EXPECT_EQ(test::metric(r, ch.key + ".average"), (v[0] + v[1]) / 2);
    // For two values the population deviation is half their distance: green 100 and 300 give 100,
    // where the sample formula would give about 141.4.
    EXPECT_EQ(test::metric(r, ch.key + ".std"), std::abs(v[0] - v[1]) / 2);
    EXPECT_EQ(r.metrics->size(), 3u);
    // The library map over the full 16-bit range, lowest value darkest.
    const Image& pic = test::picture(r, ch.picture_key);
    EXPECT_EQ(test::pixel_at(pic, 0, 0, 2), colour_of(ch.colormap, v[0]));
    EXPECT_EQ(test::pixel_at(pic, 0, 1, 2), colour_of(ch.colormap, v[1]));
    EXPECT_GT(pic.rows(), 1);  // legend and caption strips below
    EXPECT_FALSE(r.data);
  }
}

TEST(ColourChannels, FixedRangeOfTheBins) {
  const auto capture = colour_capture();
  // 12-bit values all fall into the first 16 of 256 bins.
  const ResultRecord r = RedChannelAnalysis().run(*capture, nullptr, {});
  const std::vector<int> counts = test::counts_of(test::csv_rows(r));
  // A bin is 65535 / 256, about 255.996, wide, so 4095 / 255.996 is 15.996 and lands in bin 15.
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[15], 1);
  // 64 bins run from 0 to 65535 in steps of 1023.984375.
  const ResultRecord b = BlueChannelAnalysis().run(*capture, nullptr, {{"bins", 64}});
  const TableRows& rows = test::csv_rows(b);
  ASSERT_EQ(rows.size(), 65u);
  // The columns are lower edge, upper edge, centre and count, rounded to four decimals. The one
  // pixel here is the 1000, below the edge at 1023.984375.
  EXPECT_EQ(rows[1], (ValueList{"0.0", "1023.9844", "511.9922", "1"}));
  EXPECT_EQ(rows[2][0], Value("1023.9844"));
  EXPECT_EQ(rows[64][1], Value("65535.0"));
  // 65535 equals the upper edge and is still counted, as the last bin is closed.
  EXPECT_EQ(rows[64][3], Value("1"));
  EXPECT_EQ(test::metric(b, "color.blue_stats.histogram.bins"), 64);
}

TEST(HueAnalysis, PlainStatisticsOfTheAngles) {
  const auto capture =
      test::band_capture({{"CLR", {{"Hue", test::image_of(DType::Float32, {{10, 350, 0, 360}})}}}});
  const ResultRecord two = HueAnalysis().run(
      *test::band_capture({{"CLR", {{"Hue", test::image_of(DType::Float32, {{10, 350}})}}}}),
      nullptr, {});
  ASSERT_FALSE(two.error) << *two.error;
  // The angles are averaged as plain numbers: 10 and 350 give 180 with deviation 170, although on
  // the circle they lie around 0.
  EXPECT_EQ(test::metric(two, "color.hue.average"), 180.0);
  EXPECT_EQ(test::metric(two, "color.hue.std"), 170.0);

  const ResultRecord r = HueAnalysis().run(*capture, nullptr, {{"bins", 64}});
  ASSERT_FALSE(r.error);
  // Bins over 0 to 360 are 5.625 wide: 350 / 5.625 is 62.2, so bin 62, and 360 goes into the
  // closed last bin.
  const std::vector<int> counts = test::counts_of(test::csv_rows(r));
  ASSERT_EQ(counts.size(), 64u);
  EXPECT_EQ(counts.front(), 1);  // 0
  EXPECT_EQ(counts[62], 1);      // 350
  EXPECT_EQ(counts.back(), 1);   // 360
  EXPECT_EQ(test::metric(r, "color.hue.histogram.bins"), 64);
  // The cyclic map: red at both ends.
  const Image& pic = test::picture(r, "hue_colormap");
  // Columns 2 and 3 hold the angles 0 and 360.
  for (int c : {2, 3}) {
    EXPECT_EQ(test::pixel_at(pic, 0, c, 4)[0], 255);
    EXPECT_EQ(test::pixel_at(pic, 0, c, 4)[1], 0);
  }
  EXPECT_TRUE(test::has_image(r, "hue_histogram"));
}

}  // namespace
}  // namespace vx

/*
 * Checks the colour maps from single lookups up to whole images. A value is turned into an index
 * by the size of the map, with separate indices for values below 0, above 1 and NaN, and the index
 * picks the RGBA entry. The name tests cover the sorted list, the reversed partner of each map and
 * the error for an unknown name. The image test applies the same lookup per pixel and drops the
 * opacity.
 */
#include "plot/colormaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.h"

namespace vx::plot {
namespace {

TEST(PlotColormaps, LookupAtTheEdgesAndInside) {
  const double nan = std::nan("");
  // The byte values show the index rule: in gray, 1 / 256 gives entry 1 and 0.999 gives entry 255.
  // In viridis_r, 0.5 picks entry 128 of the reversed table, which is entry 127 of viridis, hence
  // green 143 and not 144. NaN is fully transparent, and 1e300 must be caught before it is turned
  // into an integer.
  struct Case {
    const char* name;
    double x;
    Rgba8 want;
  };
  // Expected bytes as matplotlib's lookup gives them.
  const Case cases[] = {
      {"viridis", 0.0, {68, 1, 84, 255}},
      {"viridis", 0.5, {32, 144, 140, 255}},
      {"viridis", 1.0, {253, 231, 36, 255}},
      {"viridis", -0.01, {68, 1, 84, 255}},
      {"viridis", 1.01, {253, 231, 36, 255}},
      {"viridis", nan, {0, 0, 0, 0}},
      {"gray", 0.0, {0, 0, 0, 255}},
      {"gray", 0.5, {128, 128, 128, 255}},
      {"gray", 1.0, {255, 255, 255, 255}},
      {"gray", -5.0, {0, 0, 0, 255}},
      {"gray", 1e300, {255, 255, 255, 255}},
      {"gray", nan, {0, 0, 0, 0}},
      {"gray", 1 / 256.0, {1, 1, 1, 255}},
      {"gray", 0.999, {255, 255, 255, 255}},
      {"jet", 0.0, {0, 0, 127, 255}},
      {"jet", 0.5, {124, 255, 121, 255}},
      {"jet", 1.0, {127, 0, 0, 255}},
      {"jet", -0.01, {0, 0, 127, 255}},
      {"jet", 1.01, {127, 0, 0, 255}},
      {"jet", nan, {0, 0, 0, 0}},
      {"hsv", 0.0, {255, 0, 0, 255}},
      {"hsv", 0.5, {0, 255, 245, 255}},
      {"hsv", 1.0, {255, 0, 23, 255}},
      {"hsv", -0.01, {255, 0, 0, 255}},
      {"hsv", 1.01, {255, 0, 23, 255}},
      {"hsv", nan, {0, 0, 0, 0}},
      {"viridis_r", 0.0, {253, 231, 36, 255}},
      {"viridis_r", 0.5, {32, 143, 140, 255}},
      {"viridis_r", 1.0, {68, 1, 84, 255}},
      {"viridis_r", -0.01, {253, 231, 36, 255}},
      {"viridis_r", 1.01, {68, 1, 84, 255}},
      {"viridis_r", nan, {0, 0, 0, 0}},
      {"viridis", -INFINITY, {68, 1, 84, 255}},
      {"viridis", INFINITY, {253, 231, 36, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colormap(c.name)(c.x), c.want) << c.name << " at " << c.x;
  }
}

TEST(PlotColormaps, IndexRuleUsesEachMapsOwnSize) {
  const Colormap& tab10 = colormap("tab10");
  EXPECT_EQ(tab10.N(), 10);
  EXPECT_EQ(colormap("twilight").N(), 510);
  EXPECT_EQ(colormap("viridis").N(), 256);
  // floor(x * N); exactly 1 is the last entry; past the ends: under / over.
  EXPECT_EQ(tab10.index_of(0.0999), 0);
  EXPECT_EQ(tab10.index_of(0.1), 1);
  EXPECT_EQ(tab10.index_of(0.15), 1);
  EXPECT_EQ(tab10.index_of(1.0), 9);
  // Plain truncation would turn this tiny negative value into 0, so the sign has to be tested
  // first. Past the top the index is the map size, 10, and NaN has 11 to itself.
  EXPECT_EQ(tab10.index_of(-1e-12), -1);
  EXPECT_EQ(tab10.index_of(1.0000001), 10);
  EXPECT_EQ(tab10.index_of(std::nan("")), 11);
  EXPECT_EQ(tab10(0.15), (Rgba8{255, 127, 14, 255}));
}

TEST(PlotColormaps, NamesAreSortedByCodePointWithReversedForms) {
  const auto& names = colormap_names();
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A set drops duplicates, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // Capitalised names come first.
  EXPECT_EQ(names.front(), "Accent");
  EXPECT_LT(std::find(names.begin(), names.end(), "YlOrRd_r"),
            std::find(names.begin(), names.end(), "afmhot"));
  for (const auto& n : names) {
    // The length test comes first because size() - 2 would wrap around for a shorter name. The
    // partner of "Accent" is "Accent_r", and the other way round.
    const bool reversed = n.size() > 2 && n.compare(n.size() - 2, 2, "_r") == 0;
    const std::string partner = reversed ? n.substr(0, n.size() - 2) : n + "_r";
    EXPECT_NE(find_colormap(partner), nullptr) << n;
    EXPECT_EQ(colormap(n).name(), n);
  }
}

TEST(PlotColormaps, UnknownNameIsAnError) {
  // The lookup is case-sensitive: find_colormap answers an unknown name with null, while colormap
  // throws.
  EXPECT_EQ(find_colormap("Viridis"), nullptr);
  try {
    colormap("Fv/fm Brenlow");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("'Fv/fm Brenlow' is not a valid value for colormap; "
                                          "supported values are 'Accent', 'Accent_r',",
                                          0),
              0u);
  }
}

TEST(PlotColormaps, MapsImagesOfRealValues) {
  cv::Mat_<double> v(1, 4);
  v << 0.0, 0.5, 1.0, std::nan("");
  const Image out = colormap("gray").map_to_rgb(Image(v));
  ASSERT_EQ(out.dtype(), DType::UInt8);
  ASSERT_EQ(out.channels(), 3);
  const uint8_t want[] = {0, 0, 0, 128, 128, 128, 255, 255, 255, 0, 0, 0};
  // Four pixels of three bytes. NaN has no opacity to carry in RGB, so it comes out black.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out.row<uint8_t>(0)[i], want[i]) << i;

  cv::Mat_<float> f(1, 1, 0.5f);
  EXPECT_EQ(colormap("viridis").map_to_rgb(Image(f)).row<uint8_t>(0)[1], 144);
  // Integer images and images of several channels are refused and not converted.
  EXPECT_THROW(colormap("gray").map_to_rgb(Image::zeros(2, 2, DType::UInt8)), TypeError);
  EXPECT_THROW(colormap("gray").map_to_rgb(Image::zeros(2, 2, DType::Float64, 3)), TypeError);
}

}  // namespace
}  // namespace vx::plot

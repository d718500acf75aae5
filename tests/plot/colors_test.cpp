/*
 * Checks how colour texts become RGBA parts between 0 and 1, and that an unknown text raises an
 * error quoting it. Hex forms, names, single letters and grey levels written as numbers are
 * covered.
 */
#include "plot/colors.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace vx::plot {
namespace {

TEST(PlotColors, ParsesTheColourTexts) {
  // A text without an opacity gets 1, while the last two digits of "#3b5c3f80" give 0x80 / 255,
  // about 0.502. The "g" entry is half green, not full.
  struct Case {
    const char* text;
    Color want;
  };
  const Case cases[] = {
      {"#3b5c3f", {0x3b / 255.0, 0x5c / 255.0, 0x3f / 255.0, 1}},
      {"#8BB2D8", {0x8b / 255.0, 0xb2 / 255.0, 0xd8 / 255.0, 1}},
      {"#3b5c3f80", {0x3b / 255.0, 0x5c / 255.0, 0x3f / 255.0, 0x80 / 255.0}},
      {"#fff", {1, 1, 1, 1}},
      {"steelblue", {70 / 255.0, 130 / 255.0, 180 / 255.0, 1}},
      {"wheat", {245 / 255.0, 222 / 255.0, 179 / 255.0, 1}},
      {"dimgray", {105 / 255.0, 105 / 255.0, 105 / 255.0, 1}},
      {"White", {1, 1, 1, 1}},
      {"k", {0, 0, 0, 1}},
      {"g", {0, 0.5, 0, 1}},
      {"tab:blue", {0x1f / 255.0, 0x77 / 255.0, 0xb4 / 255.0, 1}},
      {"0.8", {0.8, 0.8, 0.8, 1}},
      {"none", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const Color got = color(c.text);
    EXPECT_DOUBLE_EQ(got.r, c.want.r) << c.text;
    EXPECT_DOUBLE_EQ(got.g, c.want.g) << c.text;
    EXPECT_DOUBLE_EQ(got.b, c.want.b) << c.text;
    EXPECT_DOUBLE_EQ(got.a, c.want.a) << c.text;
  }
}

TEST(PlotColors, RejectsUnknownTexts) {
  // "White" is accepted but "K" is not, so case counts for the single letters. As grey levels,
  // 1.5, -0.1 and nan lie outside 0 to 1.
  for (const char* bad : {"", "#12345", "#gggggg", "nosuchcolour", "K", "1.5", "-0.1", "nan"}) {
    try {
      color(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid colour: '") + bad + "'");
    }
  }
}

}  // namespace
}  // namespace vx::plot

/*
 * Checks the interface's colour helpers, the conversion of images to 8 bits, the tab style sheets
 * and the lookup of resource files. The one-row image cases go from a list of doubles through
 * row_of into normalize_image_to_uint8, and bytes_of turns the result into ints that compare with
 * a table. Style sheets are compared as whole texts, so a colour changed in the theme must be
 * changed here too. The resource tests depend on an environment variable, which a scoped guard
 * sets and puts back.
 */
#include "core/ui_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/deferred_image.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One-row image of `vals` with element type `t`.
Image row_of(DType t, const std::vector<double>& vals) {
  Image img = Image::zeros(1, static_cast<int>(vals.size()), t);
  cv::Mat& m = img.mutable_mat();
  for (size_t i = 0; i < vals.size(); ++i) {
    const int c = static_cast<int>(i);
    // The casts below need values that fit the element type, since converting an out-of-range
    // double to an integer is undefined. NaN and infinity are therefore for the float types alone.
    const double v = vals[i];
    switch (t) {
      // Bool shares the byte storage of UInt8, so a true pixel is stored as 1, not 255.
      case DType::Bool:
      case DType::UInt8: m.at<uint8_t>(0, c) = static_cast<uint8_t>(v); break;
      case DType::Int8: m.at<int8_t>(0, c) = static_cast<int8_t>(v); break;
      case DType::UInt16: m.at<uint16_t>(0, c) = static_cast<uint16_t>(v); break;
      case DType::Int16: m.at<int16_t>(0, c) = static_cast<int16_t>(v); break;
      case DType::Int32: m.at<int32_t>(0, c) = static_cast<int32_t>(v); break;
      case DType::Int64: img.mutable_row<int64_t>(0)[c] = static_cast<int64_t>(v); break;
      case DType::Float32: m.at<float>(0, c) = static_cast<float>(v); break;
      case DType::Float64: m.at<double>(0, c) = v; break;
    }
  }
  return img;
}

// Flattens the pixels row by row with their channels interleaved: a 2 x 2 image of two channels
// gives eight numbers.
std::vector<int> bytes_of(const Image& img) {
  EXPECT_EQ(img.dtype(), DType::UInt8);
  std::vector<int> out;
  for (int r = 0; r < img.rows(); ++r)
    for (int c = 0; c < img.cols() * img.channels(); ++c) out.push_back(img.row<uint8_t>(r)[c]);
  return out;
}

// The values 0 to n - 1, so that in an unshuffled row a pixel's index is also its value.
std::vector<double> iota(int n) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 0.0);
  return v;
}

// Leading # signs are dropped, however many, then the digits are read in pairs and whatever
// follows the sixth is ignored. Five digits are enough: "12345" splits into 12, 34 and 5, giving
// 18, 52 and 5.
TEST(HexToRgb, ReadsTheThreeComponents) {
  struct Case {
    const char* text;
    Rgb rgb;
  };
  const Case cases[] = {
      {"#ff4c4c", {255, 76, 76}},   {"3b5c3f", {59, 92, 63}},     {"##3b5c3f", {59, 92, 63}},
      {"#8BB2D8", {139, 178, 216}}, {"#aBcDeF", {171, 205, 239}}, {"#3b5c3fzz", {59, 92, 63}},
      {"#12345", {18, 52, 5}},      {"#000000", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_to_rgb(c.text), c.rgb) << c.text;
}

// Four digits leave nothing for the third component, so they are refused. The space and the signs
// matter because number parsers such as strtol accept " 4" or "-1"; here each character of a pair
// must be a hex digit.
TEST(HexToRgb, RefusesShortOrNonHexText) {
  for (const char* bad :
       {"#fff", "", "#", "####", "1234", "#gg0000", "#12 456", "#1234z", "#-10000", "#+10000"}) {
    EXPECT_THROW(hex_to_rgb(bad), ValueError) << bad;
  }
}

TEST(BrenlowColors, MembersInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    const char* hex;
    Rgb rgb;
  };
  const Case expected[] = {
      {"DARK_GREEN", "#3b5c3f", {59, 92, 63}},
      {"MID_GREEN", "#84ad8c", {132, 173, 140}},
      {"LIGHT_GREEN", "#c4d7b2", {196, 215, 178}},
      {"DARK_GRAY", "#272829", {39, 40, 41}},
      {"CHARCOAL", "#3e3e42", {62, 62, 66}},
      {"MID_GRAY", "#555555", {85, 85, 85}},
      {"GRAY", "#7f8c8d", {127, 140, 141}},
      {"LIGHT_GRAY", "#bdc3c7", {189, 195, 199}},
      {"SILVER", "#cccccc", {204, 204, 204}},
      {"AMBER", "#ffbf00", {255, 191, 0}},
      {"RED", "#ff4c4c", {255, 76, 76}},
      {"DEEP_RED", "#c0392b", {192, 57, 43}},
      {"BLUE_BACKGROUND", "#8BB2D8", {139, 178, 216}},
      {"BLUE_FOREGROUND", "#6A95C0", {106, 149, 192}},
  };
  // Stops the test on a mismatch, because the loop indexes members by the length of the expected
  // table and would read past a shorter list.
  ASSERT_EQ(BrenlowColors::members.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const BrenlowColor& m = BrenlowColors::members[i];
    EXPECT_EQ(m.name(), expected[i].name);
    EXPECT_EQ(m.hex(), expected[i].hex);
    EXPECT_EQ(m.rgb(), expected[i].rgb) << m.name();
  }
  // The hex text keeps its capitals as written, since hex() is compared as a string.
  EXPECT_EQ(BrenlowColors::BLUE_BACKGROUND.hex(), "#8BB2D8");
  EXPECT_EQ(BrenlowColors::members[10], BrenlowColors::RED);
}

// The theme's text colours: the text/background pairs the interface
// draws, before and after, with the WCAG ratio each reaches. The readable
// colour keeps the hue and moves the lightness by the least that reaches
// the floor.
TEST(ReadableText, PairsOfTheThemeReachTheirFloorByTheLeastChange) {
  using C = BrenlowColors;
  // The upper colour of the selected green tab's gradient, which ends in MID_GREEN; the tab's text
  // has to be readable on both. The #3a3a3a found for the pair is the colour the green style sheet
  // test expects.
  const BrenlowColor tab_top{"", "#a8c99a"};
  struct Case {
    const char* what;
    std::string text;
    std::vector<BrenlowColor> backgrounds;
    double floor;
    double before;  // the ratio of the text as it was, on the first background
    const char* readable;
  };
  const Case cases[] = {
      {"grey hint", C::GRAY.hex(), {C::DARK_GRAY}, 4.5, 4.25, "#849192"},
      {"near-black text", "#131414", {C::DARK_GRAY}, 4.5, 1.25, "#8a9090"},
      {"idle badge", C::GRAY.hex(), {C::CHARCOAL}, 4.5, 3.06, "#a1abab"},
      {"disabled button", C::GRAY.hex(), {C::LIGHT_GRAY}, 3.0, 1.95, "#616d6d"},
      {"white on mid green", kWhite.hex(), {C::MID_GREEN}, 4.5, 2.52, "#3a3a3a"},
      {"selected green tab", kWhite.hex(), {tab_top, C::MID_GREEN}, 4.5, 1.83, "#3a3a3a"},
      {"ready badge", C::MID_GREEN.hex(), {C::DARK_GREEN}, 4.5, 2.99, "#b6cfbb"},
      {"error text", C::RED.hex(), {C::DARK_GRAY}, 4.5, 4.49, "#ff4d4d"},
      {"silver already reads", C::SILVER.hex(), {C::DARK_GRAY}, 4.5, 9.20, "#cccccc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The ratios in the table have two decimals, hence the tolerance of 0.005. They show why a
    // colour moves or stays: red at 4.49 just misses 4.5 and shifts to #ff4d4d, while silver at
    // 9.20 comes back unchanged.
    EXPECT_NEAR(contrast_ratio(hex_to_rgb(c.text), c.backgrounds.front().rgb()), c.before, 0.005);
    std::string got;
    // The backgrounds are passed as a braced list, whose length is fixed in the source, so the
    // vector is unpacked by size. A row needs one or two backgrounds; a third would not be passed
    // on.
    switch (c.backgrounds.size()) {
      case 1: got = readable_text(c.text, {c.backgrounds[0]}, c.floor); break;
      default: got = readable_text(c.text, {c.backgrounds[0], c.backgrounds[1]}, c.floor);
    }
    EXPECT_EQ(got, c.readable);
    // The floor must hold on each background, not just on the first one that the ratio before was
    // measured against.
    for (const BrenlowColor& b : c.backgrounds) {
      EXPECT_GE(contrast_ratio(hex_to_rgb(got), b.rgb()), c.floor) << b.hex();
    }
  }
  // The WCAG ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance: black and white
  // give 1.05 / 0.05 = 21, the largest there is, and equal colours give 1.
  EXPECT_DOUBLE_EQ(contrast_ratio({0, 0, 0}, {255, 255, 255}), 21.0);
  EXPECT_DOUBLE_EQ(contrast_ratio({9, 9, 9}, {9, 9, 9}), 1.0);
  // Out of reach on both a light and a dark background: the better of
  // black and white.
  EXPECT_EQ(readable_text(C::GRAY, {C::DARK_GREEN, C::MID_GREEN}, 4.5), "#000000");
}

// Results are cut, not rounded: halfway is 127.5 and gives 127. Floats above or below the unit
// range are spread from their least to their greatest value, so 3 in {2, 3, 4} lands halfway. A
// constant image has no span to divide by and turns black.
TEST(NormalizeImage, ConversionTable) {
  struct Case {
    const char* what;
    DType type;
    std::vector<double> in;
    bool stretch;
    std::vector<int> out;
  };
  // Without stretch, integers are scaled over the range of their type, not of their values: 4095
  // of 65535 gives 15.9, so 15, and int8 is simply shifted by 128. The int64 row ends at 0 because
  // the type's maximum has no exact double.
  const Case cases[] = {
      {"bool mask", DType::Bool, {0, 1, 1, 0}, false, {0, 255, 255, 0}},
      {"unit float", DType::Float32, {0.0, 0.5, 1.0}, false, {0, 127, 255}},
      {"unit float, stretch", DType::Float32, {0.0, 0.5, 1.0}, true, {0, 127, 255}},
      {"unit float64 slightly above 1", DType::Float64, {0.0, 0.5, 1.0005}, false, {0, 127, 255}},
      {"float above the unit range", DType::Float64, {2, 3, 4}, false, {0, 127, 255}},
      {"constant float", DType::Float32, {5, 5, 5}, false, {0, 0, 0}},
      {"constant float, stretch", DType::Float32, {5, 5, 5}, true, {0, 0, 0}},
      {"negative floats", DType::Float64, {-1, 0, 1}, false, {0, 127, 255}},
      {"uint16 full range", DType::UInt16, {0, 4095, 65535}, false, {0, 15, 255}},
      {"int16 full range", DType::Int16, {-32768, 0, 32767}, false, {0, 127, 255}},
      {"int8 full range", DType::Int8, {-128, -1, 0, 127}, false, {0, 127, 128, 255}},
      {"int32 full range", DType::Int32, {-2147483648.0, 2147483647.0}, false, {0, 255}},
      {"int64 full range", DType::Int64, {-9223372036854775808.0, 0}, false, {0, 127}},
      {"constant int16, stretch", DType::Int16, {7, 7, 7}, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(normalize_image_to_uint8(row_of(c.type, c.in), c.stretch)), c.out) << c.what;
  }
}

TEST(NormalizeImage, StretchMapsThePercentilesToTheEnds) {
  // 0..99: the 2nd percentile is 1.98, the 98th 97.02; beyond them clipped.
  for (DType t : {DType::UInt16, DType::Int32, DType::Float32, DType::Float64}) {
    // The percentiles interpolate between ranks: 0.02 * 99 = 1.98. The span is then 95.04, so 50
    // maps to 48.02 / 95.04 * 255 = 128.8, cut to 128, and 97 falls just short of the top at 254.
    const std::vector<int> out = bytes_of(normalize_image_to_uint8(row_of(t, iota(100)), true));
    EXPECT_EQ(out[0], 0) << dtype_name(t);
    EXPECT_EQ(out[1], 0) << dtype_name(t);
    EXPECT_EQ(out[2], 0) << dtype_name(t);
    EXPECT_EQ(out[50], 128) << dtype_name(t);
    EXPECT_EQ(out[97], 254) << dtype_name(t);
    EXPECT_EQ(out[98], 255) << dtype_name(t);
    EXPECT_EQ(out[99], 255) << dtype_name(t);
  }
  // Unordered values: 0..999 shuffled, percentiles 19.98 and 979.02.
  std::vector<double> shuffled = iota(1000);
  // A fixed seed keeps the order the same from run to run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (DType t : {DType::UInt16, DType::Float64}) {
    const Image img = row_of(t, shuffled);
    const std::vector<int> out = bytes_of(normalize_image_to_uint8(img, true));
    for (size_t i = 0; i < shuffled.size(); ++i) {
      const int v = static_cast<int>(shuffled[i]);
      // With a span of 959.04, 500 maps to 127.6 and 979 to 254.99, both cut down. The -1 marks
      // the values in between, which are not checked.
      const int want = v <= 20 ? 0 : v == 500 ? 127 : v == 979 ? 254 : v >= 980 ? 255 : -1;
      if (want >= 0) {
        EXPECT_EQ(out[i], want) << v;
      }
    }
  }
  // Equal percentiles fall back to the extremes, unclipped.
  std::vector<double> v(100, 10.0);
  // One outlier among 101 values: the 98th percentile sits at rank 98, still a 10, so both
  // percentiles are 10 and the span is zero. Scaling falls back to 10..1000.
  v.push_back(1000.0);
  for (DType t : {DType::UInt16, DType::Float64}) {
    const std::vector<int> out = bytes_of(normalize_image_to_uint8(row_of(t, v), true));
    EXPECT_EQ(out.front(), 0) << dtype_name(t);
    EXPECT_EQ(out.back(), 255) << dtype_name(t);
  }
}

// The scale comes from the finite pixels. Infinity turns black like NaN, not white, and an image
// without a single finite pixel is black throughout.
TEST(NormalizeImage, NonFinitePixelsAreBlackAndDoNotSpoilTheScale) {
  struct Case {
    std::vector<double> in;
    bool stretch;
    std::vector<int> out;
  };
  const Case cases[] = {
      {{0.0, 0.5, 1.0, kNaN}, false, {0, 127, 255, 0}},
      {{2, 3, 4, kNaN}, false, {0, 127, 255, 0}},
      {{2, 3, 4, kInf, -kInf}, false, {0, 127, 255, 0, 0}},
      {{0.0, 0.5, 1.0, kInf}, false, {0, 127, 255, 0}},
      {{kNaN, kNaN}, false, {0, 0}},
      {{kNaN, kNaN}, true, {0, 0}},
  };
  for (DType t : {DType::Float32, DType::Float64}) {
    for (const Case& c : cases) {
      EXPECT_EQ(bytes_of(normalize_image_to_uint8(row_of(t, c.in), c.stretch)), c.out)
          << dtype_name(t);
    }
  }
  // Stretch percentiles are taken over the finite values only.
  std::vector<double> v = iota(100);
  v.push_back(kNaN);
  const std::vector<int> out = bytes_of(normalize_image_to_uint8(row_of(DType::Float64, v), true));
  // The same results as for 0..99 without the NaN, so the extra pixel does not shift the
  // percentile ranks; the NaN itself, at index 100, is black.
  EXPECT_EQ(out[50], 128);
  EXPECT_EQ(out[97], 254);
  EXPECT_EQ(out[100], 0);
}

TEST(NormalizeImage, KeepsShapeAndScalesChannelsTogether) {
  const Image u8 = row_of(DType::UInt8, {1, 2, 3});
  const Image same = normalize_image_to_uint8(u8);
  // A uint8 image is already in the target form, so it comes back on the same buffer and not as a
  // copy.
  EXPECT_TRUE(same.shares_buffer_with(u8));

  // Channel 0 spans 0..1, channel 1 holds 2: one scale over both.
  cv::Mat m(2, 2, CV_32FC2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      m.at<cv::Vec2f>(r, c) = {static_cast<float>(r * 2 + c) / 3.0f, 2.0f};
  const Image out = normalize_image_to_uint8(Image(m, DType::Float32));
  EXPECT_EQ(out.rows(), 2);
  EXPECT_EQ(out.cols(), 2);
  EXPECT_EQ(out.channels(), 2);
  // The common span is 0..2, so channel 0 (0, 1/3, 2/3, 1) gives 0, 42, 85 and 127, and the
  // constant channel 1 gives 255. A scale per channel would stretch channel 0 up to 255 and turn
  // channel 1 black.
  EXPECT_EQ(bytes_of(out), (std::vector<int>{0, 255, 42, 255, 85, 255, 127, 255}));

  // A view into a larger image (rows not contiguous) reads only its pixels.
  cv::Mat big(3, 4, CV_16U, cv::Scalar(65535));
  // The pixels around the view keep 65535, so stepping through it with the wrong row length would
  // bring 255 into the result.
  big(cv::Rect(1, 1, 2, 2)).setTo(0);
  const Image view(big(cv::Rect(1, 1, 2, 2)), DType::UInt16);
  EXPECT_EQ(bytes_of(normalize_image_to_uint8(view)), (std::vector<int>{0, 0, 0, 0}));

  // There are no extremes to find in an empty image; it stays empty but still changes its type to
  // uint8.
  const Image empty = normalize_image_to_uint8(Image(cv::Mat(), DType::Float32));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.dtype(), DType::UInt8);
}

// A deferred image is normalised block by block of rows, never made whole,
// into the picture of the whole image (float extremes taken over all rows).
TEST(NormalizeImage, ADeferredImageIsReadByRowsAndNotMade) {
  const auto random = [](int type, double lo, double hi) {
    cv::Mat m(700, 301, type);
    cv::randu(m, lo, hi);
    return m;
  };
  cv::Mat wide = random(CV_32FC3, -5.0, 900.0);
  // A single NaN deep in the image, in row 650 of 700: it must be left out of the extremes when
  // the rows are read in blocks, just as in the whole image.
  wide.at<cv::Vec3f>(650, 3)[1] = std::numeric_limits<float>::quiet_NaN();
  // The upper bound of randu is exclusive, so the bytes are 0 or 1, as a Bool image holds them.
  cv::Mat flags = random(CV_8U, 0, 2);
  const Image cases[] = {
      Image(random(CV_32FC3, 0.0, 1.0), DType::Float32),
      Image(wide, DType::Float32),
      Image(random(CV_64F, -1e6, 1e6), DType::Float64),
      Image(random(CV_16U, 0, 65536), DType::UInt16),
      Image(random(CV_8UC3, 0, 256), DType::UInt8),
      Image(flags, DType::Bool),
      Image(cv::Mat(300, 200, CV_32F, cv::Scalar(std::nanf(""))), DType::Float32)};
  for (const Image& held : cases) {
    SCOPED_TRACE(std::string(dtype_name(held.dtype())) + " " + held.shape_text());
    const Image deferred = test::deferred_copy(held);
    const Image by_rows = normalize_image_to_uint8(deferred);
    // Asked after the normalisation, so it shows that reading the rows did not make the whole
    // image along the way. The comparison below uses the held image and leaves the deferred one
    // alone.
    EXPECT_FALSE(deferred.holds_pixels());
    EXPECT_TRUE(by_rows.equals(normalize_image_to_uint8(held)));
  }
}

TEST(TabStylesheet, DarkDefaults) {
  // The line break after the opening bracket and the spaces before the closing one belong to the
  // expected text, so reindenting this literal breaks the test.
  const std::string expected = R"(
        QTabWidget::pane {
            border: 1px solid #555555;
            background-color: #272829;
        }
        QTabBar::tab {
            font-size: 12px; font-weight: bold;
            padding: 6px 14px;
            background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #4a4a4e,stop:1 #303033);
            color: #cccccc;
            border: 1px solid #555555;
            border-bottom: none;
            border-top-left-radius: 4px;
            border-top-right-radius: 4px;
            margin-right: 2px;
        }
        QTabBar::tab:selected {
            background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #5e5e62,stop:1 #3e3e42);
            color: #ccddbd;
            border-bottom: 2px solid #3b5c3f;
            margin-bottom: -1px;
            padding-bottom: 7px;
        }
        QTabBar::tab:hover:!selected {
            background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #525256,stop:1 #36363a);
            color: #b2ccb7;
        }
    )";
  EXPECT_EQ(tab_stylesheet(), expected);
  // Any theme other than "green" is the dark one.
  EXPECT_EQ(tab_stylesheet({.theme = "light"}), expected);
  // The theme's name is matched with its case, so "Green" does not select the green sheet.
  EXPECT_EQ(tab_stylesheet({.theme = "Green"}), expected);
}

TEST(TabStylesheet, GreenWithOwnSizes) {
  const std::string expected = R"(
        QTabWidget::pane {
            border: 1px solid #84ad8c;
            background-color: #272829;
        }
        QTabBar::tab {
            font-size: 14px; font-weight: bold;
            padding: 4px 10px;
            background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #d8eacc,stop:1 #c4d7b2);
            color: #3b5c3f;
            border: 1px solid #84ad8c;
            border-bottom: none;
            border-top-left-radius: 6px;
            border-top-right-radius: 6px;
            margin-right: 2px;
        }
        QTabBar::tab:selected {
            background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #a8c99a,stop:1 #84ad8c);
            color: #3a3a3a;
            border-bottom: 2px solid #3b5c3f;
            margin-bottom: -1px;
            padding-bottom: 5px;
        }
        QTabBar::tab:hover:!selected {
            background: qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #c0d9ac,stop:1 #9dbf8e);
            color: #324e36;
        }
    )";
  // Font size, padding and radius go into the sheet as given. The selected tab's bottom padding is
  // derived: one pixel more than the first padding value, 5px from "4px 10px", beside a bottom
  // margin of -1px.
  EXPECT_EQ(tab_stylesheet({.font_size = 14, .padding = "4px 10px", .theme = "green", .radius = 6}),
            expected);
}

// The step is the first word's whole number plus one, with any "px" endings taken off first, so
// "1pxpx" counts as 1 and gives 2. Leading white space is skipped and a negative number is
// allowed: -3 gives -2.
TEST(TabStylesheet, PaddingStepFromTheFirstWord) {
  struct Case {
    const char* padding;
    const char* step_line;
  };
  const Case cases[] = {
      {"4px 10px", "padding-bottom: 5px;"},  {"  8px", "padding-bottom: 9px;"},
      {"3", "padding-bottom: 4px;"},         {"\t2px\t6px", "padding-bottom: 3px;"},
      {"-3px 1px", "padding-bottom: -2px;"}, {"1pxpx", "padding-bottom: 2px;"},
  };
  for (const Case& c : cases) {
    const std::string css = tab_stylesheet({.padding = c.padding});
    EXPECT_NE(css.find(c.step_line), std::string::npos) << c.padding;
    // The padding itself is written unchanged, its white space included; the parsed number serves
    // the step alone.
    EXPECT_NE(css.find("padding: " + std::string(c.padding) + ";"), std::string::npos);
  }
  // Refused because no first word exists, nothing is left once "px" is gone, or the number is not
  // a whole one.
  for (const char* bad : {"", "   ", "px", "abc 4px", "4.5px"}) {
    EXPECT_THROW(tab_stylesheet({.padding = bad}), ValueError) << bad;
  }
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // name is kept as a bare pointer, so it must outlive this object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again and not left empty, since the two states
  // can be told apart by getenv.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

TEST(ResourcePath, JoinedUnderTheResourceFolderOrUnchanged) {
  test::TempDir dir;
  {
    // The guard lives in a block of its own, so the variable is restored before the next block
    // sets it; the temporary folder outlives both.
    ScopedEnv env("VERDEXA_RESOURCE_DIR", dir.path().string());
    EXPECT_EQ(resource_folder(), dir.path().string());
    EXPECT_EQ(get_resource_path("resources/icons/logo.png"),
              (dir.path() / "resources" / "icons" / "logo.png").string());
    // An absolute path stays what it is.
    EXPECT_EQ(get_resource_path("/opt/x.png"), "/opt/x.png");
  }
  {
    // The folder named here is not created, so there is no resource folder and a relative path
    // comes back unchanged instead of being joined to a folder that does not exist.
    ScopedEnv env("VERDEXA_RESOURCE_DIR", (dir.path() / "missing").string());
    EXPECT_EQ(resource_folder(), std::nullopt);
    EXPECT_EQ(get_resource_path("resources/icons/logo.png"), "resources/icons/logo.png");
  }
}

}  // namespace
}  // namespace vx

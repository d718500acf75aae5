/*
 * Checks the functions that turn image pixels into what a viewer displays: the read-out text, the
 * blue marking of near-black pixels, the pasting of a colour overlay, the RGBA preview of a mask
 * and the bounding box of non-zero content. Small images are built from literal values, passed
 * through one function and read back as doubles, so one comparison type serves all the element
 * types used. Larger groups of inputs sit in case tables whose label is printed on failure. Where
 * a function returns a new image, some tests also check that the input kept its pixels.
 */
#include "ui/viewer/image_canvas_pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"

namespace vx {
namespace {

// NaN is unequal even to itself, so this value only goes into input images; results are checked as
// text or with std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills the image row by row with the channels interleaved: one row, two columns and three
// channels with {1, 2, 3, 4, 5, 6} gives the pixels (1, 2, 3) and (4, 5, 6). T has to be the
// storage type of t, which nothing here checks; Bool is stored as uint8_t. Elements beyond a short
// list stay zero and surplus values are ignored.
template <class T>
Image image_of(int rows, int cols, int channels, DType t, std::initializer_list<double> values) {
  Image img = Image::zeros(rows, cols, t, channels);
  // One iterator runs through all rows, so the second row continues where the first stopped.
  auto it = values.begin();
  for (int r = 0; r < rows; ++r) {
    T* p = img.mutable_row<T>(r);
    for (int i = 0; i < cols * channels && it != values.end(); ++i) p[i] = static_cast<T>(*it++);
  }
  return img;
}

// Takes row before column, the reverse of the x, y order of pixel_value_at. T must match the
// element type of the image, and neither index is checked against its size.
template <class T>
std::vector<double> pixel(const Image& img, int r, int c) {
  std::vector<double> out;
  // Channels lie side by side, so column 1 of a three-channel row starts at element 3.
  const T* p = img.row<T>(r) + c * img.channels();
  for (int k = 0; k < img.channels(); ++k) out.push_back(static_cast<double>(p[k]));
  return out;
}

using Scalar = PixelScalar;
using Values = std::vector<double>;

TEST(PixelReadOut, TextOfEveryKindOfValue) {
  Image u16 = Image::zeros(30, 20, DType::UInt16);
  // Row 20, column 10 is read below as x = 10, y = 20. With only 20 columns, swapped coordinates
  // would fall outside and the case would fail.
  u16.mutable_row<uint16_t>(20)[10] = 1234;
  Image i64 = Image::zeros(1, 1, DType::Int64);
  // This is 2^53 + 1, which a double rounds to 9007199254740992. It is written directly because
  // image_of takes its values as doubles.
  i64.mutable_row<int64_t>(0)[0] = 9007199254740993LL;  // not a double
  const Image f32 = image_of<float>(1, 2, 1, DType::Float32, {kNaN, 0.5});
  // The sign bit is set on purpose: some C libraries print such a value as "-nan", while the
  // read-out has to say "nan".
  const Image neg_nan = image_of<double>(1, 1, 1, DType::Float64, {std::copysign(kNaN, -1.0)});
  const Image minus_inf =
      image_of<double>(1, 1, 1, DType::Float64, {-std::numeric_limits<double>::infinity()});
  const Image mask = image_of<uint8_t>(1, 1, 1, DType::Bool, {1});
  const Image rgb = image_of<uint8_t>(1, 1, 3, DType::UInt8, {12, 34, 56});
  const Image rgb_f = image_of<float>(1, 1, 3, DType::Float32, {0.1, 0.25, 1.0});
  const Image rgba = image_of<uint8_t>(1, 1, 4, DType::UInt8, {1, 2, 3, 4});
  // Sequences of one or two channels are expected in square brackets, those of three or four in
  // round ones.
  const Image two = image_of<float>(1, 1, 2, DType::Float32, {0.5, 1.0});
  const Image bool_rgb = image_of<uint8_t>(1, 1, 3, DType::Bool, {0, 0, 1});

  struct Case {
    const char* what;
    int x, y;
    // Empty when the position has no pixel, which the text reports as "Outside image".
    std::optional<PixelValue> value;
    const char* text;
  };
  const Case cases[] = {
      {"16-bit frame", 10, 20, pixel_value_at(u16, 10, 20), "XY: (10, 20)\tValue: 1234 (uint16)"},
      {"int64 exact", 0, 0, pixel_value_at(i64, 0, 0),
       "XY: (0, 0)\tValue: 9007199254740993 (int64)"},
      {"float NaN", 0, 0, pixel_value_at(f32, 0, 0), "XY: (0, 0)\tIntensity: nan"},
      {"negative NaN", 0, 0, pixel_value_at(neg_nan, 0, 0), "XY: (0, 0)\tIntensity: nan"},
      {"float", 1, 0, pixel_value_at(f32, 1, 0), "XY: (1, 0)\tIntensity: 0.500000"},
      {"minus infinity", 0, 0, pixel_value_at(minus_inf, 0, 0), "XY: (0, 0)\tIntensity: -inf"},
      {"mask element", 0, 0, pixel_value_at(mask, 0, 0), "XY: (0, 0)\tValue: True (bool)"},
      {"8-bit colour", 0, 0, pixel_value_at(rgb, 0, 0), "XY: (0, 0)\tValues: (12, 34, 56)"},
      {"real colour", 0, 0, pixel_value_at(rgb_f, 0, 0),
       "XY: (0, 0)\tValues: (0.100, 0.250, 1.000)"},
      {"four channels", 0, 0, pixel_value_at(rgba, 0, 0), "XY: (0, 0)\tValues: (1, 2, 3, 4)"},
      {"two real channels", 0, 0, pixel_value_at(two, 0, 0), "XY: (0, 0)\tValues: [0.500, 1.000]"},
      {"bool colour", 0, 0, pixel_value_at(bool_rgb, 0, 0),
       "XY: (0, 0)\tValues: (False, False, True)"},
      {"one channel", 3, 4, PixelValue::channels({Scalar::element(DType::UInt8, int64_t{7})}),
       "XY: (3, 4)\tValues: [7]"},
      {"empty sequence", 0, 0, PixelValue::channels({}), "XY: (0, 0)\tValues: []"},
      {"plain truth value", 0, 0, PixelValue::scalar(Scalar::plain_bool(false)),
       "XY: (0, 0)\tMask: False"},
      {"plain whole number", 0, 0, PixelValue::scalar(Scalar::plain_int(5)),
       "XY: (0, 0)\tValue: 5"},
      {"plain real", 0, 0, PixelValue::scalar(Scalar::plain_real(2.5)),
       "XY: (0, 0)\tIntensity: 2.500000"},
      {"outside", 20, 0, pixel_value_at(u16, 20, 0), "XY: (20, 0)\tOutside image"},
      {"negative x", -1, 0, pixel_value_at(u16, -1, 0), "XY: (-1, 0)\tOutside image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_pixel_value_text(c.x, c.y, c.value), c.text) << c.what;
  }
}

// Four rows and five columns allow x from 0 to 4 and y from 0 to 3, so (4, 3) is the last pixel
// while x = 5 and y = 4 are the first positions outside.
TEST(PixelReadOut, ValueAtTheImageBorders) {
  Image img = Image::zeros(4, 5, DType::UInt8);
  img.mutable_row<uint8_t>(3)[4] = 9;
  EXPECT_FALSE(pixel_value_at(img, -1, 0));
  EXPECT_FALSE(pixel_value_at(img, 5, 0));
  EXPECT_FALSE(pixel_value_at(img, 0, 4));
  EXPECT_FALSE(pixel_value_at(Image(), 0, 0));
  EXPECT_EQ(pixel_value_at(img, 4, 3),
            PixelValue::scalar(Scalar::element(DType::UInt8, int64_t{9})));

  const Image rgb = image_of<uint8_t>(1, 2, 3, DType::UInt8, {1, 2, 3, 4, 5, 6});
  const auto v = pixel_value_at(rgb, 1, 0);
  // Dereferencing an empty optional is undefined, so the test must stop here if there is no value.
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->sequence);
  ASSERT_EQ(v->items.size(), 3u);
  EXPECT_EQ(v->items[2].whole, 6);
}

// A pixel at the threshold counts as near-black and becomes (0, 40 % of the maximum, maximum) in
// the scale of its element type. Each pair of cases puts one pixel on the threshold and one above
// it, where the grey is merely repeated in three channels.
TEST(BlueHighlight, NearBlackAndBluePerElementType) {
  struct Case {
    const char* what;
    Image image;
    int col;          // the pixel looked at, in row 0
    Values expected;  // its channels afterwards
  };
  const Image u8 = image_of<uint8_t>(1, 2, 1, DType::UInt8, {10, 11});
  const Image u16 = image_of<uint16_t>(1, 2, 1, DType::UInt16, {2000, 2001});
  // The 1.0 keeps the range at 0..1. As a float, 0.05 is slightly larger than the double 0.05, so
  // a plain comparison in double precision would leave the first pixel grey.
  const Image unit = image_of<float>(1, 3, 1, DType::Float32, {0.05, 0.06, 1.0});
  // The 50 and the 0 span the range: 5 % of 50 gives the threshold 2.5, and 40 % of 50 gives the
  // green value 20.
  const Image wide = image_of<float>(1, 4, 1, DType::Float32, {2.5, 2.6, 50, 0});
  const Image with_nan = image_of<double>(1, 3, 1, DType::Float64, {kNaN, 0, 50});
  const Image i16 = image_of<int16_t>(1, 2, 1, DType::Int16, {-100, 100});
  // The maximum is 1, so 40 % of it ends as 0 in an integer element and the blue is (0, 0, 1).
  const Image mask = image_of<uint8_t>(1, 2, 1, DType::Bool, {0, 1});
  // A colour pixel turns blue only if its channels are all at most 10: the 200 saves the first
  // pixel, while (5, 8, 10) is replaced.
  const Image rgb = image_of<uint8_t>(1, 2, 3, DType::UInt8, {5, 200, 5, 5, 8, 10});
  const Image rgba = image_of<uint8_t>(1, 1, 4, DType::UInt8, {1, 2, 3, 77});
  const Case cases[] = {
      {"uint8 at 10", u8, 0, {0, 100, 255}},
      {"uint8 above 10 keeps its grey", u8, 1, {11, 11, 11}},
      {"uint16 at 2000", u16, 0, {0, 25000, 65535}},
      {"uint16 above", u16, 1, {2001, 2001, 2001}},
      {"real 0..1 at 0.05", unit, 0, {0.0, static_cast<float>(0.4), 1.0}},
      {"real 0..1 above",
       unit,
       1,
       {static_cast<float>(0.06), static_cast<float>(0.06), static_cast<float>(0.06)}},
      {"real 0..50 at the threshold 2.5", wide, 0, {0, 20, 50}},
      {"real 0..50 above",
       wide,
       1,
       {static_cast<float>(2.6), static_cast<float>(2.6), static_cast<float>(2.6)}},
      {"NaN does not hide the range", with_nan, 1, {0, 20, 50}},
      {"int16 at min + 5 %", i16, 0, {0, 40, 100}},
      {"int16 above", i16, 1, {100, 100, 100}},
      {"mask false", mask, 0, {0, 0, 1}},
      {"mask true", mask, 1, {1, 1, 1}},
      {"colour with one bright channel stays", rgb, 0, {5, 200, 5}},
      {"colour all dark", rgb, 1, {0, 100, 255}},
      {"fourth channel kept", rgba, 0, {0, 100, 255, 77}},
  };
  for (const Case& c : cases) {
    // A plain copy might share its buffer with the original and would then change along with it,
    // hiding a write to the input.
    const Image before = c.image.clone();
    const Image out = apply_blue_highlight(c.image);
    EXPECT_EQ(out.dtype(), c.image.dtype()) << c.what;
    EXPECT_EQ(out.channels(), c.image.channels() == 1 ? 3 : c.image.channels()) << c.what;
    Values got;
    // The default branch covers UInt8 and Bool, both stored as one byte. A case of another element
    // type needs its own branch, or its bytes would be misread.
    switch (out.dtype()) {
      case DType::Float32: got = pixel<float>(out, 0, c.col); break;
      case DType::Float64: got = pixel<double>(out, 0, c.col); break;
      case DType::UInt16: got = pixel<uint16_t>(out, 0, c.col); break;
      case DType::Int16: got = pixel<int16_t>(out, 0, c.col); break;
      default: got = pixel<uint8_t>(out, 0, c.col); break;
    }
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_TRUE(c.image.equals(before)) << c.what << ": input changed";
  }
  // The NaN pixel itself is not near-black (it displays black anyway).
  EXPECT_TRUE(std::isnan(pixel<double>(apply_blue_highlight(with_nan), 0, 0)[2]));
}

TEST(BlueHighlight, ImagesWithoutBlueOrOfOtherShapes) {
  // An all-false mask: the blue is (0, 0, max) = black, nothing changes colour.
  const Image none = image_of<uint8_t>(1, 2, 1, DType::Bool, {0, 0});
  EXPECT_EQ(pixel<uint8_t>(apply_blue_highlight(none), 0, 1), (Values{0, 0, 0}));
  // Two channels: an unchanged copy.
  const Image two = image_of<uint8_t>(1, 1, 2, DType::UInt8, {0, 0});
  const Image out = apply_blue_highlight(two);
  EXPECT_TRUE(out.equals(two));
  // Equality would also hold for the same buffer handed back, so separate storage is checked on
  // its own.
  EXPECT_FALSE(out.shares_buffer_with(two));
}

TEST(PasteOverlay, GreyBecomesColourAndOnlyNonBlackOverlayPixelsPaste) {
  const Image grey = image_of<uint8_t>(1, 3, 1, DType::UInt8, {40, 50, 60});
  // The pixels are (0, 0, 1), (0, 0, 0) and (200, 10, 0): a single non-zero channel is enough to
  // paste, while full black lets the image show through.
  const Image overlay = image_of<uint8_t>(1, 3, 3, DType::UInt8, {0, 0, 1, 0, 0, 0, 200, 10, 0});
  const Image out = paste_overlay(grey, overlay);
  ASSERT_EQ(out.channels(), 3);
  EXPECT_EQ(pixel<uint8_t>(out, 0, 0), (Values{0, 0, 1}));
  EXPECT_EQ(pixel<uint8_t>(out, 0, 1), (Values{50, 50, 50}));
  EXPECT_EQ(pixel<uint8_t>(out, 0, 2), (Values{200, 10, 0}));

  // A colour display image is never written: the paste goes into a copy.
  const Image rgb = image_of<uint8_t>(1, 1, 3, DType::UInt8, {1, 2, 3});
  const Image pasted = paste_overlay(rgb, image_of<uint8_t>(1, 1, 3, DType::UInt8, {9, 9, 9}));
  EXPECT_EQ(pixel<uint8_t>(rgb, 0, 0), (Values{1, 2, 3}));
  EXPECT_EQ(pixel<uint8_t>(pasted, 0, 0), (Values{9, 9, 9}));

  // The first overlay is one column too narrow, the second has one channel instead of three. Both
  // must be refused although they are entirely black and would paste nothing.
  EXPECT_THROW(paste_overlay(grey, image_of<uint8_t>(1, 2, 3, DType::UInt8, {})), ValueError);
  EXPECT_THROW(paste_overlay(grey, image_of<uint8_t>(1, 3, 1, DType::UInt8, {})), ValueError);
}

TEST(MaskPreview, TranslucentInsideOpaqueBandTransparentHole) {
  // A 12 x 12 square with a 2 x 2 hole in the middle, on a 20 x 20 mask.
  Image mask = Image::zeros(20, 20, DType::UInt8);  // any non-zero counts as inside
  // cv::Rect takes x, y, width and height, so the square covers rows and columns 4 to 15 and the
  // hole rows and columns 9 and 10.
  mask.mutable_mat()(cv::Rect(4, 4, 12, 12)).setTo(7);
  mask.mutable_mat()(cv::Rect(9, 9, 2, 2)).setTo(0);
  const Image rgba = mask_preview_rgba(mask);
  ASSERT_EQ(rgba.channels(), 4);
  ASSERT_EQ(rgba.rows(), 20);
  EXPECT_EQ(pixel<uint8_t>(rgba, 7, 7), (Values{255, 0, 0, 100}));  // inside, off the border
  EXPECT_EQ(pixel<uint8_t>(rgba, 4, 8), (Values{255, 0, 0, 255}));  // on the outer edge
  EXPECT_EQ(pixel<uint8_t>(rgba, 9, 9), (Values{0, 0, 0, 0}));      // the hole: no band
  EXPECT_EQ(pixel<uint8_t>(rgba, 0, 0), (Values{0, 0, 0, 0}));      // far outside
  // The band reaches outside the mask as opaque black, and only next to it.
  int outside_band = 0;
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 20; ++c) {
      const Values px = pixel<uint8_t>(rgba, r, c);
      // Red 0 with full opacity occurs only in the outer band: the mask itself has red 255 and the
      // hole has opacity 0. The limits 2 and 17 allow two pixels beyond the square.
      if (px[0] == 0 && px[3] == 255) {
        ++outside_band;
        EXPECT_TRUE(r >= 2 && r <= 17 && c >= 2 && c <= 17) << r << "," << c;
      }
    }
  // Without this the loop would also pass if no band were drawn at all.
  EXPECT_GT(outside_band, 0);

  const Image empty = mask_preview_rgba(Image::zeros(3, 3, DType::Bool));
  // cv::countNonZero accepts a single channel only, so the four channels are first laid out as
  // one.
  EXPECT_EQ(cv::countNonZero(empty.mat().reshape(1)), 0);
  EXPECT_THROW(mask_preview_rgba(Image::zeros(3, 3, DType::Bool, 3)), ValueError);
}

TEST(ContentBounds, SinglePixelEmptyNaNAndChannels) {
  Image one = Image::zeros(10, 12, DType::UInt16);
  one.mutable_row<uint16_t>(5)[7] = 1;
  EXPECT_EQ(content_bounds(one), cv::Rect(7, 5, 1, 1));
  EXPECT_FALSE(content_bounds(Image::zeros(4, 4, DType::Float32)));

  Image nan = Image::zeros(4, 4, DType::Float32);
  nan.mutable_row<float>(1)[2] = std::numeric_limits<float>::quiet_NaN();
  nan.mutable_row<float>(3)[0] = -1.0f;
  // NaN and negative values both count as content: columns 0 to 2 and rows 1 to 3 give x = 0, y =
  // 1 and a size of 3 x 3.
  EXPECT_EQ(content_bounds(nan), cv::Rect(0, 1, 3, 3));

  Image rgb = Image::zeros(4, 4, DType::UInt8, 3);
  // Element 3 * 1 + 2 = 5 is the third channel of column 1; the box must still be counted in
  // pixels, not in elements.
  rgb.mutable_row<uint8_t>(2)[3 * 1 + 2] = 5;  // only the blue channel of (row 2, col 1)
  EXPECT_EQ(content_bounds(rgb), cv::Rect(1, 2, 1, 1));
}

}  // namespace
}  // namespace vx

#include "operations/result/image_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/array_ops.h"
#include "core/errors.h"
#include "support/deferred_image.h"

namespace vx {
namespace {

// A rows x cols x channels image whose element i holds i - 3 (so signed
// types hold negatives), stored as `t`.
Image ramp(DType t, int rows, int cols, int channels) {
  Image img = Image::zeros(rows, cols, t, channels);
  const size_t n = static_cast<size_t>(cols) * static_cast<size_t>(channels);
  int i = 0;
  for (int r = 0; r < rows; ++r) {
    arr::visit_dtype(t, [&](auto tag) {
      using T = decltype(tag);
      T* p = img.mutable_row<T>(r);
      for (size_t c = 0; c < n; ++c, ++i) {
        p[c] = t == DType::Bool ? T((i % 2) != 0) : static_cast<T>(i * 7 - 3);
      }
    });
  }
  return img;
}

TEST(ImageResultPixels, EveryElementTypeMixGivesTheConvertedElements) {
  // Same types, the float32/uint16 mixes read in place, and other mixes
  // read through rows of W: each must hand fn the elements converted to W.
  const struct {
    DType a, b;
  } cases[] = {
      {DType::Int16, DType::Int16},     {DType::Float32, DType::UInt16},
      {DType::UInt16, DType::Float32},  {DType::Int8, DType::Float64},
      {DType::Bool, DType::Int32},      {DType::UInt8, DType::Int64},
      {DType::Float64, DType::Float64}, {DType::Int32, DType::UInt16},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(dtype_name(k.a)) + " " + dtype_name(k.b));
    const Image a = ramp(k.a, 3, 5, 2);
    const Image b = ramp(k.b, 3, 5, 2);
    const Image wide = ImageResultOperation::map_pixels<double, double>(
        [](double x, double y) { return x * 1000.0 + y; }, a, b);
    const Image narrow = ImageResultOperation::map_pixels<float, float>(
        [](float x, float y) { return x - y; }, a, b);
    const Image whole = ImageResultOperation::map_pixels<int32_t, float>(
        [](int32_t x, int32_t y) { return static_cast<float>(x / 2 + y); }, a, b);
    ASSERT_EQ(wide.dtype(), DType::Float64);
    ASSERT_EQ(narrow.dtype(), DType::Float32);
    ASSERT_EQ(wide.channels(), 2);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 5; ++c)
        for (int ch = 0; ch < 2; ++ch) {
          const double x = a.at(r, c, ch);
          const double y = b.at(r, c, ch);
          EXPECT_EQ(wide.at(r, c, ch), x * 1000.0 + y);
          EXPECT_EQ(narrow.at(r, c, ch), static_cast<float>(x) - static_cast<float>(y));
          EXPECT_EQ(whole.at(r, c, ch),
                    static_cast<float>(static_cast<int32_t>(x) / 2 + static_cast<int32_t>(y)));
        }
  }
}

// Inputs not made yet are read by blocks of rows: the map is the one of
// held inputs, and none of them is made whole.
TEST(ImageResultPixels, DeferredInputsAreReadByRowsAndNotMadeWhole) {
  const Image a = ramp(DType::UInt16, 301, 7, 1);
  const Image b = ramp(DType::Float32, 301, 7, 1);
  const auto fn = [](double x, double y) { return x * 3.0 - y; };
  const Image held = ImageResultOperation::map_pixels<double, double>(fn, a, b);
  const struct { bool defer_a, defer_b; } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.defer_a) + std::to_string(k.defer_b));
    const Image da = k.defer_a ? test::deferred_copy(a) : a;
    const Image db = k.defer_b ? test::deferred_copy(b) : b;
    const Image out = ImageResultOperation::map_pixels<double, double>(fn, da, db);
    EXPECT_TRUE(out.equals(held));
    EXPECT_EQ(da.holds_pixels(), !k.defer_a);
    EXPECT_EQ(db.holds_pixels(), !k.defer_b);
  }
}

TEST(ImageResultPixels, ShapesMustAgree) {
  const Image a = Image::zeros(2, 3, DType::Float32);
  const Image b = Image::zeros(2, 3, DType::Float32, 2);
  EXPECT_THROW(ImageResultOperation::map_pixels([](double x, double y) { return x + y; }, a, b),
               ValueError);
  const Image empty = ImageResultOperation::map_pixels([](double x) { return x; }, Image{});
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vx

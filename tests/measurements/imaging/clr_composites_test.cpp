/*
 * Feeds tiny synthetic channels to the functions that combine three channels into a colour image,
 * and compares the output planes with values that can be worked out by hand. A table puts the
 * composites behind one call signature for the checks they share; later tests take single
 * functions and look at clipping, bounds, gamma and percentiles. Fixed-range results are counts
 * divided by 4095, which is why that count serves as full scale. The last test holds the
 * percentile over images against the one over a plain list of samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "core/array_ops.h"
#include "core/errors.h"
#include "measurements/imaging/clr_reading.h"
#include "measurements/imaging/colour_math.h"
#include "measurements/imaging/imaging_fixtures.h"

namespace vx {
namespace {

using M = CLRMeasurement;
using Fixed = std::function<Image(const Image&, const Image&, const Image&)>;

// The plane is uint16, so v has to be a whole count; the half count 2047.5 below needs a Float64
// image instead.
Image channel(double v, int rows = 2, int cols = 2) {
  return Image(cv::Mat(rows, cols, CV_16U, cv::Scalar(v)), DType::UInt16);
}

// A 1 x n uint16 ramp 0, 1, ..., n - 1.
Image ramp(int n) {
  // With n = 101 the samples are 0 to 100, and the q-th percentile is q itself, so expected bounds
  // can be read off directly.
  cv::Mat m(1, n, CV_16U);
  for (int i = 0; i < n; ++i) m.at<uint16_t>(0, i) = static_cast<uint16_t>(i);
  return Image(m, DType::UInt16);
}

// Every value of plane `ch` (all planes when -1) equals `expected` (NaN
// matches NaN), within `tol`.
void expect_all(const Image& img, double expected, int ch = -1, double tol = 0.0) {
  // A failed ASSERT leaves only this helper, and the calling test goes on with its next check.
  ASSERT_EQ(img.dtype(), DType::Float32);
  ASSERT_EQ(img.channels(), 3);
  for (int r = 0; r < img.rows(); ++r) {
    for (int c = 0; c < img.cols(); ++c) {
      for (int k = 0; k < 3; ++k) {
        if (ch >= 0 && k != ch) continue;
        const double v = img.at(r, c, k);
        // NaN compares unequal to everything, itself included, so it needs isnan. Infinity is
        // compared exactly, because a distance to it is no use against a tolerance.
        if (std::isnan(expected) || std::isinf(expected)) {
          EXPECT_TRUE(std::isnan(expected) ? std::isnan(v) : v == expected)
              << r << "," << c << "," << k << ": " << v;
        } else {
          // The default tolerance 0 asks for an exact match.
          EXPECT_NEAR(v, expected, tol) << r << "," << c << "," << k;
        }
      }
    }
  }
}

// Expected plane values are the same for all three channels, since the test feeds three equal
// frames. The one tolerance covers both the zero and the full-scale result.
struct Member {
  std::string name;
  Fixed f;
  double zeros;
  double full_scale;
  double tol;
};

std::vector<Member> members() {
  // These functions take a gamma as fourth argument, which a three-argument Fixed cannot pass on.
  // The wrapper fixes it at 1.0, which leaves the values unchanged.
  auto g = [](Image (*f)(const Image&, const Image&, const Image&, double)) {
    return Fixed([f](const Image& r, const Image& gr, const Image& b) { return f(r, gr, b, 1.0); });
  };
  // An all-zero pixel has no direction to normalise, so the vector norm yields NaN. The renderings
  // stretched between percentiles give 0 even at full scale, because a constant frame has no range
  // to stretch.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Name, composite, value for all-zero frames, for full-scale frames.
  return {
      {"fixed", &M::_combine_rgb_image, 0.0, 1.0, 0.0},
      {"luminance_stable", &M::_combine_rgb_image_luminance_stable, 0.0, 1.0, 0.0},
      {"matrix", &M::_combine_rgb_image_matrix, 0.0, 1.0, 0.0},
      {"chromaticity", &M::_combine_rgb_image_chromaticity, 0.0, 1.0 / (3.0 + 1e-6), 1e-6},
      {"tonecurve", &M::_combine_rgb_image_tonecurve, 0.0, 1.0, 0.0},
      {"darker", &M::_combine_rgb_image_darker, 0.0, 0.75, 0.0},
      {"hdr_reinhard", &M::_combine_rgb_image_hdr_reinhard, 0.0, 0.5, 0.0},
      {"hdr_log", &M::_combine_rgb_image_hdr_log, 0.0, 1.0, 0.0},
      {"hdr_local", &M::_combine_rgb_image_hdr_local, 0.0, 0.5, 1e-6},
      {"auto", g(&M::_combine_rgb_image_auto), 0.0, 0.0, 0.0},
      {"black_corrected", g(&M::_combine_rgb_black_corrected), 0.0, 0.0, 0.0},
      {"shared_black", g(&M::_combine_rgb_shared_black), 0.0, 0.0, 0.0},
      {"vector_norm", g(&M::_combine_rgb_vector_norm), nan, 1.0, 0.0},
      {"chromaticity_clamped", g(&M::_combine_rgb_chromaticity_clamped), 0.5, 0.5, 0.0},
  };
}

TEST(ClrComposites, ZeroAndFullScaleFrames) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    expect_all(m.f(channel(0), channel(0), channel(0)), m.zeros, -1, m.tol);
    expect_all(m.f(channel(4095), channel(4095), channel(4095)), m.full_scale, -1, m.tol);
  }
}

// Only the second channel differs, 2 x 3 against 2 x 2. Each composite in the table has to refuse
// this with a ValueError and not read past the smaller planes.
TEST(ClrComposites, ChannelsOfDifferentShapesFail) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    EXPECT_THROW(m.f(channel(1, 2, 2), channel(1, 2, 3), channel(1, 2, 2)), ValueError);
  }
}

TEST(ClrComposites, FixedScaleValues) {
  // Pure red through the mixing matrix: (1.2, 0.1, -0.05) before clipping.
  const Image red = M::_combine_rgb_image_matrix(channel(4095), channel(0), channel(0));
  // The 1.2 is cut to exactly 1 and the -0.05 to exactly 0, so only the unclipped 0.1 needs a
  // tolerance.
  expect_all(red, 1.0, 0);
  expect_all(red, 0.1, 1, 1e-7);
  expect_all(red, 0.0, 2);
  // Half scale through the tone curve: 0.5 * (0.8 + 0.2 * 0.5).
  const float half = 2047.5f / 4095.0f;
  // The expected value is 0.5 * 0.9 = 0.45. It is computed in float, as the result is Float32.
  const cv::Mat h(1, 1, CV_64F, cv::Scalar(2047.5));
  const Image halfway(h, DType::Float64);
  expect_all(M::_combine_rgb_image_tonecurve(halfway, halfway, halfway),
             half * (0.8f + 0.2f * half), -1, 1e-7);
  // A count of 2047 in the fixed-range composite.
  expect_all(M::_combine_rgb_image(channel(2047), channel(2047), channel(2047)),
             static_cast<float>(2047.0 / 4095.0));
  // Counts above 4095 are clipped, except in the logarithmic rendering.
  expect_all(M::_combine_rgb_image_darker(channel(65535), channel(65535), channel(65535)), 1.0);
  // The factor 0.75 comes before the clipping: 2048 gives about 0.375, 4095 gives 0.75, and 65535
  // gives about 12, which is cut to 1.
  expect_all(M::_combine_rgb_image_darker(channel(2048), channel(0), channel(0)),
             2048.0f / 4095.0f * 0.75f, 0);
  // About log2(17) = 4.09, so this output may exceed 1.
  expect_all(M::_combine_rgb_image_hdr_log(channel(65535), channel(0), channel(0)),
             std::log2(1.0 + 65535.0 / 4095.0), 0, 1e-5);
}

TEST(ClrComposites, FixedMinMaxBounds) {
  // One sample below the lower bound 10, one on it and one just above. The sample on the bound
  // must still give 0, and 11 must give 1 without a division by the empty range.
  const Image r = test::u16({{0, 10, 11}});
  // Equal bounds, and an upper bound below the lower one: a step at the lower bound.
  for (const auto& [lo, hi] : {std::pair{10.0, 10.0}, std::pair{10.0, 5.0}}) {
    const Image out = M::combine_rgb_fixed_minmax(r, r, r, {{lo, hi}, {lo, hi}, {lo, hi}});
    EXPECT_EQ(out.at(0, 0, 0), 0.0);
    EXPECT_EQ(out.at(0, 1, 1), 0.0);
    EXPECT_EQ(out.at(0, 2, 2), 1.0);
  }
  // Each channel has its own bounds: 10 within 0 to 20 gives 0.5 in plane 0, while 0 and 11
  // against 10 to 11 give 0 and 1 in plane 1.
  const Image stretched = M::combine_rgb_fixed_minmax(r, r, r, {{0, 20}, {10, 11}, {0, 11}});
  EXPECT_FLOAT_EQ(static_cast<float>(stretched.at(0, 1, 0)), 0.5f);
  EXPECT_EQ(stretched.at(0, 0, 1), 0.0);
  EXPECT_EQ(stretched.at(0, 2, 1), 1.0);
}

TEST(ClrComposites, GammaRules) {
  const Image q = channel(1024);
  // Gamma acts as the exponent 1 / gamma, so 2 turns about 0.25 into about 0.5.
  const double quarter = 1024.0 / 4095.0;
  // Guarded: 2 takes the square root; 0 and negatives change nothing.
  expect_all(M::combine_rgb_fixed_minmax(q, q, q, {{0, 4095}, {0, 4095}, {0, 4095}}, 2.0),
             std::sqrt(quarter), -1, 1e-7);
  for (double gamma : {0.0, -1.0}) {
    expect_all(M::combine_rgb_fixed_minmax(q, q, q, {{0, 4095}, {0, 4095}, {0, 4095}}, gamma),
               quarter, -1, 1e-7);
    // Zero frames would become infinite under an exponent of -1; the result 0 shows that the guard
    // holds here too.
    expect_all(M::_combine_rgb_shared_black(channel(0), channel(0), channel(0), gamma), 0.0);
  }
  // Unguarded: -1 takes the reciprocal (0 becomes infinity), 0 fails.
  const Image z = channel(0);
  expect_all(M::_combine_rgb_black_corrected(z, z, z, -1.0),
             std::numeric_limits<double>::infinity());
  // Zero frames give 0.5 in this rendering, and the reciprocal of that is 2.
  expect_all(M::_combine_rgb_chromaticity_clamped(z, z, z, -1.0), 2.0);
  // Gamma 0 has no exponent 1 / gamma, and the functions without a guard report it as a
  // ValueError.
  EXPECT_THROW(M::_combine_rgb_black_corrected(z, z, z, 0.0), ValueError);
  EXPECT_THROW(M::_combine_rgb_chromaticity_clamped(z, z, z, 0.0), ValueError);
}

TEST(ClrComposites, PercentileRenderings) {
  const Image x = ramp(101);  // 0 .. 100
  const Image c = Image(cv::Mat(1, 101, CV_16U, cv::Scalar(40)), DType::UInt16);
  // 1st and 99th percentiles 1 and 99: 50 -> 49 / 98; a constant channel -> 0.
  const Image a = M::_combine_rgb_image_auto(x, c, x);
  EXPECT_FLOAT_EQ(static_cast<float>(a.at(0, 50, 0)), static_cast<float>(49.0 / 98.0));
  // Samples outside the two percentiles are clipped: 0 lies below 1 and gives 0, and 100 would
  // give 99 / 98 and is cut to 1.
  EXPECT_EQ(a.at(0, 0, 2), 0.0);
  EXPECT_EQ(a.at(0, 100, 2), 1.0);
  expect_all(a, 0.0, 1);

  // Black level 0.1 (0.1th percentile), highlight 99 - 0.1.
  const Image b = M::_combine_rgb_black_corrected(x, c, x);
  EXPECT_FLOAT_EQ(static_cast<float>(b.at(0, 50, 0)), static_cast<float>(49.9 / 98.9));
  expect_all(b, 0.0, 1);

  // One black level for the three channels: 1st percentile of all 303 samples.
  const Image s = M::_combine_rgb_shared_black(x, c, x);
  expect_all(s, 1.0, 1);  // constant 40 lies above the shared black level
  // With a zero channel the pool starts with 103 zeros, so the black level is 0 and that channel
  // does not rise above it.
  const Image dark = M::_combine_rgb_shared_black(
      x, Image(cv::Mat(1, 101, CV_16U, cv::Scalar(0)), DType::UInt16), x);
  expect_all(dark, 0.0, 1);

  // Clamped chromaticity: dark pixels move toward grey, bright ones keep their colour.
  const Image k = M::_combine_rgb_chromaticity_clamped(x, x, x);
  EXPECT_EQ(k.at(0, 0, 0), 0.5);
  EXPECT_FLOAT_EQ(static_cast<float>(k.at(0, 50, 1)), static_cast<float>(49.0 / 98.0));
}

TEST(ClrComposites, VectorNormGivesUnitDirections) {
  // The first pixel is (3, 4, 0) with length 5, the second (0, 0, 5).
  const Image out =
      M::_combine_rgb_vector_norm(test::u16({{3, 0}}), test::u16({{4, 0}}), test::u16({{0, 5}}));
  // (0.6, 0.8, 0) and (0, 0, 1), over the largest value 1.
  EXPECT_FLOAT_EQ(static_cast<float>(out.at(0, 0, 0)), 0.6f);
  EXPECT_FLOAT_EQ(static_cast<float>(out.at(0, 0, 1)), 0.8f);
  EXPECT_EQ(out.at(0, 1, 2), 1.0);
  const Image half =
      M::_combine_rgb_vector_norm(test::u16({{1}}), test::u16({{1}}), test::u16({{0}}), 2.0);
  // Both components are 0.707 after normalising. Dividing by the largest value makes them 1, which
  // gamma 2 leaves as it is.
  EXPECT_FLOAT_EQ(static_cast<float>(half.at(0, 0, 0)), 1.0f);
}

TEST(ClrComposites, PercentilesMatchTheLinearRule) {
  // The fixed seed repeats the same samples on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> counts(0, 4095);
  cv::Mat a(13, 17, CV_16U), b(5, 7, CV_16U), f(9, 11, CV_64F);
  for (int i = 0; i < static_cast<int>(a.total()); ++i)
    a.at<uint16_t>(i) = static_cast<uint16_t>(counts(rng));
  for (int i = 0; i < static_cast<int>(b.total()); ++i)
    b.at<uint16_t>(i) = static_cast<uint16_t>(counts(rng));
  // Dividing by 7 gives fractional samples, which the integer images cannot cover.
  for (int i = 0; i < static_cast<int>(f.total()); ++i) f.at<double>(i) = counts(rng) / 7.0;
  const Image ia(a, DType::UInt16), ib(b, DType::UInt16), ifl(f, DType::Float64);
  // Besides both ends, the list has ranks that fall between samples: 37.5 over the 221 samples of
  // a is position 82.5. The comparison is exact, so both functions must interpolate with the same
  // arithmetic.
  for (double q : {0.0, 0.1, 1.0, 37.5, 50.0, 99.0, 100.0}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(colour::percentile({&ia}, q), arr::percentile(arr::values(ia), q));
    EXPECT_EQ(colour::percentile({&ifl}, q), arr::percentile(arr::values(ifl), q));
    // Several images count as one pool: 221 and 35 samples are ranked together as 256, not
    // averaged per image.
    std::vector<double> both = arr::values(ia);
    const std::vector<double> vb = arr::values(ib);
    both.insert(both.end(), vb.begin(), vb.end());
    EXPECT_EQ(colour::percentile({&ia, &ib}, q), arr::percentile(both, q));
  }
  cv::Mat with_nan = f.clone();
  // One NaN among 99 samples is enough to make the percentile NaN; it is not skipped.
  with_nan.at<double>(3) = std::nan("");
  const Image in(with_nan, DType::Float64);
  EXPECT_TRUE(std::isnan(colour::percentile({&in}, 50.0)));
}

}  // namespace
}  // namespace vx

/*
 * Checks the arr:: numeric helpers against hand-worked results: percentiles, NaN-skipping
 * statistics, histograms, clipping, type conversion, extremes and mask multiplication. Small
 * inputs are literals, turned into single-channel images by make() where an image is needed, and
 * results are read back through at() or arr::values(). Two tests use inputs large enough for
 * parallel work and compare with a plain serial computation done in the test itself. The tests
 * share no mutable state, so their order does not matter.
 */
#include "core/array_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/errors.h"

namespace vx {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills the image row by row; cols == 0 means a single row holding all values. The list must not
// be empty and its length must be a multiple of cols, since n / cols drops a remainder and the
// leftover values would land past the last row.
Image make(DType t, std::initializer_list<double> vals, int cols = 0) {
  const int n = static_cast<int>(vals.size());
  if (cols == 0) cols = n;
  Image img = Image::zeros(n / cols, cols, t);
  cv::Mat m = img.mutable_mat();
  int i = 0;
  for (double v : vals) {
    const int r = i / cols, c = i % cols;
    switch (t) {
      case DType::Float32: m.at<float>(r, c) = static_cast<float>(v); break;
      case DType::Float64: m.at<double>(r, c) = v; break;
      case DType::Int16: m.at<int16_t>(r, c) = static_cast<int16_t>(v); break;
      case DType::UInt16: m.at<uint16_t>(r, c) = static_cast<uint16_t>(v); break;
      // Bool images come through here as well, since they store one byte per pixel.
      default: m.at<uint8_t>(r, c) = static_cast<uint8_t>(v); break;
    }
    ++i;
  }
  return img;
}

TEST(ArrayOps, LinearPercentiles) {
  std::vector<double> v(100);
  std::iota(v.begin(), v.end(), 0.0);
  // Each element equals its index, so the result is the interpolated rank itself: 2 / 100 * (100 -
  // 1) = 1.98, and likewise 97.02 for 98.
  EXPECT_NEAR(arr::percentile(v, 2), 1.98, 1e-12);
  EXPECT_NEAR(arr::percentile(v, 98), 97.02, 1e-12);
  EXPECT_EQ(arr::percentile(v, 0), 0.0);
  EXPECT_EQ(arr::percentile(v, 100), 99.0);
  EXPECT_EQ(arr::percentile({5.0}, 50), 5.0);
  EXPECT_TRUE(std::isnan(arr::percentile({}, 50)));
  // A single NaN makes the plain percentile NaN, while nan_percentile drops it and takes the
  // midpoint of 1 and 3.
  EXPECT_TRUE(std::isnan(arr::percentile({1.0, kNaN}, 50)));
  EXPECT_EQ(arr::nan_percentile({1.0, kNaN, 3.0}, 50), 2.0);
}

TEST(ArrayOps, NanAwareStatistics) {
  const std::vector<double> v = {1, 2, 3, 4, kNaN};
  EXPECT_EQ(arr::nan_mean(v), 2.5);
  // The divisor is the count, not the count less one: the squared deviations from 2.5 add up to 5,
  // 5 / 4 = 1.25, and its root is 1.118. Dividing by 3 would give 1.291.
  EXPECT_NEAR(arr::nan_std(v), 1.118033988749895, 1e-15);
  EXPECT_TRUE(std::isnan(arr::mean(v)));
  EXPECT_TRUE(std::isnan(arr::nan_mean(std::vector<double>{kNaN})));
  EXPECT_EQ(arr::nan_min(v), 1.0);
  EXPECT_EQ(arr::nan_max(v), 4.0);
  EXPECT_EQ(arr::nan_median(v), 2.5);
}

TEST(ArrayOps, HistogramBinRule) {
  // The last bin is closed; outside values and NaN are dropped.
  const std::vector<double> v = {0.0, 0.5, 1.0, 1.5, 2.0, 2.0, -0.1, 2.1, kNaN};
  auto h = arr::histogram(v, 4, 0.0, 2.0);
  // Bins are 0.5 wide, so 0.0, 0.5 and 1.0 each open a bin of their own, and the last bin takes
  // 1.5 and both 2.0s.
  EXPECT_EQ(h.counts, (std::vector<int64_t>{1, 1, 1, 3}));
  EXPECT_EQ(h.edges, (std::vector<double>{0.0, 0.5, 1.0, 1.5, 2.0}));
  // Equal ends widen by one half either way.
  auto w = arr::histogram(std::vector<double>{3.0, 3.0}, 2, 3.0, 3.0);
  EXPECT_EQ(w.edges, (std::vector<double>{2.5, 3.0, 3.5}));
  // Both values sit on the inner edge 3.0 of the widened range, so the lower bin stays empty.
  EXPECT_EQ(w.counts, (std::vector<int64_t>{0, 2}));
  // Values exactly on an inner edge go to the upper bin.
  auto e = arr::histogram(std::vector<double>{0.1, 0.2, 0.3}, 3, 0.1, 0.3);
  EXPECT_EQ(e.counts, (std::vector<int64_t>{1, 1, 1}));
  EXPECT_THROW(arr::histogram(v, 0, 0, 1), Error);
}

TEST(ArrayOps, HistogramOfManyValuesCountsEachByItsEdges) {
  // Enough values for parallel parts and several tallies each; runs of
  // neighbours in one bin, values on the edges, outside values and NaN.
  for (int bins : {1, 7, 256}) {
    const double lo = -1.0, hi = 1.0;
    // The expected counts hold only if histogram uses the very same doubles as edges, because many
    // values below lie exactly on them.
    const std::vector<double> edges = arr::linspace(lo, hi, bins + 1);
    std::vector<double> v;
    for (int i = 0; i < 300000; ++i) {
      const int kind = i % 1000;
      if (kind == 0) {
        v.push_back(kNaN);
      } else if (kind == 1) {
        v.push_back(1.5);
      } else if (kind < 40) {
        v.push_back(edges[static_cast<size_t>(i % (bins + 1))]);
      } else {
        // The sine moves by at most about 1e-4 per step, which gives long runs in one bin, and the
        // small ripple keeps neighbours from being equal. The sum peaks near 0.99906, so these
        // values stay inside the range.
        v.push_back(std::sin(i * 1e-4) * 0.999 + (i % 7) * 1e-5);
      }
    }
    std::vector<int64_t> want(static_cast<size_t>(bins), 0);
    for (double x : v) {
      // The negated form also skips NaN, for which both comparisons are false.
      if (!(x >= lo && x <= hi)) continue;
      const auto above = std::upper_bound(edges.begin(), edges.end(), x) - edges.begin();
      // upper_bound finds the first edge greater than x, so the bin is the one before it. For x ==
      // hi no edge is greater: above is bins + 1, above - 1 is bins, and the min brings it back to
      // the closed last bin.
      ++want[std::min<size_t>(static_cast<size_t>(above - 1), static_cast<size_t>(bins - 1))];
    }
    EXPECT_EQ(arr::histogram(v, bins, lo, hi).counts, want) << bins << " bins";
  }
}

// With crossed bounds the lower one is applied first: min(max(5, 10), 2) = 2. The opposite order
// would give 10.
TEST(ArrayOps, ClipUpperBoundWins) {
  EXPECT_EQ(arr::clip(5.0, 10.0, 2.0), 2.0);
  EXPECT_EQ(arr::clip(-1.0, 0.0, 1.0), 0.0);
  EXPECT_TRUE(std::isnan(arr::clip(kNaN, 0.0, 1.0)));
  Image c = arr::clip(make(DType::Float32, {-1, 0.5, 3}), 0, 1);
  EXPECT_EQ(c.at(0, 0), 0.0);
  EXPECT_EQ(c.at(0, 1), 0.5);
  EXPECT_EQ(c.at(0, 2), 1.0);
}

// Integers are cut toward zero and then wrapped to the target's width: 300 - 256 = 44, -1 becomes
// 255, -2.7 becomes -2. NaN and infinity become 0 in the integer types, but Bool asks only whether
// the value differs from zero, so 0.5 and NaN are both 1.
TEST(ArrayOps, TruncatingWrappingConversion) {
  const struct {
    DType from;
    double in;
    DType to;
    double out;
  } cases[] = {
      {DType::Float64, 127.5, DType::UInt8, 127},
      {DType::Float64, 300.0, DType::UInt8, 44},
      {DType::Float64, -1.0, DType::UInt8, 255},
      {DType::Float64, -2.7, DType::Int16, -2},
      {DType::Float64, kNaN, DType::UInt8, 0},
      {DType::Float64, INFINITY, DType::UInt16, 0},
      {DType::Int16, -1, DType::UInt8, 255},
      {DType::Int16, 300, DType::UInt8, 44},
      {DType::Float64, 0.5, DType::Bool, 1},
      {DType::Float64, kNaN, DType::Bool, 1},
      {DType::Float64, 0.0, DType::Bool, 0},
      {DType::UInt16, 65535, DType::Float32, 65535},
      {DType::Float64, 65536.0 + 7, DType::UInt16, 7},
  };
  for (const auto& c : cases) {
    Image out = arr::astype(make(c.from, {c.in}), c.to);
    EXPECT_EQ(out.dtype(), c.to);
    EXPECT_EQ(out.at(0, 0), c.out)
        << dtype_name(c.from) << " " << c.in << " -> " << dtype_name(c.to);
  }
}

TEST(ArrayOps, Extremes) {
  auto mm = arr::minmax_nan(make(DType::Float32, {3, kNaN, 1}));
  EXPECT_TRUE(std::isnan(mm.first) && std::isnan(mm.second));
  auto f = arr::minmax_finite(make(DType::Float32, {3, kNaN, 1, INFINITY}));
  // Must be an ASSERT, as the lines below dereference the optional.
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first, 1.0);
  EXPECT_EQ(f->second, 3.0);
  EXPECT_FALSE(arr::minmax_finite(make(DType::Float32, {kNaN})).has_value());
}

TEST(ArrayOps, MaskMultiplicationKeepsTypeAndNaN) {
  Image mask = make(DType::Bool, {1, 0, 1, 0});
  Image u = arr::multiply_mask(make(DType::UInt16, {10, 20, 30, 40}), mask);
  EXPECT_EQ(u.dtype(), DType::UInt16);
  EXPECT_EQ(arr::values(u), (std::vector<double>{10, 0, 30, 0}));
  // The mask is a true multiplication, not a selection: a shortcut that writes 0 wherever the mask
  // is off would lose the NaN that NaN * 0 and inf * 0 must give.
  Image f = arr::multiply_mask(make(DType::Float32, {kNaN, kNaN, INFINITY, INFINITY}), mask);
  EXPECT_TRUE(std::isnan(f.at(0, 0)));
  EXPECT_TRUE(std::isnan(f.at(0, 1)));  // NaN * 0
  EXPECT_TRUE(std::isinf(f.at(0, 2)));
  EXPECT_TRUE(std::isnan(f.at(0, 3)));  // inf * 0
  EXPECT_EQ(arr::count_nonzero(mask), 2);
  EXPECT_EQ(arr::values(u, &mask), (std::vector<double>{10, 30}));
}

TEST(ArrayOps, MaskMultiplicationOfLargeImagesInEveryIntegerType) {
  // Large enough for the rows to be masked in parallel blocks.
  const int rows = 300, cols = 257;
  Image mask = Image::zeros(rows, cols, DType::Bool);
  // As 7 % 3 is 1, the pattern shifts by one column per row, so a block given the wrong mask row
  // shows up unless it is off by a multiple of three.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) mask.mutable_row<uint8_t>(r)[c] = (r * 7 + c) % 3 == 0;
  for (DType t : {DType::UInt8, DType::UInt16, DType::Int16, DType::Int32}) {
    cv::Mat v(rows, cols, CV_MAKETYPE(dtype_cv_depth(t), 1));
    // randu excludes its upper bound, so pixels are 1 to 249: they fit all four types, and none is
    // 0, so a kept pixel cannot pass for a masked one.
    cv::randu(v, cv::Scalar(1), cv::Scalar(250));
    const Image img(v, t);
    const Image got = arr::multiply_mask(img, mask);
    ASSERT_EQ(got.dtype(), t);
    std::vector<double> want = arr::values(img);
    const std::vector<double> on = arr::values(mask);
    for (size_t i = 0; i < want.size(); ++i) want[i] *= on[i];
    EXPECT_EQ(arr::values(got), want) << dtype_name(t);
  }
}

}  // namespace
}  // namespace vx

#pragma once
// Array helpers with the numeric rules the program's results depend on:
// NaN-aware statistics accumulated in double, linear percentiles, the
// histogram bin rule, clipping, truncating element-type conversion and
// NaN-propagating extremes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/image.h"

namespace vx::arr {

// Calls `f` with a value of the element type `t` is stored as (uint8_t for
// bool, int64_t for int64): one typed loop for every element type.
template <class F>
void visit_dtype(DType t, F&& f) {
  switch (t) {
    case DType::Bool:
    case DType::UInt8: f(uint8_t{}); break;
    case DType::Int8: f(int8_t{}); break;
    case DType::UInt16: f(uint16_t{}); break;
    case DType::Int16: f(int16_t{}); break;
    case DType::Int32: f(int32_t{}); break;
    case DType::Int64: f(int64_t{}); break;
    case DType::Float32: f(float{}); break;
    case DType::Float64: f(double{}); break;
  }
}

// Runs f(row_begin, row_end) over [0, rows) in parallel blocks of rows; small
// images in one piece. Each row is visited once, by one thread.
void for_rows(int rows, const std::function<void(int, int)>& f, int64_t elements_per_row = 1);

// Calls f(float&) on every value of a float32 image, in place, rows in
// parallel as for_rows().
template <class F>
void for_each_float(Image& img, F&& f) {
  const size_t n = static_cast<size_t>(img.cols()) * static_cast<size_t>(img.channels());
  for_rows(
      img.rows(),
      [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
          float* p = img.mutable_row<float>(r);
          for (size_t i = 0; i < n; ++i) f(p[i]);
        }
      },
      static_cast<int64_t>(n));
}

// Values of channel `ch` where `mask` is non-zero (every pixel without mask).
std::vector<double> values(const Image& img, const Image* mask = nullptr, int ch = 0);

double mean(std::span<const double> v);      // NaN for no values
double pop_std(std::span<const double> v);   // population (ddof 0)
double nan_mean(std::span<const double> v);  // NaNs skipped; NaN for none left
double nan_std(std::span<const double> v);
// nan_std() with the mean nan_mean(v) already gave: the same result.
double nan_std(std::span<const double> v, double mean);
double nan_min(std::span<const double> v);
double nan_max(std::span<const double> v);
double nan_median(std::span<const double> v);

// Linear interpolation at rank (n - 1) * q / 100 of the sorted values; NaN
// when a value is NaN or there are none. nan_percentile skips NaNs.
double percentile(std::vector<double> v, double q);
double nan_percentile(std::vector<double> v, double q);

struct Histogram {
  std::vector<int64_t> counts;
  std::vector<double> edges;  // counts.size() + 1 edges
};
// `bins` equal bins over [lo, hi]; the last bin is closed, values outside the
// range and NaNs are dropped; lo == hi widens to [lo - 0.5, hi + 0.5].
Histogram histogram(std::span<const double> v, int bins, double lo, double hi);
// Range taken from the finite values (0..1 when there are none).
Histogram histogram(std::span<const double> v, int bins);
// The bin edges: i * step + lo, the last edge exactly hi.
std::vector<double> linspace(double lo, double hi, int n);

// min(max(x, lo), hi): the upper bound wins when lo > hi; NaN stays NaN.
inline double clip(double x, double lo, double hi) {
  if (x != x) return x;
  return std::min(std::max(x, lo), hi);
}
Image clip(const Image& img, double lo, double hi);

// Element-type conversion with truncation toward zero and integer wrap-around
// (300.0 -> uint8 44, -1 -> uint8 255); non-finite reals become 0 in integer
// types; any non-zero value (NaN included) is true in bool.
Image astype(const Image& img, DType t);

// Extremes that propagate NaN (NaN when any element is NaN).
std::pair<double, double> minmax_nan(const Image& img);
// Extremes over finite elements only; nullopt when there are none.
std::optional<std::pair<double, double>> minmax_finite(const Image& img);
// The same read block by block of rows (row_block()), side by side: an
// image whose pixels are not held is never made whole.
std::optional<std::pair<double, double>> minmax_finite_by_blocks(const Image& img);

// Element-wise product with a bool/0-1 mask, keeping type and shape; a
// multi-channel image is masked plane by plane. NaN * 0 stays NaN.
Image multiply_mask(const Image& img, const Image& mask);

// Number of non-zero elements.
int64_t count_nonzero(const Image& img);

}  // namespace vx::arr

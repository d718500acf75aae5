/*
 * Numeric kernels over images and lists of doubles. Image functions go through visit_dtype(),
 * which picks one loop for the stored element type; values() copies a channel into the list of
 * doubles that the statistics, percentiles and histograms take. Work split over threads goes
 * through for_rows() or parallel_loop(): the reductions keep a partial result per part and merge
 * it under a lock or after the loop, while conversions and masks write separate rows. Nothing is
 * kept between calls.
 */
#include "core/array_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/core/utility.hpp>

#include "core/errors.h"
#include "core/parallel_loops.h"
#include "core/text_form.h"

namespace vx::arr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class D>
D convert_one(double x) {
  if constexpr (std::is_floating_point_v<D>) {
    return static_cast<D>(x);
  } else {
    if (!std::isfinite(x)) return 0;
    double t = std::trunc(x);
    int64_t i;
    // A double outside int64's range has no defined cast, so values past the limits are pinned to
    // the ends of int64 first. The low bits kept afterwards are then all ones (255 in uint8) for a
    // huge positive value and all zeros for a huge negative one.
    if (t >= text::kWholeNumberLimit)
      i = std::numeric_limits<int64_t>::max();
    else if (t < -text::kWholeNumberLimit)
      i = std::numeric_limits<int64_t>::min();
    else
      i = static_cast<int64_t>(t);
    return static_cast<D>(static_cast<uint64_t>(i));  // wraps modulo 2^bits
  }
}

// Converts row by row, channels taken as further columns. `dst` must already have the size and
// channels of `src` and hold elements of type D.
template <class S, class D>
void convert_plane(const cv::Mat& src, cv::Mat& dst, DType target) {
  const int n = src.cols * src.channels();
  for (int r = 0; r < src.rows; ++r) {
    const S* s = src.ptr<S>(r);
    D* d = dst.ptr<D>(r);
    for (int c = 0; c < n; ++c) {
      // Bool and UInt8 are both stored as uint8_t, so D cannot tell them apart and the target is
      // passed along: 7 becomes 1 for Bool but stays 7 for UInt8.
      if (target == DType::Bool) {
        d[c] = static_cast<D>(s[c] != 0 || (std::is_floating_point_v<S> && s[c] != s[c]));
      } else if constexpr (std::is_floating_point_v<S>) {
        d[c] = convert_one<D>(static_cast<double>(s[c]));
      } else if constexpr (std::is_floating_point_v<D>) {
        d[c] = static_cast<D>(s[c]);
      } else {
        // Integers never pass through double here, so large int64 values keep their exact low
        // bits. The sign is extended first: -1 in int16 becomes 65535 in uint16.
        d[c] = static_cast<D>(static_cast<uint64_t>(static_cast<int64_t>(s[c])));
      }
    }
  }
}

}  // namespace

// Collects the values row by row, left to right. `ch` must be a channel the image has, and the
// mask is read as one uint8_t per pixel.
std::vector<double> values(const Image& img, const Image* mask, int ch) {
  std::vector<double> out;
  if (img.empty()) return out;
  // An empty image has already returned, so its mask is not compared.
  if (mask && !mask->same_size(img)) throw ValueError("Mask shape does not match image shape");
  out.reserve(img.total());
  const int n = img.channels();
  visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < img.rows(); ++r) {
      const T* p = img.row<T>(r);
      const uint8_t* m = mask ? mask->row<uint8_t>(r) : nullptr;
      for (int c = 0, c_end = img.cols(); c < c_end; ++c) {
        if (m && !m[c]) continue;
        // Channels lie interleaved: with three of them, channel 1 of column 2 is p[7].
        out.push_back(static_cast<double>(p[c * n + ch]));
      }
    }
  });
  return out;
}

// A single NaN makes the sum, and so the result, NaN; nan_mean() is the form that skips them.
double mean(std::span<const double> v) {
  if (v.empty()) return kNaN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double pop_std(std::span<const double> v) {
  if (v.empty()) return kNaN;
  const double m = mean(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size()));
}

// mean() and pop_std() of the values that are not NaN, in their order: the
// same sums, without a copy of the values.
double nan_mean(std::span<const double> v) {
  double s = 0;
  size_t n = 0;
  for (double x : v) {
    if (std::isnan(x)) continue;
    s += x;
    ++n;
  }
  return n == 0 ? kNaN : s / static_cast<double>(n);
}

double nan_std(std::span<const double> v) { return nan_std(v, nan_mean(v)); }

double nan_std(std::span<const double> v, double m) {
  if (std::isnan(m)) return kNaN;  // no numbers, or a NaN mean of infinities
  double s = 0;
  size_t n = 0;
  for (double x : v) {
    if (std::isnan(x)) continue;
    s += (x - m) * (x - m);
    ++n;
  }
  // A mean from nan_mean(v) that is not NaN came from at least one number, so n is not zero here.
  return std::sqrt(s / static_cast<double>(n));
}

double nan_min(std::span<const double> v) {
  // NaN stands for "nothing found yet": the first number replaces it whatever its size, and it is
  // the result when there is none.
  double m = kNaN;
  for (double x : v)
    if (!std::isnan(x) && (std::isnan(m) || x < m)) m = x;
  return m;
}

double nan_max(std::span<const double> v) {
  double m = kNaN;
  for (double x : v)
    if (!std::isnan(x) && (std::isnan(m) || x > m)) m = x;
  return m;
}

// The span is copied into a vector because the percentile code removes and sorts values in place.
double nan_median(std::span<const double> v) { return nan_percentile({v.begin(), v.end()}, 50.0); }

// `q` must lie in 0..100, or the rank falls outside the sorted values. The vector is taken by
// value, so sorting it leaves the caller's data in order.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return kNaN;
  // NaN has no place in the order std::sort needs, so it must be ruled out before the sort.
  for (double x : v)
    if (std::isnan(x)) return kNaN;
  std::sort(v.begin(), v.end());
  // For {10, 20, 30, 40} and q = 40 the rank is 0.4 * 3 = 1.2: lo is 1, hi is 2, frac is 0.2, and
  // the result is 20 + 10 * 0.2 = 22.
  const double rank = (q / 100.0) * (static_cast<double>(v.size()) - 1.0);
  const auto lo = static_cast<size_t>(std::floor(rank));
  // At q = 100 the rank is the last index, and the cap keeps hi from going one past it.
  const size_t hi = std::min(lo + 1, v.size() - 1);
  const double frac = rank - static_cast<double>(lo);
  // numpy's linear form: a + (b - a) * t, or b - (b - a) * (1 - t) above one half
  const double a = v[lo], b = v[hi];
  const double d = b - a;
  return frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
}

double nan_percentile(std::vector<double> v, double q) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  return percentile(std::move(v), q);
}

std::vector<double> linspace(double lo, double hi, int n) {
  std::vector<double> out(std::max(n, 0));
  // One point has no step: the division below would be by zero.
  if (n == 1) {
    out[0] = lo;
    return out;
  }
  const double step = (hi - lo) / (n - 1);
  // The step can be 0 though lo and hi differ, when the division underflows; the fraction is then
  // taken before the multiplication so that the points still spread out.
  for (int i = 0; i < n; ++i)
    out[i] = (step == 0) ? lo + i / double(n - 1) * (hi - lo) : i * step + lo;
  // Rounding in i * step + lo can miss hi, so the last point is set outright.
  if (n > 1) out[n - 1] = hi;
  return out;
}

Histogram histogram(std::span<const double> v, int bins, double lo, double hi) {
  if (bins <= 0) throw ValueError("`bins` must be positive, when an integer");
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    throw ValueError("supplied range of [" + std::to_string(lo) + ", " + std::to_string(hi) +
                     "] is not finite");
  }
  if (lo > hi) throw ValueError("max must be larger than min in range parameter.");
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  Histogram h;
  h.counts.assign(bins, 0);
  h.edges = linspace(lo, hi, bins + 1);
  const double denom = hi - lo;
  // The first guess of a value's bin is put right by the edges either way,
  // so it may come from a product (a division costs several times more).
  const double per_unit = bins / denom;
  // A very narrow range makes bins / denom overflow: 10 bins over 1e-310 give infinity, and
  // infinity times a zero offset is NaN, which has no bin. Such ranges take the division instead.
  const bool multiply = std::isfinite(per_unit);
  // Each value's bin depends on the value alone, so parts of the values are
  // counted apart and the counts added.
  const double* edges = h.edges.data();
  // Counts v[begin, end) into `counts`, which must hold `bins` entries. `guess` gives a position
  // that is truncated to a bin and then checked against the edges.
  auto count_by = [lo, hi, bins, edges, &v](size_t begin, size_t end, int64_t* counts, auto guess) {
    for (size_t i = begin; i < end; ++i) {
      const double x = v[i];
      if (!(x >= lo && x <= hi)) continue;  // drops NaN too
      auto idx = static_cast<int64_t>(guess(x));
      // x == hi is guessed as one past the end and belongs to the closed last bin.
      if (idx == bins) --idx;
      // The edges decide, not the guess. With 10 bins over 0..1, 0.3 is guessed as bin 3, but
      // edges[3] is 3 * 0.1, slightly above 0.3, so it counts in bin 2.
      if (x < edges[idx]) --idx;
      if (idx != bins - 1 && x >= edges[idx + 1]) ++idx;
      ++counts[idx];
    }
  };
  // The form of the guess is chosen once for a whole part, which keeps the test out of the loop
  // over values.
  auto count = [&](size_t begin, size_t end, int64_t* counts) {
    if (multiply) {
      count_by(begin, end, counts, [lo, per_unit](double x) { return (x - lo) * per_unit; });
    } else {
      count_by(begin, end, counts, [lo, denom, bins](double x) { return (x - lo) / denom * bins; });
    }
  };
  // Parts of at least 16 k values, at most 64 of them.
  const size_t part = std::max(size_t{1} << 14, (v.size() + 63) / 64);
  // 100,000 values make 7 parts of up to 16,384; 2,000,000 make 64 parts of 31,250. No values make
  // 0 parts and take the direct path below.
  const size_t parts = (v.size() + part - 1) / part;
  if (parts < 2) {
    count(0, v.size(), h.counts.data());
  } else {
    // Each part has its own counts, so the threads need no lock.
    std::vector<std::vector<int64_t>> partial(parts);
    parallel_loop(cv::Range(0, static_cast<int>(parts)), static_cast<int64_t>(v.size()),
                  [&](const cv::Range& r) {
                    for (int p = r.start; p < r.end; ++p) {
                      std::vector<int64_t>& c = partial[static_cast<size_t>(p)];
                      c.assign(static_cast<size_t>(bins), 0);
                      const size_t begin = static_cast<size_t>(p) * part;
                      count(begin, std::min(v.size(), begin + part), c.data());
                    }
                  });
    // Whole-number sums do not depend on how the values were split, so the result equals that of a
    // single pass.
    for (const std::vector<int64_t>& c : partial) {
      for (int b = 0; b < bins; ++b) h.counts[static_cast<size_t>(b)] += c[static_cast<size_t>(b)];
    }
  }
  return h;
}

Histogram histogram(std::span<const double> v, int bins) {
  double lo = kNaN, hi = kNaN;
  for (double x : v) {
    // Infinities must not set the range, which has to be finite; the count then drops them as
    // outside it.
    if (!std::isfinite(x)) continue;
    if (std::isnan(lo) || x < lo) lo = x;
    if (std::isnan(hi) || x > hi) hi = x;
  }
  // lo and hi are first set by the same value, so testing one of them is enough.
  if (std::isnan(lo)) {
    lo = 0;
    hi = 1;
  }
  return histogram(v, bins, lo, hi);
}

// The bounds are applied in double and the result is cast back, so a fractional bound is truncated
// in integer types: 200 clipped to at most 99.5 gives 99. The clipped value must fit the element
// type.
Image clip(const Image& img, double lo, double hi) {
  Image out = img.clone();
  visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    cv::Mat& m = out.mutable_mat();
    const int n = m.cols * m.channels();
    for (int r = 0; r < m.rows; ++r) {
      T* p = m.ptr<T>(r);
      for (int c = 0; c < n; ++c) p[c] = static_cast<T>(clip(static_cast<double>(p[c]), lo, hi));
    }
  });
  return out;
}

Image astype(const Image& img, DType t) {
  // An empty image keeps only the new type; its row and column counts are not carried over.
  if (img.empty()) return Image(cv::Mat(), t);
  if (img.dtype() == t) return img.clone();
  Image out = Image::zeros(img.rows(), img.cols(), t, img.channels());
  cv::Mat src = img.mat();
  if (!src.isContinuous()) src = src.clone();
  // The two nested visits pick the convert_plane() for this pair of source and target types.
  visit_dtype(img.dtype(), [&](auto stag) {
    using S = decltype(stag);
    visit_dtype(t, [&](auto dtag) {
      using D = decltype(dtag);
      convert_plane<S, D>(src, out.mutable_mat(), t);
    });
  });
  return out;
}

std::pair<double, double> minmax_nan(const Image& img) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool any = false;
  visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const int n = img.cols() * img.channels();
    for (int r = 0; r < img.rows(); ++r) {
      const T* p = img.row<T>(r);
      for (int c = 0; c < n; ++c) {
        const double x = static_cast<double>(p[c]);
        if (std::isnan(x)) {
          lo = hi = kNaN;
          // Leaves only the lambda; the code after the visit still runs.
          return;
        }
        any = true;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    }
  });
  // `any` is still false when the very first element is NaN, so lo is tested too: that image
  // returns NaN, and only one without elements throws.
  if (!any && !std::isnan(lo)) throw ValueError("No values to take the minimum and maximum of");
  return {lo, hi};
}

std::optional<std::pair<double, double>> minmax_finite(const Image& img) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool any = false;
  std::mutex lock;
  visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const int n = img.cols() * img.channels();
    // Blocks of rows side by side; the least and the largest of their ends.
    for_rows(
        img.rows(),
        [&](int r0, int r1) {
          double block_lo = std::numeric_limits<double>::infinity();
          double block_hi = -block_lo;
          bool block_any = false;
          for (int r = r0; r < r1; ++r) {
            const T* p = img.row<T>(r);
            for (int c = 0; c < n; ++c) {
              const double x = static_cast<double>(p[c]);
              if (!std::isfinite(x)) continue;
              block_any = true;
              block_lo = std::min(block_lo, x);
              block_hi = std::max(block_hi, x);
            }
          }
          // The lock is taken once a block, after its pixels are read. A block without finite
          // values still holds the infinities it began with, and these change neither extreme.
          const std::lock_guard<std::mutex> guard(lock);
          any = any || block_any;
          lo = std::min(lo, block_lo);
          hi = std::max(hi, block_hi);
        },
        n);
  });
  if (!any) return std::nullopt;
  return std::make_pair(lo, hi);
}

std::optional<std::pair<double, double>> minmax_finite_by_blocks(const Image& img) {
  const int n = Image::block_rows(
      img.cols(), CV_MAKETYPE(dtype_cv_depth(img.dtype()), std::max(1, img.channels())));
  // Rounded up, so a short last block counts: 10 rows in blocks of 4 make 3 blocks, the last of 2
  // rows.
  const int blocks = (img.rows() + n - 1) / n;
  std::mutex lock;
  std::optional<std::pair<double, double>> out;
  parallel_loop(cv::Range(0, blocks), static_cast<int64_t>(img.rows()) * img.cols(),
                [&](const cv::Range& range) {
                  for (int b = range.start; b < range.end; ++b) {
                    const cv::Range rows(b * n, std::min(img.rows(), (b + 1) * n));
                    const auto part = minmax_finite(img.row_block(rows));
                    if (!part) continue;
                    // Only the merge is locked; blocks are read side by side, and their order does
                    // not affect the extremes.
                    const std::lock_guard<std::mutex> guard(lock);
                    out = out ? std::make_pair(std::min(out->first, part->first),
                                               std::max(out->second, part->second))
                              : *part;
                  }
                });
  return out;
}

Image multiply_mask(const Image& img, const Image& mask) {
  if (!img.same_size(mask)) {
    throw ValueError(shape_mismatch("the image", img, "the mask", mask));
  }
  const int ch = img.channels();
  // The new matrix is not cleared, so each path below has to write every element, masked ones
  // included.
  Image out(
      cv::Mat(img.rows(), img.cols(), CV_MAKETYPE(dtype_cv_depth(img.dtype()), std::max(ch, 1))),
      img.dtype());
  if (img.empty()) return out.with_rgb_order(img.rgb_order());
  visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for_rows(
        img.rows(),
        [&](int r0, int r1) {
          if constexpr (!std::is_floating_point_v<T>) {
            if (ch == 1) {
              // OpenCV's masked copy (vector selects) onto zeros.
              cv::Mat d = out.mutable_mat().rowRange(r0, r1);
              d.setTo(cv::Scalar::all(0));
              // `d` is a view of the rows of `out`. It already has the right size and type, so the
              // copy writes into those rows rather than into a new buffer.
              img.mat().rowRange(r0, r1).copyTo(d, mask.mat().rowRange(r0, r1));
              return;
            }
          }
          for (int r = r0; r < r1; ++r) {
            const T* s = img.row<T>(r);
            const uint8_t* m = mask.row<uint8_t>(r);
            T* d = out.mutable_row<T>(r);
            for (int c = 0, c_end = img.cols(); c < c_end; ++c) {
              // The mask is a switch, not a factor: a mask value of 2 leaves the pixel as it is.
              const bool on = m[c] != 0;
              for (int k = 0; k < ch; ++k) {
                const T x = s[c * ch + k];
                if constexpr (std::is_floating_point_v<T>) {
                  d[c * ch + k] = on ? x : x * T(0);  // NaN and inf give NaN
                } else {
                  d[c * ch + k] = on ? x : T(0);
                }
              }
            }
          }
        },
        static_cast<int64_t>(img.cols()) * ch);
  });
  return out.with_rgb_order(img.rgb_order());
}

// `f` can run on several threads at once, so it must guard whatever its calls share. It may be
// given several blocks in one call and is not called at all for zero rows.
void for_rows(int rows, const std::function<void(int, int)>& f, int64_t elements_per_row) {
  // Blocks of about 64 k elements; below two blocks the caller's thread alone.
  constexpr int64_t kBlock = 1 << 16;
  // Keeps the division below from dividing by zero when rows hold no elements.
  const int64_t per_row = std::max<int64_t>(elements_per_row, 1);
  // Rows of 1,000 elements go 65 to a block, so 200 rows make 4 blocks; a row of more than 64 k
  // elements is a block by itself.
  const int64_t block_rows = std::max<int64_t>(1, kBlock / per_row);
  const int64_t blocks = (rows + block_rows - 1) / block_rows;
  if (blocks < 2) {
    if (rows > 0) f(0, rows);
    return;
  }
  parallel_loop(cv::Range(0, static_cast<int>(blocks)), rows * per_row,
                [&](const cv::Range& range) {
                  const int r0 = static_cast<int>(range.start * block_rows);
                  // The last block may be short, so its end is held to the row count.
                  const int r1 = static_cast<int>(std::min<int64_t>(rows, range.end * block_rows));
                  f(r0, r1);
                });
}

// Counts elements, not pixels: a pixel with three non-zero channels adds 3. NaN counts, as it
// differs from 0.
int64_t count_nonzero(const Image& img) {
  int64_t n = 0;
  visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const int w = img.cols() * img.channels();
    for (int r = 0; r < img.rows(); ++r) {
      const T* p = img.row<T>(r);
      for (int c = 0; c < w; ++c) n += p[c] != 0;
    }
  });
  return n;
}

}  // namespace vx::arr

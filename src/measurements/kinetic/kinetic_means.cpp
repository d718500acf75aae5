/*
 * Computes means of image samples, over whole frames or over a mask's pixels, for a single image
 * or for a series in parallel. MaskPixels turns a mask into a list of offsets once, and the masked
 * loops then visit just those pixels, sharing the list read-only between threads. Shapes have to
 * be checked before masked_mean_unchecked() runs, since it indexes raw memory with these offsets.
 */
#include "measurements/kinetic/kinetic_means.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <type_traits>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Small integers sum exactly in 64 bits; everything else in double.
template <class T>
using Sum = std::conditional_t<std::is_integral_v<T> && sizeof(T) <= 2, int64_t, double>;

// The image as one continuous block (a view when it already is one).
cv::Mat continuous(const Image& image) {
  // Mask offsets count pixels without any padding between rows, so a matrix with gaps must be
  // copied before they can index it.
  return image.mat().isContinuous() ? image.mat() : image.mat().clone();
}

// Runs f(i) for i in [0, n) in parallel, over frames of `frame_pixels`
// pixels each; the first failure is raised here.
template <class F>
void for_each_index(size_t n, int64_t frame_pixels, F&& f) {
  // An exception is caught inside the worker and carried to the calling thread. The failing range
  // stops at that index, other ranges may still run, and of several failures only the first one
  // recorded is rethrown.
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const int64_t pixels = static_cast<int64_t>(n) * frame_pixels;
  parallel_loop(cv::Range(0, static_cast<int>(n)), pixels, [&](const cv::Range& range) {
    try {
      for (int i = range.start; i < range.end; ++i) f(static_cast<size_t>(i));
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void check_shape(const Image& image, const MaskPixels& pixels) {
  if (image.rows() != pixels.rows() || image.cols() != pixels.cols()) {
    throw IndexError("boolean index did not match indexed array: mask shape (" +
                     std::to_string(pixels.rows()) + ", " + std::to_string(pixels.cols()) +
                     "), image shape " + image.shape_text());
  }
}

// Requires an image of the mask's shape; the callers check this.
double masked_mean_unchecked(const Image& image, const MaskPixels& pixels) {
  if (pixels.count() == 0) return kNaN;
  const cv::Mat m = continuous(image);
  const size_t channels = static_cast<size_t>(image.channels());
  double mean = kNaN;
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* data = m.ptr<T>(0);
    Sum<T> sum = 0;
    size_t n = 0;
    for (size_t offset : pixels.offsets()) {
      // Offsets count pixels, not samples: with 3 channels, offset 5 starts at sample 15.
      const T* p = data + offset * channels;
      for (size_t k = 0; k < channels; ++k) {
        if constexpr (std::is_floating_point_v<T>) {
          if (std::isnan(p[k])) continue;
        }
        sum += static_cast<Sum<T>>(p[k]);
        ++n;
      }
    }
    // Dividing by the samples kept, not by the mask size, makes {1, NaN, 3} average to 4 / 2 = 2.
    if (n > 0) mean = static_cast<double>(sum) / static_cast<double>(n);
  });
  return mean;
}

}  // namespace

double plain_mean(const Image& image) {
  if (image.total() == 0) return kNaN;
  const int width = image.cols() * image.channels();
  double total = 0.0;
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    Sum<T> sum = 0;
    for (int r = 0; r < image.rows(); ++r) {
      const T* p = image.row<T>(r);
      // For floating-point samples the grouping by row is part of the result: another order of
      // additions can change the last digits.
      Sum<T> row_sum = 0;
      for (int c = 0; c < width; ++c) row_sum += static_cast<Sum<T>>(p[c]);
      sum += row_sum;
    }
    total = static_cast<double>(sum);
  });
  return total / static_cast<double>(image.total() * static_cast<size_t>(image.channels()));
}

// The shape is stored even when the mask is empty, so the later shape check still has something to
// compare.
MaskPixels::MaskPixels(const Image& mask) : rows_(mask.rows()), cols_(mask.cols()) {
  if (mask.channels() > 1) {
    throw ValueError("A mask must be a 2-D array, got shape " + mask.shape_text());
  }
  if (mask.empty()) return;
  // Bool and UInt8 masks can be read byte by byte as they are; other types are converted first so
  // that the loop below needs one element type.
  const Image bytes = mask.dtype() == DType::Bool || mask.dtype() == DType::UInt8
                          ? mask
                          : arr::astype(mask, DType::Bool);
  for (int r = 0; r < rows_; ++r) {
    const uint8_t* p = bytes.row<uint8_t>(r);
    // In a mask 4 columns wide, row 2 and column 1 give offset 2 * 4 + 1 = 9.
    const size_t base = static_cast<size_t>(r) * static_cast<size_t>(cols_);
    for (int c = 0; c < cols_; ++c)
      if (p[c]) offsets_.push_back(base + static_cast<size_t>(c));
  }
}

double masked_mean(const Image& image, const MaskPixels& pixels) {
  check_shape(image, pixels);
  return masked_mean_unchecked(image, pixels);
}

double masked_mean(const Image& image, const Image& mask) {
  return masked_mean(image, MaskPixels(mask));
}

// The first frame's size only serves to state the amount of work; each mean uses its own frame's
// dimensions. Each index writes its own slot of the result, so no lock is needed.
std::vector<double> frame_means(std::span<const Image> frames) {
  std::vector<double> out(frames.size(), kNaN);
  for_each_index(
      frames.size(),
      frames.empty() ? 0 : static_cast<int64_t>(frames.front().rows()) * frames.front().cols(),
      [&](size_t i) { out[i] = plain_mean(frames[i]); });
  return out;
}

std::vector<double> frame_means(std::span<const Image> frames, const MaskPixels& pixels) {
  // Checking the whole series up front lets the parallel part use the unchecked mean.
  for (const Image& f : frames) check_shape(f, pixels);
  std::vector<double> out(frames.size(), kNaN);
  for_each_index(frames.size(), static_cast<int64_t>(pixels.rows()) * pixels.cols(),
                 [&](size_t i) { out[i] = masked_mean_unchecked(frames[i], pixels); });
  return out;
}

}  // namespace vx

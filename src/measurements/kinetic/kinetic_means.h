#pragma once
// Frame means of the kinetic measurements: the plain mean of every sample,
// and the mean over a mask's pixels with NaN samples left out. A mask's
// pixel list is built once and reused for every frame of a series.
#include <cstddef>
#include <span>
#include <vector>

#include "core/image.h"

namespace vx {

// Arithmetic mean of every element (all channels), accumulated in double;
// a NaN element makes it NaN. NaN for an image without elements.
double plain_mean(const Image& image);

// The set pixels of a 2-D mask (any non-zero element), in row-major order.
class MaskPixels {
 public:
  // ValueError for a mask with more than one channel.
  explicit MaskPixels(const Image& mask);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  size_t count() const { return offsets_.size(); }
  // Row-major element offsets (row * cols + column).
  const std::vector<size_t>& offsets() const { return offsets_; }

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<size_t> offsets_;
};

// Mean of the image's elements at the mask's pixels (all channels), NaN
// elements skipped; NaN when none remains. IndexError when the image's
// rows and columns differ from the mask's.
double masked_mean(const Image& image, const MaskPixels& pixels);
double masked_mean(const Image& image, const Image& mask);

// One mean per frame, computed frame by frame in parallel: plain_mean(), or
// masked_mean() over `pixels` (shapes are checked before any work).
std::vector<double> frame_means(std::span<const Image> frames);
std::vector<double> frame_means(std::span<const Image> frames, const MaskPixels& pixels);

}  // namespace vx

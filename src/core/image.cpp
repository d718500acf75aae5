/*
 * Pairs an OpenCV matrix with an element type that OpenCV alone could not tell, and lets an image
 * stand for pixels not yet computed. A deferred image holds a shared state with its shape and a
 * fill function; the first call of mat() runs the fill over blocks of rows, and every copy then
 * sees the same result. Methods that need pixels only once, or for a few rows, call the fill
 * directly and leave that state untouched. Questions about shape and type never trigger the fill.
 */
#include "core/image.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "core/errors.h"
#include "core/image_memory.h"

namespace vx {

namespace {
// Every image's pixels come from the image memory (see image_memory.h).
[[maybe_unused]] const bool kImageMemory = (install_image_memory(), true);
}  // namespace

const char* dtype_name(DType t) {
  switch (t) {
    case DType::Bool: return "bool";
    case DType::UInt8: return "uint8";
    case DType::Int8: return "int8";
    case DType::UInt16: return "uint16";
    case DType::Int16: return "int16";
    case DType::Int32: return "int32";
    case DType::Int64: return "int64";
    case DType::Float32: return "float32";
    case DType::Float64: return "float64";
  }
  return "?";
}

int dtype_cv_depth(DType t) {
  switch (t) {
    case DType::Bool:
    case DType::UInt8: return CV_8U;
    case DType::Int8: return CV_8S;
    case DType::UInt16: return CV_16U;
    case DType::Int16: return CV_16S;
    case DType::Int32: return CV_32S;
    case DType::Int64:
    case DType::Float64: return CV_64F;
    case DType::Float32: return CV_32F;
  }
  return CV_8U;
}

size_t dtype_size(DType t) {
  switch (t) {
    case DType::Bool:
    case DType::UInt8:
    case DType::Int8: return 1;
    case DType::UInt16:
    case DType::Int16: return 2;
    case DType::Int32:
    case DType::Float32: return 4;
    case DType::Int64:
    case DType::Float64: return 8;
  }
  return 1;
}

bool dtype_is_float(DType t) { return t == DType::Float32 || t == DType::Float64; }
bool dtype_is_integer(DType t) { return !dtype_is_float(t) && t != DType::Bool; }

// Not a full inverse of dtype_cv_depth(): Bool and Int64 share a depth with UInt8 and Float64 and
// are never returned here, so code holding such pixels must carry the DType along.
DType dtype_from_cv_depth(int depth) {
  switch (depth) {
    case CV_8U: return DType::UInt8;
    case CV_8S: return DType::Int8;
    case CV_16U: return DType::UInt16;
    case CV_16S: return DType::Int16;
    case CV_32S: return DType::Int32;
    case CV_32F: return DType::Float32;
    case CV_64F: return DType::Float64;
    default: throw TypeError("Unsupported image depth: " + std::to_string(depth));
  }
}

Image::Image(cv::Mat m, DType t) : mat_(std::move(m)), dtype_(t) {
  // The check compares depths only, so it cannot tell Bool from UInt8 or Int64 from Float64; there
  // the caller's `t` decides how the bytes are read. An empty matrix passes with any type.
  if (!mat_.empty() && mat_.depth() != dtype_cv_depth(t)) {
    throw TypeError(std::string("Image buffer does not hold ") + dtype_name(t));
  }
}

Image::Image(cv::Mat m) : mat_(std::move(m)) {
  dtype_ = mat_.empty() ? DType::Float32 : dtype_from_cv_depth(mat_.depth());
}

Image Image::zeros(int rows, int cols, DType t, int channels) {
  if (rows < 0 || cols < 0 || channels < 1 || channels > CV_CN_MAX) {
    throw ValueError("Invalid image size");
  }
  // All-zero bytes read as zero in every element type, including int64 values kept in a CV_64F
  // buffer.
  return Image(cv::Mat::zeros(rows, cols, CV_MAKETYPE(dtype_cv_depth(t), channels)), t);
}

int Image::block_rows(int cols, int cv_type) {
  // Small enough for the buffers of a block to come from the heap, which
  // hands out freed ones again without new pages.
  constexpr size_t kBlockBytes = size_t{64} << 10;
  const size_t row = std::max<size_t>(1, static_cast<size_t>(cols) * CV_ELEM_SIZE(cv_type));
  // At least one row, however wide, and at most 64. With 1000 CV_32F columns a row takes 4000
  // bytes, so a block has 65536 / 4000 = 16 rows; 100 CV_8U columns would give 655 and are cut to
  // 64.
  return static_cast<int>(std::clamp<size_t>(kBlockBytes / row, 1, 64));
}

Image Image::deferred(int rows, int cols, DType t, int channels, RowFill fill) {
  // Unlike zeros(), a size of 0 is refused: empty() answers false for a deferred image without
  // looking at its shape.
  if (rows <= 0 || cols <= 0 || channels < 1 || channels > CV_CN_MAX || !fill) {
    throw ValueError("Invalid image size");
  }
  Image out;
  out.dtype_ = t;
  out.deferred_ = std::make_shared<Deferred>();
  out.deferred_->rows = rows;
  out.deferred_->cols = cols;
  out.deferred_->channels = channels;
  out.deferred_->cv_type = CV_MAKETYPE(dtype_cv_depth(t), channels);
  out.deferred_->fill = std::move(fill);
  return out;
}

// The pixels in blocks of rows, side by side on the process's one thread
// pool (TBB's, which OpenCV's parallel loops share): the first read of an
// image often comes from inside a parallel loop over its rows, where
// OpenCV's own loops would run one after the other. The loop is isolated:
// a thread waiting for its blocks takes no other work meanwhile, which
// could read this image and wait for the lock its maker holds.
cv::Mat Image::Deferred::make() const {
  cv::Mat out(rows, cols, cv_type);
  const int kBlock = block_rows(cols, cv_type);
  // Rounded up, so the last block may be shorter: 100 rows in blocks of 16 give 7 blocks, the last
  // holding rows 96 to 99.
  const int blocks = (rows + kBlock - 1) / kBlock;
  const auto fill_blocks = [&](const tbb::blocked_range<int>& range) {
    for (int b = range.begin(); b < range.end(); ++b) {
      const cv::Range r(b * kBlock, std::min(rows, (b + 1) * kBlock));
      // A header onto the rows of `out`, not a copy. The blocks do not overlap, so they can be
      // filled at the same time without a lock.
      cv::Mat part = out.rowRange(r);
      fill(r, part);
    }
  };
  if (blocks == 1) {
    fill_blocks(tbb::blocked_range<int>(0, 1));
  } else {
    // A failure in a block cancels the others and is thrown here.
    tbb::this_task_arena::isolate(
        [&] { tbb::parallel_for(tbb::blocked_range<int>(0, blocks, 1), fill_blocks); });
  }
  return out;
}

const cv::Mat& Image::deferred_pixels() const {
  Deferred& d = *deferred_;
  // Double-checked: once `made` is set, readers skip the lock, and the acquire here pairs with the
  // release below so that they see the finished `pixels`. The flag must therefore be stored last.
  // If make() throws, it stays false and the next read tries again.
  if (!d.made.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.made.load(std::memory_order_relaxed)) {
      d.pixels = d.make();
      d.made.store(true, std::memory_order_release);
    }
  }
  return d.pixels;
}

void Image::take_own_pixels() {
  // Pixels already held may be in use by other copies through the shared state, so they are
  // cloned; otherwise they are made straight into this image and the other copies stay deferred.
  // The state is dropped only afterwards, as both branches read it.
  mat_ = holds_pixels() ? deferred_->pixels.clone() : deferred_->make();
  deferred_.reset();
}

bool Image::holds_pixels() const {
  return !deferred_ || deferred_->made.load(std::memory_order_acquire);
}

bool Image::shares_buffer_with(const Image& o) const {
  if (empty()) return false;
  // Copies of one deferred image count as sharing even before their pixels exist.
  if (deferred_ && deferred_ == o.deferred_) return true;
  // Tested before mat() is called below, so that asking never makes the pixels.
  if (!holds_pixels() || !o.holds_pixels() || o.empty()) return false;
  // `datastart` is the start of the whole allocation, so two views of different rows of one buffer
  // also count as sharing.
  return mat().datastart == o.mat().datastart;
}

Image Image::clone() const {
  // Pixels not held yet are made directly into the new array, which saves a copy and leaves this
  // image deferred.
  const cv::Mat own = deferred_ && !holds_pixels() ? deferred_->make() : mat().clone();
  return Image(own, dtype_).with_rgb_order(rgb_order_);
}

Image Image::read_once() const {
  if (holds_pixels()) return *this;
  return Image(deferred_->make(), dtype_).with_rgb_order(rgb_order_);
}

Image Image::row_block(const cv::Range& rows) const {
  if (holds_pixels()) return Image(mat().rowRange(rows), dtype_).with_rgb_order(rgb_order_);
  cv::Mat part(rows.size(), deferred_->cols, deferred_->cv_type);
  // Nothing is kept: asking for the same rows again runs the fill again. `part` has only
  // rows.size() rows, so row 0 of it is row rows.start of the image.
  deferred_->fill(rows, part);
  return Image(part, dtype_).with_rgb_order(rgb_order_);
}

double Image::at(int r, int c, int ch) const {
  const int n = channels();
  // Channels are interleaved, so the offset counts elements before it becomes bytes: column 2,
  // channel 1 of a 3-channel UInt16 image lies (2 * 3 + 1) * 2 = 14 bytes into the row.
  const uchar* p = mat().ptr(r) + (static_cast<size_t>(c) * n + ch) * dtype_size(dtype_);
  switch (dtype_) {
    case DType::Bool:
    case DType::UInt8: return *p;
    case DType::Int8: return *reinterpret_cast<const int8_t*>(p);
    case DType::UInt16: return *reinterpret_cast<const uint16_t*>(p);
    case DType::Int16: return *reinterpret_cast<const int16_t*>(p);
    case DType::Int32: return *reinterpret_cast<const int32_t*>(p);
    // A double holds integers exactly only up to 2^53; larger magnitudes may be rounded, which is
    // why equals() does not compare int64 through at().
    case DType::Int64: return static_cast<double>(*reinterpret_cast<const int64_t*>(p));
    case DType::Float32: return *reinterpret_cast<const float*>(p);
    case DType::Float64: return *reinterpret_cast<const double*>(p);
  }
  return 0.0;
}

std::string Image::shape_text() const {
  std::string s = "(" + std::to_string(rows()) + ", " + std::to_string(cols());
  if (channels() > 1) s += ", " + std::to_string(channels());
  return s + ")";
}

std::string shape_mismatch(std::string_view first, const Image& a, std::string_view second,
                           const Image& b) {
  std::string out(first);
  // The cast to unsigned char matters: toupper() is undefined for negative values other than EOF,
  // which a plain char can hold.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out + " " + a.shape_text() + " and " + std::string(second) + " " + b.shape_text() +
         " differ in shape";
}

bool Image::equals(const Image& o) const {
  if (dtype_ != o.dtype_ || rows() != o.rows() || cols() != o.cols() ||
      channels() != o.channels()) {
    return false;
  }
  if (empty()) return true;
  const size_t row_bytes = static_cast<size_t>(cols()) * channels() * dtype_size(dtype_);
  for (int r = 0; r < rows(); ++r) {
    // Row by row, since a view's rows may lie apart in memory. Equal bytes settle a row at once,
    // even with NaN in it.
    if (std::memcmp(mat().ptr(r), o.mat().ptr(r), row_bytes) == 0) continue;
    // For the other types different bytes mean different values. Floats need the slower look
    // below, as 0.0 and -0.0 are equal with different bytes, and NaN has many bit patterns.
    if (!dtype_is_float(dtype_)) return false;
    for (int c = 0, c_end = cols() * channels(); c < c_end; ++c) {
      const double a = at(r, c / channels(), c % channels());
      const double b = o.at(r, c / channels(), c % channels());
      if (!(a == b || (std::isnan(a) && std::isnan(b)))) return false;
    }
  }
  return true;
}

}  // namespace vx

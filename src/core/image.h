#pragma once
// A 2-D (optionally multi-channel) array with an explicit element type.
// OpenCV has no bool or 64-bit integer depth: bool is stored as CV_8U holding
// 0/1, int64 as 8-byte elements in a CV_64F buffer (read through int64_t*).
// Stored images are never written in place, so copies may share buffers.
//
// An image may also be deferred: its shape and type are known, its pixels
// are made from rows of a source held elsewhere when they are first read
// (mat()), and kept from then on for every copy.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>

namespace vx {

enum class DType { Bool, UInt8, Int8, UInt16, Int16, Int32, Int64, Float32, Float64 };

const char* dtype_name(DType t);
int dtype_cv_depth(DType t);
size_t dtype_size(DType t);
bool dtype_is_float(DType t);
bool dtype_is_integer(DType t);  // bool excluded
// Element type of a plain OpenCV depth (CV_64F maps to Float64).
DType dtype_from_cv_depth(int depth);

class Image {
 public:
  Image() = default;
  // Wraps `m` (shared, not copied); the depth of `m` must store `t`.
  Image(cv::Mat m, DType t);
  // Element type taken from the depth of `m`.
  explicit Image(cv::Mat m);

  static Image zeros(int rows, int cols, DType t, int channels = 1);

  // Writes rows [rows.start, rows.end) of a deferred image into `out`, an
  // array of rows.size() rows of the image's width and type; called for
  // blocks of rows side by side.
  using RowFill = std::function<void(const cv::Range& rows, cv::Mat& out)>;
  // An image of rows x cols x channels elements of type `t` whose pixels
  // `fill` makes when they are first read. `fill` must give the same
  // pixels whenever it is called.
  static Image deferred(int rows, int cols, DType t, int channels, RowFill fill);

  // The pixels; those of a deferred image are made here on first use
  // (thread-safe) and kept.
  const cv::Mat& mat() const { return deferred_ ? deferred_pixels() : mat_; }
  // For images being built: the caller owns the only reference (a deferred
  // image becomes an image of its own pixels first).
  cv::Mat& mutable_mat() {
    if (deferred_) take_own_pixels();
    return mat_;
  }
  DType dtype() const { return dtype_; }
  int rows() const { return deferred_ ? deferred_->rows : mat_.rows; }
  int cols() const { return deferred_ ? deferred_->cols : mat_.cols; }
  int channels() const {
    if (deferred_) return deferred_->channels;
    return mat_.empty() ? 0 : mat_.channels();
  }
  bool empty() const { return deferred_ ? false : mat_.empty(); }
  size_t total() const { return static_cast<size_t>(rows()) * static_cast<size_t>(cols()); }
  bool same_size(const Image& o) const { return rows() == o.rows() && cols() == o.cols(); }
  bool shares_buffer_with(const Image& o) const;
  // Deep copy.
  Image clone() const;

  // Whether the pixels are held: a deferred image holds them once they have
  // been read.
  bool holds_pixels() const;
  // The image for a reader that needs its pixels once (a file writer): a
  // deferred image whose pixels are not held yet is made into an array of
  // its own, which the image does not keep; any other image is itself.
  Image read_once() const;
  // Rows [start, end) as an image: a view of the pixels where they are
  // held, else made for these rows alone.
  Image row_block(const cv::Range& rows) const;
  // The rows of a block for readers of images row_block() by row_block():
  // a few tens of kilobytes of elements of `cv_type`.
  static int block_rows(int cols, int cv_type);

  // A colour picture held in red, green, blue order carries this mark, so
  // that a file writer puts it into the codec's channel order whatever its
  // name. Copies and deep copies keep it; new arrays computed from one take
  // it over where they keep its channels (masking).
  bool rgb_order() const { return rgb_order_; }
  Image with_rgb_order(bool rgb = true) const {
    Image out = *this;
    out.rgb_order_ = rgb;
    return out;
  }

  template <class T>
  const T* row(int r) const {
    return mat().ptr<T>(r);
  }
  template <class T>
  T* mutable_row(int r) {
    return mutable_mat().ptr<T>(r);
  }

  // Element at (r, c, ch) as double, whatever the element type.
  double at(int r, int c, int ch = 0) const;

  // "(rows, cols)" or "(rows, cols, channels)".
  std::string shape_text() const;

  // Same type, shape and element values (NaN equal to NaN).
  bool equals(const Image& o) const;

 private:
  struct Deferred {
    int rows = 0;
    int cols = 0;
    int channels = 1;
    int cv_type = 0;
    RowFill fill;
    std::mutex lock;
    std::atomic<bool> made{false};
    cv::Mat pixels;  // once made
    cv::Mat make() const;
  };
  const cv::Mat& deferred_pixels() const;
  void take_own_pixels();

  cv::Mat mat_;
  DType dtype_ = DType::Float32;
  bool rgb_order_ = false;
  std::shared_ptr<Deferred> deferred_;  // set for a deferred image
};

// The failure text for two images that must have one shape, naming both
// with their shapes: "The image (3, 3) and the mask (2, 3) differ in shape".
std::string shape_mismatch(std::string_view first, const Image& a, std::string_view second,
                           const Image& b);

}  // namespace vx

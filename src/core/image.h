#pragma once
// A 2-D (optionally multi-channel) array with an explicit element type.
// OpenCV has no bool or 64-bit integer depth: bool is stored as CV_8U holding
// 0/1, int64 as 8-byte elements in a CV_64F buffer (read through int64_t*).
// Stored images are never written in place, so copies may share buffers.
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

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

  const cv::Mat& mat() const { return mat_; }
  // For images being built: the caller owns the only reference.
  cv::Mat& mutable_mat() { return mat_; }
  DType dtype() const { return dtype_; }
  int rows() const { return mat_.rows; }
  int cols() const { return mat_.cols; }
  int channels() const { return mat_.empty() ? 0 : mat_.channels(); }
  bool empty() const { return mat_.empty(); }
  size_t total() const { return mat_.total(); }
  bool same_size(const Image& o) const { return rows() == o.rows() && cols() == o.cols(); }
  bool shares_buffer_with(const Image& o) const {
    return !empty() && mat_.datastart == o.mat_.datastart;
  }
  // Deep copy.
  Image clone() const { return Image(mat_.clone(), dtype_).with_rgb_order(rgb_order_); }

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
    return mat_.ptr<T>(r);
  }
  template <class T>
  T* mutable_row(int r) {
    return mat_.ptr<T>(r);
  }

  // Element at (r, c, ch) as double, whatever the element type.
  double at(int r, int c, int ch = 0) const;

  // "(rows, cols)" or "(rows, cols, channels)".
  std::string shape_text() const;

  // Same type, shape and element values (NaN equal to NaN).
  bool equals(const Image& o) const;

 private:
  cv::Mat mat_;
  DType dtype_ = DType::Float32;
  bool rgb_order_ = false;
};

}  // namespace vx

#include "capture/image_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/file_write.h"
#include "core/paths.h"
#include "core/png_codec.h"
#include "core/text_form.h"
#include "core/tiff_codec.h"

namespace vx {
namespace {

// How a float image becomes uint8: scaled by 255 when its largest finite
// element is at most 1, else stretched over its finite range; all zeros
// without finite elements or when they are all equal.
struct FloatScale {
  double lo = 0.0, hi = 0.0;
  bool zeros = true;
};

template <class T>
FloatScale float_scale(const std::optional<std::pair<double, double>>& range) {
  if (!range) return {};
  const T lo = static_cast<T>(range->first);
  const T hi = static_cast<T>(range->second);
  return {range->first, range->second, !(hi <= T(1)) && !(hi > lo)};
}

// Rows [r0, r1) of a float image into uint8 rows of `out` from out_row on.
template <class T>
void float_rows_for_file(const Image& img, int r0, int r1, const FloatScale& f, cv::Mat& out,
                         int out_row) {
  if (f.zeros) {
    out.rowRange(out_row, out_row + (r1 - r0)).setTo(cv::Scalar::all(0));
    return;
  }
  const T lo = static_cast<T>(f.lo);
  const T hi = static_cast<T>(f.hi);
  const bool scale_only = hi <= T(1);
  const T span = hi - lo;
  const int n = img.cols() * img.channels();
  for (int r = r0; r < r1; ++r) {
    const T* s = img.row<T>(r);
    uint8_t* d = out.ptr<uint8_t>(out_row + (r - r0));
    for (int c = 0; c < n; ++c) {
      const T x = s[c];
      d[c] = 0;
      if (!std::isfinite(x)) continue;
      const T v = scale_only ? x * T(255) : (x - lo) / span * T(255);
      if (v >= T(255))
        d[c] = 255;
      else if (v > T(0))
        d[c] = static_cast<uint8_t>(v);  // truncation toward zero
    }
  }
}

template <class T>
Image float_for_file(const Image& img) {
  Image out = Image::zeros(img.rows(), img.cols(), DType::UInt8, img.channels());
  const FloatScale f = float_scale<T>(arr::minmax_finite(img));
  if (f.zeros) return out;
  cv::Mat& pixels = out.mutable_mat();
  arr::for_rows(
      img.rows(), [&](int r0, int r1) { float_rows_for_file<T>(img, r0, r1, f, pixels, r0); },
      static_cast<int64_t>(img.cols()) * img.channels());
  return out;
}

// float_for_file() of an image whose pixels are not made yet: its range
// from its blocks, then an image made on first use block by block, so that
// the pixels are never held whole.
template <class T>
Image deferred_float_for_file(const Image& img) {
  const FloatScale f = float_scale<T>(arr::minmax_finite_by_blocks(img));
  return Image::deferred(img.rows(), img.cols(), DType::UInt8, img.channels(),
                         [img, f](const cv::Range& rows, cv::Mat& out) {
                           const Image block = img.row_block(rows);
                           float_rows_for_file<T>(block, 0, block.rows(), f, out, 0);
                         });
}

// Colour images are held with their channels in B, G, R (A) order, as
// OpenCV's codecs take them; the files hold R, G, B (A).

// High quality: uncompressed; else LZW with the horizontal predictor.
TiffCompression tiff_compression(bool high_quality) {
  return high_quality ? TiffCompression::None : TiffCompression::Lzw;
}

// 8- or 16-bit samples of 1, 3 or 4 channels; the fastest level either way,
// high quality with every row's best filter left to zlib's default strategy
// as an "Up" filter, else the "Sub" filter with run-length matching.
std::string png_bytes(const cv::Mat& m, bool high_quality) {
  const int depth = m.depth();
  if ((depth != CV_8U && depth != CV_16U) || m.channels() == 2 || m.channels() > 4) {
    throw ValueError("PNG encoding takes 8- or 16-bit images of 1, 3 or 4 channels");
  }
  PngRows rows = png_rows(m);
  rows.bgr = m.channels() >= 3;
  const PngOptions options = high_quality
                                 ? PngOptions{.level = 1, .rle = false, .filter = PngFilter::Up}
                                 : PngOptions{.level = 1, .rle = true, .filter = PngFilter::Sub};
  return encode_png(rows, options);
}

// The path with trailing separators dropped; ValueError when no file is named.
std::filesystem::path file_path_of(const std::filesystem::path& save_path) {
  using Path = std::filesystem::path;
  Path::string_type text = save_path.native();
  while (text.size() > 1 &&
         (text.back() == Path::value_type('/') || text.back() == Path::preferred_separator)) {
    text.pop_back();
  }
  Path p(text);
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") {
    throw ValueError("Failed to write image: " + path_text(save_path));
  }
  return p;
}

}  // namespace

std::string image_file_extension(std::string_view format_type) {
  const std::string f = text::lower(format_type);
  return (f == "tiff" || f == "tif") ? "tiff" : "png";
}

Image image_for_file(const Image& image) {
  if (!image.holds_pixels()) {
    // Converted block by block as the pixels are made.
    switch (image.dtype()) {
      case DType::UInt8:
      case DType::UInt16: return image;
      case DType::Float32: return deferred_float_for_file<float>(image);
      case DType::Float64: return deferred_float_for_file<double>(image);
      default: {
        const DType to = image.dtype() == DType::Bool ? DType::Bool : DType::UInt8;
        return Image::deferred(image.rows(), image.cols(), DType::UInt8, image.channels(),
                               [image, to](const cv::Range& rows, cv::Mat& out) {
                                 const Image block = image.row_block(rows);
                                 if (to == DType::Bool) {
                                   block.mat().copyTo(out);
                                 } else {
                                   arr::astype(block, DType::UInt8).mat().copyTo(out);
                                 }
                               });
      }
    }
  }
  switch (image.dtype()) {
    case DType::UInt8:
    case DType::UInt16: return image;
    case DType::Bool: return Image(image.mat(), DType::UInt8);  // already 0/1 bytes
    case DType::Float32: return float_for_file<float>(image);
    case DType::Float64: return float_for_file<double>(image);
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64: return arr::astype(image, DType::UInt8);
  }
  return arr::astype(image, DType::UInt8);
}

std::filesystem::path image_file_path(const std::filesystem::path& save_path,
                                      std::string_view format_type) {
  std::filesystem::path path = file_path_of(save_path);
  path.replace_extension("." + image_file_extension(format_type));
  path.make_preferred();
  return path;
}

EncodedImageFile encode_image_file(const std::filesystem::path& save_path, const Image& image_data,
                                   bool high_quality, std::string_view format_type) {
  const std::string ext = image_file_extension(format_type);
  EncodedImageFile out;
  out.path = image_file_path(save_path, format_type);
  const std::string final_path = path_text(out.path);
  if (image_data.empty()) throw ValueError("Failed to write image: " + final_path);
  // Pixels not made yet are made for these bytes alone.
  const Image data = image_for_file(image_data).read_once();
  try {
    out.bytes = ext == "tiff" ? encode_tiff(data.mat(), tiff_compression(high_quality))
                              : png_bytes(data.mat(), high_quality);
  } catch (const std::exception&) {
    throw WriteError("Failed to write image: " + final_path, "the image codec refused the image");
  }
  return out;
}

PendingFile write_encoded_image(const std::filesystem::path& path, const std::string& bytes) {
  try {
    return PendingFile::write(path, bytes);
  } catch (const std::exception& e) {
    throw WriteError("Failed to write image: " + path_text(path), e.what());
  }
}

WrittenImageFile write_image_file(const std::filesystem::path& save_path, const Image& image_data,
                                  bool high_quality, std::string_view format_type) {
  if (image_file_extension(format_type) != "tiff") {
    // A PNG is encoded in memory first.
    EncodedImageFile file = encode_image_file(save_path, image_data, high_quality, format_type);
    return {file.path, write_encoded_image(file.path, file.bytes)};
  }
  const std::filesystem::path path = image_file_path(save_path, format_type);
  const std::string final_path = path_text(path);
  if (image_data.empty()) throw ValueError("Failed to write image: " + final_path);

  const Image data = image_for_file(image_data);
  auto refused = [&] {
    return WriteError("Failed to write image: " + final_path, "the image codec refused the image");
  };
  // Refused before anything is written; then streamed into its file (the
  // pixels of an image not made yet are made for it a few rows at a time).
  const int type = CV_MAKETYPE(dtype_cv_depth(data.dtype()), data.channels());
  if (!tiff_can_hold(data.holds_pixels() ? data.mat() : cv::Mat(1, 1, type),
                     tiff_compression(high_quality))) {
    throw refused();
  }
  WrittenImageFile out;
  out.path = path;
  bool codec_failed = false;
  try {
    out.pending = PendingFile::write_with(path, [&](int fd) {
      try {
        if (data.holds_pixels()) {
          write_tiff(fd, data.mat(), tiff_compression(high_quality));
        } else {
          const TiffRows rows{data.rows(), data.cols(), type,
                              [&data](const cv::Range& r, cv::Mat& block) {
                                data.row_block(r).mat().copyTo(block);
                              }};
          write_tiff(fd, rows, tiff_compression(high_quality));
        }
      } catch (const std::system_error&) {
        throw;
      } catch (...) {
        codec_failed = true;
        throw;
      }
    });
  } catch (const std::exception& e) {
    if (codec_failed) throw refused();
    throw WriteError("Failed to write image: " + final_path, e.what());
  }
  return out;
}

std::string save_image(const std::filesystem::path& save_path, const Image& image_data,
                       bool high_quality, std::string_view format_type) {
  // Written under a temporary name: a failed write leaves no partial file
  // under the final name.
  WrittenImageFile file = write_image_file(save_path, image_data, high_quality, format_type);
  try {
    file.pending.commit();
  } catch (const std::exception& e) {
    throw WriteError("Failed to write image: " + path_text(file.path), e.what());
  }
  return path_text(file.path);
}

Image image_in_codec_order(const Image& image_data, std::string_view image_name) {
  if (image_name != "RGB" && !image_data.rgb_order()) return image_data;
  const int depth = dtype_cv_depth(image_data.dtype());
  const bool convertible = (image_data.channels() == 3 || image_data.channels() == 4) &&
                           image_data.dtype() != DType::Int64 &&
                           (depth == CV_8U || depth == CV_16U || depth == CV_32F);
  if (!convertible) return image_data;  // written as it is
  try {
    // A float picture becomes the 8-bit one its file holds first: the same
    // file from a quarter of the pixels to reorder.
    const Image data = depth == CV_32F ? image_for_file(image_data) : image_data;
    if (!data.holds_pixels()) {
      // Reordered block by block as the pixels are made.
      return Image::deferred(data.rows(), data.cols(), data.dtype(), 3,
                             [data](const cv::Range& rows, cv::Mat& out) {
                               cv::cvtColor(data.row_block(rows).mat(), out, cv::COLOR_RGB2BGR);
                             });
    }
    cv::Mat bgr;
    cv::cvtColor(data.mat(), bgr, cv::COLOR_RGB2BGR);
    return Image(bgr, data.dtype());
  } catch (const cv::Exception&) {
    return image_data;
  }
}

void save_image_with_rgb_conversion(const std::filesystem::path& save_path, const Image& image_data,
                                    std::string_view image_name, bool high_quality,
                                    std::string_view format_type) {
  save_image(save_path, image_in_codec_order(image_data, image_name), high_quality, format_type);
}

}  // namespace vx

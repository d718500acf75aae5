#include "measurements/imaging/rgb_image_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "capture/capture_reader.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "measurements/imaging/colour_math.h"
#include "measurements/imaging/photo_decode.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

std::string local_time_text(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// (modified, created): the creation time where the file system keeps one,
// else the time of the last status change.
std::pair<std::string, std::string> file_times(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw FileNotFoundError("No such file or directory: '" + path + "'");
  }
  std::time_t created = st.st_ctime;
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    created = static_cast<std::time_t>(sx.stx_btime.tv_sec);
  }
#endif
  return {local_time_text(st.st_mtime), local_time_text(created)};
}

// Mean and population standard deviation of a uint16 plane, from exact sums.
std::pair<double, double> mean_std(const Image& plane) {
  const cv::Mat& m = plane.mat();
  std::mutex lock;
  int64_t sum = 0;
  unsigned __int128 squares = 0;
  cv::parallel_for_(cv::Range(0, m.rows), [&](const cv::Range& range) {
    int64_t s = 0;
    unsigned __int128 q = 0;
    for (int r = range.start; r < range.end; ++r) {
      const uint16_t* p = m.ptr<uint16_t>(r);
      uint64_t row_q = 0;
      for (int c = 0; c < m.cols; ++c) {
        s += p[c];
        row_q += static_cast<uint64_t>(p[c]) * p[c];
      }
      q += row_q;
    }
    std::lock_guard<std::mutex> guard(lock);
    sum += s;
    squares += q;
  });
  const auto n = static_cast<unsigned __int128>(m.total());
  if (n == 0) return {std::nan(""), std::nan("")};
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  // n * sum(x^2) - (sum x)^2 >= 0, exact
  const unsigned __int128 s = static_cast<unsigned __int128>(sum);
  const unsigned __int128 spread = n * squares - s * s;
  const double nn = static_cast<double>(n);
  return {mean, std::sqrt(static_cast<double>(spread) / (nn * nn))};
}

// The three 16-bit planes of a red-green-blue image into out: 8-bit values
// times 257, 16-bit values as they are, floats times 65535 cut toward zero
// (NaN and values below 0 give 0, values above 1 the full 65535).
void planes_16bit_into(const cv::Mat& rgb, std::array<cv::Mat, 3> out) {
  const int depth = rgb.depth();
  for (int y = 0; y < rgb.rows; ++y) {
    uint16_t* o[3] = {out[0].ptr<uint16_t>(y), out[1].ptr<uint16_t>(y), out[2].ptr<uint16_t>(y)};
    for (int c = 0; c < rgb.cols; ++c) {
      for (int k = 0; k < 3; ++k) {
        uint16_t v = 0;
        if (depth == CV_8U) {
          v = static_cast<uint16_t>(rgb.ptr<uint8_t>(y)[3 * c + k] * 257);
        } else if (depth == CV_16U) {
          v = rgb.ptr<uint16_t>(y)[3 * c + k];
        } else {
          const float x = rgb.ptr<float>(y)[3 * c + k] * 65535.0f;
          v = !(x > 0.0f) ? 0 : x >= 65535.0f ? 65535 : static_cast<uint16_t>(x);
        }
        o[k][c] = v;
      }
    }
  }
}

// The ten images of a picture as read, made block by block of rows: each
// block is converted, split, composed and turned into HSV and Lab with
// buffers of its own size, so that a load holds little beyond the picture
// and its images. The arithmetic is that of the whole-image steps.
ImageSet derived_images(const cv::Mat& read, double scale_factor) {
  const int rows = read.rows, cols = read.cols;
  const std::array<cv::Mat, 3> rgb16 = {cv::Mat(rows, cols, CV_16U), cv::Mat(rows, cols, CV_16U),
                                        cv::Mat(rows, cols, CV_16U)};
  const std::array<cv::Mat, 3> hsv = {cv::Mat(rows, cols, CV_32F), cv::Mat(rows, cols, CV_32F),
                                      cv::Mat(rows, cols, CV_32F)};
  const std::array<cv::Mat, 3> lab = {cv::Mat(rows, cols, CV_8U), cv::Mat(rows, cols, CV_8U),
                                      cv::Mat(rows, cols, CV_8U)};
  cv::Mat composite(rows, cols, CV_32FC3);
  const auto scale = static_cast<float>(scale_factor);
  constexpr int kBlock = 32;
  cv::parallel_for_(cv::Range(0, (rows + kBlock - 1) / kBlock), [&](const cv::Range& blocks) {
    cv::Mat rgb8(kBlock, cols, CV_8UC3);
    for (int b = blocks.start; b < blocks.end; ++b) {
      const cv::Range r(b * kBlock, std::min(rows, (b + 1) * kBlock));
      const auto part = [&](const std::array<cv::Mat, 3>& m) {
        return std::array<cv::Mat, 3>{m[0].rowRange(r), m[1].rowRange(r), m[2].rowRange(r)};
      };
      const std::array<cv::Mat, 3> planes = part(rgb16);
      planes_16bit_into(ColorImageMeasurement::_to_rgb(read.rowRange(r)), planes);
      cv::Mat block8 = rgb8.rowRange(0, r.size());
      for (int y = 0; y < r.size(); ++y) {
        const uint16_t* p[3] = {planes[0].ptr<uint16_t>(y), planes[1].ptr<uint16_t>(y),
                                planes[2].ptr<uint16_t>(y)};
        float* out = composite.ptr<float>(r.start + y);
        uint8_t* out8 = block8.ptr<uint8_t>(y);
        for (int c = 0; c < cols; ++c) {
          for (int k = 0; k < 3; ++k) {
            out[3 * c + k] = colour::clip01(static_cast<float>(p[k][c]) / scale);
            out8[3 * c + k] = colour::to_8bit(out[3 * c + k]);
          }
        }
      }
      const std::array<cv::Mat, 3> h = part(hsv);
      const std::array<cv::Mat, 3> l = part(lab);
      colour::hsv_of_8bit_into(block8, h[0], h[1], h[2]);
      colour::lab_of_8bit_into(block8, l[0], l[1], l[2]);
    }
  });
  ImageSet images;
  images["Red"] = Image(rgb16[0], DType::UInt16);
  images["Green"] = Image(rgb16[1], DType::UInt16);
  images["Blue"] = Image(rgb16[2], DType::UInt16);
  images["Hue"] = Image(hsv[0], DType::Float32);
  images["Saturation"] = Image(hsv[1], DType::Float32);
  images["Value"] = Image(hsv[2], DType::Float32);
  images["L"] = Image(lab[0], DType::UInt8);
  images["A"] = Image(lab[1], DType::UInt8);
  images["B"] = Image(lab[2], DType::UInt8);
  images["RGB"] = Image(composite, DType::Float32);
  return images;
}

// The composite's 8-bit copy: value * 255 in float32, cut toward zero.
cv::Mat eight_bit_copy(const Image& rgb_image) {
  const cv::Mat& f = rgb_image.mat();
  if (rgb_image.dtype() != DType::Float32 || f.channels() != 3) {
    throw ValueError("A colour composite must be float32 with three channels, got " +
                     std::string(dtype_name(rgb_image.dtype())) + " " + rgb_image.shape_text());
  }
  cv::Mat out(f.rows, f.cols, CV_8UC3);
  const int n = f.cols * 3;
  cv::parallel_for_(cv::Range(0, f.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const float* p = f.ptr<float>(y);
      uint8_t* o = out.ptr<uint8_t>(y);
      for (int i = 0; i < n; ++i) o[i] = colour::to_8bit(p[i]);
    }
  });
  return out;
}

std::string element_text(const photo::ExifValue& v) {
  using Kind = photo::ExifValue::Kind;
  switch (v.kind) {
    case Kind::Whole: return std::to_string(v.whole);
    case Kind::Rational:
      return text::real(v.denominator == 0 ? std::nan("")
                                           : static_cast<double>(v.numerator) /
                                                 static_cast<double>(v.denominator));
    case Kind::Real: return text::real(v.real);
    case Kind::Text: return photo::utf8_text(v.text);
    default: return "";
  }
}

std::string keys_text(const ValueMap& entries) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries) keys.push_back(photo::log_safe(key));
  return text::text_list(keys);
}

}  // namespace

const std::vector<uint16_t> ColorImageMeasurement::_SKIP_TAG_IDS = {0x0132, 0x8769, 0x8825,
                                                                    0x9004, 0xA005, 0xEA1D};

ColorImageMeasurement::ColorImageMeasurement(const std::string& filepath, Logger* logger_arg)
    : Measurement(std::string("CLR"), filepath, nullptr, logger_arg) {
  auto [images, meta] = _load_images();
  set_images(std::make_shared<ImageSet>(std::move(images)));
  metadata() = std::move(meta);
}

std::pair<ImageSet, ValueMap> ColorImageMeasurement::_load_images() const {
  const std::string path = filepath().value_or("");
  try {
    cv::Mat read = photo::read_unchanged(path);
    if (read.empty()) throw ValueError("Failed to load image from " + path);
    // Shape, channels and sample type are checked on the first row, before
    // the images are made.
    (void)_to_rgb(read.dims == 2 ? read.rowRange(0, std::min(read.rows, 1)) : read);
    const int width = read.cols, height = read.rows;
    const std::string dtype = dtype_name(dtype_from_cv_depth(read.depth()));
    ImageSet images = derived_images(read, 65535.0);
    read.release();
    const Image& red = images.at("Red");
    const Image& green = images.at("Green");
    const Image& blue = images.at("Blue");

    const auto [modified, created] = file_times(path);
    ValueMap meta;
    meta["width"] = width;
    meta["height"] = height;
    meta["channels"] = 3;
    meta["original_dtype"] = dtype;
    meta["file_size_bytes"] = static_cast<int64_t>(fs::file_size(fs::path(path)));
    meta["file_modified"] = modified;
    meta["file_created"] = created;
    const auto [red_mean, red_std] = mean_std(red);
    const auto [green_mean, green_std] = mean_std(green);
    const auto [blue_mean, blue_std] = mean_std(blue);
    meta["red_mean"] = red_mean;
    meta["green_mean"] = green_mean;
    meta["blue_mean"] = blue_mean;
    meta["red_std"] = red_std;
    meta["green_std"] = green_std;
    meta["blue_std"] = blue_std;

    const ValueMap exif = _extract_exif(path);
    for (const auto& [key, value] : exif) meta[key] = value;
    logger().info("Loaded " + path_text(fs::path(path).filename()) + " (" + dtype + ", " +
                  std::to_string(width) + "x" + std::to_string(height) +
                  "); EXIF fields: " + (exif.empty() ? std::string("none") : keys_text(exif)));
    return {std::move(images), std::move(meta)};
  } catch (const std::exception& e) {
    logger().error("Error loading color image from " + path + ": " + e.what());
    throw;
  }
}

cv::Mat ColorImageMeasurement::_to_rgb(const cv::Mat& read) {
  if (read.dims != 2) {
    std::vector<int64_t> sizes(read.size.p, read.size.p + read.dims);
    if (read.channels() > 1) sizes.push_back(read.channels());
    std::string shape;
    for (int64_t s : sizes) shape += (shape.empty() ? "" : ", ") + std::to_string(s);
    throw ValueError("Unsupported image shape: (" + shape + ")");
  }
  cv::Mat rgb;
  switch (read.channels()) {
    case 1: cv::cvtColor(read, rgb, cv::COLOR_GRAY2RGB); break;
    case 3: cv::cvtColor(read, rgb, cv::COLOR_BGR2RGB); break;
    case 4: cv::cvtColor(read, rgb, cv::COLOR_BGRA2RGB); break;
    default: throw ValueError("Unsupported number of channels: " + std::to_string(read.channels()));
  }
  return rgb;
}

Image ColorImageMeasurement::_create_rgb_composite(const Image& red, const Image& green,
                                                   const Image& blue, double scale_factor) {
  const auto scale = static_cast<float>(scale_factor);
  return Image(
      colour::map_rows(red, green, blue,
                       colour::RowKernel<float>([scale](const float* R, const float* G,
                                                        const float* B, float* out, int cols) {
                         for (int c = 0; c < cols; ++c) {
                           out[3 * c] = colour::clip01(R[c] / scale);
                           out[3 * c + 1] = colour::clip01(G[c] / scale);
                           out[3 * c + 2] = colour::clip01(B[c] / scale);
                         }
                       })),
      DType::Float32);
}

ColorImageMeasurement::Planes ColorImageMeasurement::_generate_hsv_bands(const Image& rgb_image) {
  auto p = colour::hsv_of_8bit(eight_bit_copy(rgb_image));
  return {p.first, p.second, p.third};
}

ColorImageMeasurement::Planes ColorImageMeasurement::_generate_lab_bands(const Image& rgb_image) {
  auto p = colour::lab_of_8bit(eight_bit_copy(rgb_image));
  return {p.first, p.second, p.third};
}

ValueMap ColorImageMeasurement::_extract_exif(const std::string& filepath) const {
  ValueMap result;
  try {
    const photo::ExifDirectories dirs = photo::read_exif(filepath);
    if (!dirs.main.empty()) {
      _add_tags(result, dirs.main);
      try {
        if (!dirs.exif.empty()) _add_tags(result, dirs.exif);
      } catch (const std::exception&) {
        // the main directory's entries stand
      }
    }
    for (const auto& [key, entry] : photo::read_png_text(filepath)) {
      std::string trimmed = text::strip(entry);
      if (!trimmed.empty()) result["png_" + key] = photo::capped_text(std::move(trimmed));
    }
  } catch (const std::exception& e) {
    logger().warning("Could not extract image metadata from " + filepath + ": " +
                     photo::log_safe(e.what()));
  }
  return result;
}

// Whole numbers and rationals become reals; several values become their
// texts joined by ", "; any other value its text, trimmed, and nothing when
// that is empty. Undecoded bytes and the tags of _SKIP_TAG_IDS are left out.
// A repeated key keeps its first position and takes the later value.
void ColorImageMeasurement::_add_tags(ValueMap& result,
                                      const std::vector<photo::ExifTag>& tag_dict) {
  using Kind = photo::ExifValue::Kind;
  for (const photo::ExifTag& tag : tag_dict) {
    if (std::find(_SKIP_TAG_IDS.begin(), _SKIP_TAG_IDS.end(), tag.number) != _SKIP_TAG_IDS.end()) {
      continue;
    }
    const photo::ExifValue& v = tag.value;
    if (v.kind == Kind::Absent || v.kind == Kind::Bytes) continue;
    const std::string key =
        "exif_" + (tag.name.empty() ? std::to_string(tag.number) : photo::capped_text(tag.name));
    switch (v.kind) {
      case Kind::Whole: result[key] = static_cast<double>(v.whole); break;
      case Kind::Rational:
        result[key] = v.denominator == 0
                          ? std::nan("")
                          : static_cast<double>(v.numerator) / static_cast<double>(v.denominator);
        break;
      case Kind::Tuple: {
        std::string joined;
        for (size_t i = 0; i < v.items.size(); ++i) {
          joined += (i ? ", " : "") + element_text(v.items[i]);
          if (joined.size() > photo::kMaxTextBytes) break;
        }
        result[key] = photo::capped_text(std::move(joined));
        break;
      }
      default: {
        std::string trimmed = text::strip(element_text(v));
        if (!trimmed.empty()) result[key] = photo::capped_text(std::move(trimmed));
      }
    }
  }
}

void register_rgb_image_reading(MeasurementModules& modules) {
  modules.add("rgb_image_reading", [] {
    return std::vector<MeasurementClass>{MeasurementClass{
        "ColorImageMeasurement",
        std::nullopt,
        {},
        [](const std::string& filepath, std::shared_ptr<const Header>, Logger& log) {
          return std::unique_ptr<Measurement>(
              std::make_unique<ColorImageMeasurement>(filepath, &log));
        }}};
  });
}

void install_color_image_measurement() {
  set_color_image_measurement_factory([](const std::string& filepath, Logger& log) {
    return std::unique_ptr<Measurement>(std::make_unique<ColorImageMeasurement>(filepath, &log));
  });
}

}  // namespace vx

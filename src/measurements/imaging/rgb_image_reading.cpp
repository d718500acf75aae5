/*
 * Loads a photograph and offers it as ten images with metadata. The constructor runs _load_images,
 * which decodes the file, orders the samples as red, green and blue, takes their statistics and
 * sets up images whose pixels are worked out when read. Those images share one sample matrix and
 * one set of lookup tables, kept alive by their closures. Metadata stored in the file is added
 * last, and failing to read it is only logged, whereas a failed decode is logged and thrown.
 * Separate functions make a composite and its HSV and Lab planes from whole images.
 */
#include "measurements/imaging/rgb_image_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "capture/capture_reader.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "core/parallel_loops.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "measurements/imaging/colour_math.h"
#include "measurements/imaging/photo_decode.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Uses the reentrant form of localtime, as the plain one writes to a buffer shared by all threads.
// The format needs 19 characters for a four-digit year.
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
  // statx can succeed on a file system that keeps no creation time, so the returned mask has to be
  // tested as well.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    created = static_cast<std::time_t>(sx.stx_btime.tv_sec);
  }
#endif
  return {local_time_text(st.st_mtime), local_time_text(created)};
}

// The picture the images are made from, red, green and blue interleaved:
// an 8-bit picture's samples as they are, else the samples on the 16-bit
// scale (16-bit samples as they are, floats times 65535 cut toward zero:
// NaN and values below 0 give 0, values above 1 the full 65535). Three
// channels of 8 or 16 bits are put into that order where they are.
cv::Mat picture_samples(cv::Mat read) {
  if (read.channels() == 3 && (read.depth() == CV_8U || read.depth() == CV_16U)) {
    cv::cvtColor(read, read, cv::COLOR_BGR2RGB);
    return read;
  }
  const int rows = read.rows, cols = read.cols;
  // The samples keep 8 bits where the picture has 8; anything else is stored in 16.
  cv::Mat out(rows, cols, read.depth() == CV_8U ? CV_8UC3 : CV_16UC3);
  constexpr int kBlock = 32;
  // Rounding up gives the last rows a block of their own: 100 rows make 4 blocks, the last holding
  // rows 96 to 99. The blocks write separate rows of out, so no lock is needed.
  parallel_loop(cv::Range(0, (rows + kBlock - 1) / kBlock), static_cast<int64_t>(rows) * cols,
                [&](const cv::Range& blocks) {
                  for (int b = blocks.start; b < blocks.end; ++b) {
                    const cv::Range r(b * kBlock, std::min(rows, (b + 1) * kBlock));
                    const cv::Mat rgb = ColorImageMeasurement::_to_rgb(read.rowRange(r));
                    if (rgb.depth() != CV_32F) {
                      // The target rows already have this size and type, so copyTo writes into out
                      // instead of allocating a new matrix.
                      rgb.copyTo(out.rowRange(r));
                      continue;
                    }
                    for (int y = 0; y < rgb.rows; ++y) {
                      const float* p = rgb.ptr<float>(y);
                      uint16_t* o = out.ptr<uint16_t>(r.start + y);
                      for (int i = 0; i < 3 * cols; ++i) {
                        const float x = p[i] * 65535.0f;
                        // Written as a negated comparison so that NaN, for which any comparison is
                        // false, gives 0. Testing the upper end before the cast keeps the value in
                        // range. A sample of 0.5 becomes 32767.5 and is stored as 32767.
                        o[i] = !(x > 0.0f) ? 0 : x >= 65535.0f ? 65535 : static_cast<uint16_t>(x);
                      }
                    }
                  }
                });
  return out;
}

// A sample of the picture on the 16-bit scale.
inline uint16_t sixteen_bit(uint8_t v) { return static_cast<uint16_t>(v * 257); }
// The pointer type of a row selects the overload, so the row loops need no depth test for each
// sample. The factor 257 in the 8-bit one maps 255 to exactly 65535 and 128 to 32896.
inline uint16_t sixteen_bit(uint16_t v) { return v; }

// Calls f with each row's index and its samples. The index counts from rows.start, so it fits an
// output that holds just the requested rows. f has to accept both pointer types, and any depth
// other than 8 bits is read as 16.
template <class F>
void for_sample_rows(const cv::Mat& samples, const cv::Range& rows, F&& f) {
  for (int y = rows.start; y < rows.end; ++y) {
    if (samples.depth() == CV_8U) {
      f(y - rows.start, samples.ptr<uint8_t>(y));
    } else {
      f(y - rows.start, samples.ptr<uint16_t>(y));
    }
  }
}

// Mean and population standard deviation of each channel on the 16-bit
// scale, from exact sums.
std::array<std::pair<double, double>, 3> channel_statistics(const cv::Mat& samples) {
  std::mutex lock;
  std::array<int64_t, 3> sum{};
  std::array<unsigned __int128, 3> squares{};
  parallel_loop(cv::Range(0, samples.rows), static_cast<int64_t>(samples.rows) * samples.cols,
                [&](const cv::Range& range) {
                  // Each range adds into sums of its own and takes the lock once at the end. As
                  // the sums are integers, the result does not depend on how the rows were divided
                  // among threads.
                  std::array<int64_t, 3> s{};
                  std::array<unsigned __int128, 3> q{};
                  for_sample_rows(samples, range, [&](int, const auto* p) {
                    // A square is below 2^32, so 64 bits hold the sum of a row of up to 2^32
                    // pixels, far beyond the longest side read. The slower 128-bit addition is
                    // then needed once a row.
                    std::array<uint64_t, 3> row_q{};
                    for (int c = 0; c < samples.cols; ++c) {
                      for (int k = 0; k < 3; ++k) {
                        const uint64_t v = sixteen_bit(p[3 * c + k]);
                        s[k] += static_cast<int64_t>(v);
                        row_q[k] += v * v;
                      }
                    }
                    for (int k = 0; k < 3; ++k) q[k] += row_q[k];
                  });
                  std::lock_guard<std::mutex> guard(lock);
                  for (int k = 0; k < 3; ++k) {
                    sum[k] += s[k];
                    squares[k] += q[k];
                  }
                });
  std::array<std::pair<double, double>, 3> out;
  const auto n = static_cast<unsigned __int128>(samples.total());
  for (int k = 0; k < 3; ++k) {
    // A picture without pixels has no mean; NaN says so and avoids dividing by zero.
    if (n == 0) {
      out[k] = {std::nan(""), std::nan("")};
      continue;
    }
    const double mean = static_cast<double>(sum[k]) / static_cast<double>(n);
    // n * sum(x^2) - (sum x)^2 >= 0, exact
    const auto s = static_cast<unsigned __int128>(sum[k]);
    // Dividing by n * n afterwards gives the variance. For the samples 1 and 3, n is 2, the sum 4
    // and the squares 10, so the spread is 2 * 10 - 4 * 4 = 4 and the deviation sqrt(4 / 4) = 1.
    // Integers avoid the loss of digits from subtracting two nearly equal floats.
    const unsigned __int128 spread = n * squares[k] - s * s;
    const double nn = static_cast<double>(n);
    out[k] = {mean, std::sqrt(static_cast<double>(spread) / (nn * nn))};
  }
  return out;
}

// The composite value of every sample value (the sample over the scale,
// clipped to 0..1) and its 8-bit copy, looked up rather than computed for
// each pixel of each image made.
struct CompositeTables {
  // Indexed by the sample as stored: 256 entries for 8-bit pictures, 65536 for 16-bit ones.
  std::vector<float> composite;
  std::vector<uint8_t> eight_bit;
  // Whether the 8-bit copy of 8-bit samples is the samples themselves.
  bool samples_are_eight_bit_copy = false;
  // The depth must be that of the samples later looked up, since it sets the size of the tables
  // and no lookup checks its index.
  CompositeTables(int depth, float scale) {
    const int n = depth == CV_8U ? 256 : 65536;
    composite.resize(static_cast<size_t>(n));
    eight_bit.resize(static_cast<size_t>(n));
    samples_are_eight_bit_copy = depth == CV_8U;
    for (int v = 0; v < n; ++v) {
      // An 8-bit value is widened first, so one scale serves both depths: with a scale of 65535,
      // the value 255 becomes 65535 and its composite 1.
      const uint16_t s = depth == CV_8U ? sixteen_bit(static_cast<uint8_t>(v))
                                        : sixteen_bit(static_cast<uint16_t>(v));
      composite[static_cast<size_t>(v)] = colour::clip01(static_cast<float>(s) / scale);
      eight_bit[static_cast<size_t>(v)] = colour::to_8bit(composite[static_cast<size_t>(v)]);
      // The way through float32 and back cuts toward zero, so an entry could land one below its
      // index. A single mismatch turns the shortcut off for the whole picture.
      if (eight_bit[static_cast<size_t>(v)] != v) samples_are_eight_bit_copy = false;
    }
  }
};

// Rows of the composite and of its 8-bit copy (either may be left out).
void composite_rows(const cv::Mat& samples, const cv::Range& rows, const CompositeTables& tables,
                    cv::Mat* composite, cv::Mat* eight_bit) {
  // The outputs must already have as many rows as the range, as row 0 of each receives the first
  // row of the range.
  const float* to_composite = tables.composite.data();
  const uint8_t* to_eight = tables.eight_bit.data();
  for_sample_rows(samples, rows, [&](int y, const auto* p) {
    const int n = 3 * samples.cols;
    if (composite) {
      float* out = composite->ptr<float>(y);
      for (int i = 0; i < n; ++i) out[i] = to_composite[p[i]];
    }
    if (eight_bit) {
      uint8_t* out = eight_bit->ptr<uint8_t>(y);
      for (int i = 0; i < n; ++i) out[i] = to_eight[p[i]];
    }
  });
}

// The ten images of the picture's samples, each made when it is first
// read, block by block of rows with buffers of the block's size; the
// arithmetic is that of the whole-image steps.
ImageSet derived_images(const cv::Mat& samples, double scale_factor) {
  const int rows = samples.rows, cols = samples.cols;
  // The tables are built once and shared by the closures below. Copying the sample matrix into a
  // closure copies its header while the pixels stay shared, so the samples must not change once
  // the images exist.
  const auto tables =
      std::make_shared<const CompositeTables>(samples.depth(), static_cast<float>(scale_factor));
  // One channel on the 16-bit scale, whatever the depth of the picture.
  const auto plane = [&](int k) {
    return Image::deferred(rows, cols, DType::UInt16, 1,
                           [samples, k](const cv::Range& r, cv::Mat& out) {
                             for_sample_rows(samples, r, [&](int y, const auto* p) {
                               uint16_t* o = out.ptr<uint16_t>(y);
                               for (int c = 0; c < samples.cols; ++c) {
                                 o[c] = sixteen_bit(p[3 * c + k]);
                               }
                             });
                           });
  };
  // One plane of the 8-bit copy's HSV (float32) or Lab (uint8).
  const auto converted = [&](bool hsv, int k) {
    return Image::deferred(rows, cols, hsv ? DType::Float32 : DType::UInt8, 1,
                           [samples, tables, hsv, k](const cv::Range& r, cv::Mat& out) {
                             cv::Mat eight;
                             if (tables->samples_are_eight_bit_copy) {
                               // A view of the samples' own rows, without a copy; it must be
                               // treated as read-only.
                               eight = samples.rowRange(r);
                             } else {
                               // A buffer for the requested rows alone, so memory use follows the
                               // block size and not the picture.
                               eight.create(r.size(), samples.cols, CV_8UC3);
                               composite_rows(samples, r, *tables, nullptr, &eight);
                             }
                             if (hsv) {
                               colour::hsv_plane_of_8bit_into(eight, k, out);
                             } else {
                               colour::lab_plane_of_8bit_into(eight, k, out);
                             }
                           });
  };
  ImageSet images;
  images["Red"] = plane(0);
  images["Green"] = plane(1);
  images["Blue"] = plane(2);
  images["Hue"] = converted(true, 0);
  images["Saturation"] = converted(true, 1);
  images["Value"] = converted(true, 2);
  images["L"] = converted(false, 0);
  images["A"] = converted(false, 1);
  // The b plane of Lab, not the blue channel, which is stored as Blue.
  images["B"] = converted(false, 2);
  images["RGB"] = Image::deferred(rows, cols, DType::Float32, 3,
                                  [samples, tables](const cv::Range& r, cv::Mat& out) {
                                    composite_rows(samples, r, *tables, &out, nullptr);
                                  });
  return images;
}

// The composite's 8-bit copy: value * 255 in float32, cut toward zero.
cv::Mat eight_bit_copy(const Image& rgb_image) {
  const cv::Mat& f = rgb_image.mat();
  // The loop below reads the matrix as float with three values a pixel, so another type or channel
  // count would be misread.
  if (rgb_image.dtype() != DType::Float32 || f.channels() != 3) {
    throw ValueError("A colour composite must be float32 with three channels, got " +
                     std::string(dtype_name(rgb_image.dtype())) + " " + rgb_image.shape_text());
  }
  cv::Mat out(f.rows, f.cols, CV_8UC3);
  const int n = f.cols * 3;
  parallel_loop(cv::Range(0, f.rows), static_cast<int64_t>(f.rows) * f.cols,
                [&](const cv::Range& range) {
                  for (int y = range.start; y < range.end; ++y) {
                    const float* p = f.ptr<float>(y);
                    uint8_t* o = out.ptr<uint8_t>(y);
                    // Cutting instead of rounding means that 0.999, which scales to 254.745,
                    // becomes 254; only a full 1 reaches 255.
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
      // A zero denominator gives the text of NaN, matching what _add_tags stores for a single
      // rational.
      return text::real(v.denominator == 0 ? std::nan("")
                                           : static_cast<double>(v.numerator) /
                                                 static_cast<double>(v.denominator));
    case Kind::Real: return text::real(v.real);
    case Kind::Text: return photo::utf8_text(v.text);
    // Absent values, undecoded bytes and a tuple within a tuple have no text.
    default: return "";
  }
}

std::string keys_text(const ValueMap& entries) {
  std::vector<std::string> keys;
  // Keys can contain keywords taken from the file, so control characters are escaped before they
  // reach the log.
  for (const auto& [key, value] : entries) keys.push_back(photo::log_safe(key));
  return text::text_list(keys);
}

}  // namespace

// Tags that _add_tags leaves out, matched by number so that it does not matter whether Exiv2 has a
// name for them.
const std::vector<uint16_t> ColorImageMeasurement::SKIP_TAG_IDS = {0x0132, 0x8769, 0x8825,
                                                                   0x9004, 0xA005, 0xEA1D};

// Everything is loaded during construction, so an unreadable file throws from here and leaves no
// half-filled measurement. There is no capture header, hence the null pointer.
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
    if (read.empty()) {
      throw ValueError("Failed to load image from " + path + ": nothing was decoded");
    }
    // Shape, channels and sample type are checked on the first row, before
    // the images are made.
    (void)_to_rgb(read.dims == 2 ? read.rowRange(0, std::min(read.rows, 1)) : read);
    // Size and sample type are noted now, because read is moved away two lines below.
    const int width = read.cols, height = read.rows;
    const std::string dtype = dtype_name(dtype_from_cv_depth(read.depth()));
    const cv::Mat samples = picture_samples(std::move(read));
    // The scale is the top of the 16-bit range, to which 8-bit samples are widened too, so an
    // 8-bit sample v has the composite value v / 255.
    ImageSet images = derived_images(samples, 65535.0);
    // Taken from the samples directly, so none of the deferred images has to be made for it.
    const auto [red, green, blue] = channel_statistics(samples);

    const auto [modified, created] = file_times(path);
    ValueMap meta;
    meta["width"] = width;
    meta["height"] = height;
    meta["channels"] = 3;
    meta["original_dtype"] = dtype;
    meta["file_size_bytes"] = static_cast<int64_t>(fs::file_size(fs::path(path)));
    meta["file_modified"] = modified;
    meta["file_created"] = created;
    meta["red_mean"] = red.first;
    meta["green_mean"] = green.first;
    meta["blue_mean"] = blue.first;
    meta["red_std"] = red.second;
    meta["green_std"] = green.second;
    meta["blue_std"] = blue.second;

    const ValueMap exif = _extract_exif(path);
    // These keys start with exif_ or png_, so they cannot replace the entries set above.
    for (const auto& [key, value] : exif) meta[key] = value;
    logger().info("Loaded " + path_text(fs::path(path).filename()) + " (" + dtype + ", " +
                  std::to_string(width) + "x" + std::to_string(height) +
                  "); EXIF fields: " + (exif.empty() ? std::string("none") : keys_text(exif)));
    return {std::move(images), std::move(meta)};
  } catch (const std::bad_alloc&) {
    // Said with the picture's size and what it needs, not as a bare failure.
    std::string message = "Not enough memory to load " + path;
    // Formats whose header is not read here, GIF among them, give no size; the message then names
    // just the file.
    if (const std::optional<photo::PictureSize> size = photo::header_size(path)) {
      message += ": it is " + std::to_string(size->width) + " \u00d7 " +
                 std::to_string(size->height) + " pixels; analysing it needs about " +
                 photo::analysis_memory_text(size->width, size->height);
    }
    logger().error("Error loading color image from " + path + ": " + message);
    // Replaces the allocation failure with an error that carries the explanation, which bad_alloc
    // cannot.
    throw RuntimeError(message);
  } catch (const std::exception& e) {
    logger().error("Error loading color image from " + path + ": " + e.what());
    // Rethrown as it is, so the caller still sees the original exception type.
    throw;
  }
}

// Converts a decoded picture to three channels in red, green, blue order, in a new matrix that
// leaves the input untouched. The depth is kept. Having no state, it serves both as a check on a
// single row and as the conversion of one block.
cv::Mat ColorImageMeasurement::_to_rgb(const cv::Mat& read) {
  if (read.dims != 2) {
    // The sizes are listed for the message, with the channel count last when there are several:
    // sizes 4, 5 and 6 with one channel read as (4, 5, 6).
    std::vector<int64_t> sizes(read.size.p, read.size.p + read.dims);
    if (read.channels() > 1) sizes.push_back(read.channels());
    std::string shape;
    for (int64_t s : sizes) shape += (shape.empty() ? "" : ", ") + std::to_string(s);
    throw ValueError("Unsupported image shape: (" + shape + ")");
  }
  cv::Mat rgb;
  switch (read.channels()) {
    // The grey value is repeated in all three channels.
    case 1: cv::cvtColor(read, rgb, cv::COLOR_GRAY2RGB); break;
    case 3: cv::cvtColor(read, rgb, cv::COLOR_BGR2RGB); break;
    // Alpha is dropped, not blended, so transparent pixels keep their stored colour.
    case 4: cv::cvtColor(read, rgb, cv::COLOR_BGRA2RGB); break;
    default: throw ValueError("Unsupported number of channels: " + std::to_string(read.channels()));
  }
  return rgb;
}

// Builds the composite from three separate planes with the same arithmetic as CompositeTables:
// divide by the scale in float32, then clip to 0..1. With a scale of 4095, a sample of 4095 gives
// 1 and a larger one is clipped to 1. The scale must not be zero.
Image ColorImageMeasurement::_create_rgb_composite(const Image& red, const Image& green,
                                                   const Image& blue, double scale_factor) {
  const auto scale = static_cast<float>(scale_factor);
  return Image(
      colour::map_rows(red, green, blue,
                       colour::RowKernel<float>([scale](const float* R, const float* G,
                                                        const float* B, float* out, int cols) {
                         for (int c = 0; c < cols; ++c) {
                           // Output pixels are interleaved, so column c fills the positions 3c to
                           // 3c + 2.
                           out[3 * c] = colour::clip01(R[c] / scale);
                           out[3 * c + 1] = colour::clip01(G[c] / scale);
                           out[3 * c + 2] = colour::clip01(B[c] / scale);
                         }
                       })),
      DType::Float32);
}

// Goes through the 8-bit copy, so the planes have the precision of 8-bit input even though the
// composite is float32. A composite of another type or channel count throws ValueError from
// eight_bit_copy.
ColorImageMeasurement::Planes ColorImageMeasurement::_generate_hsv_bands(const Image& rgb_image) {
  auto p = colour::hsv_of_8bit(eight_bit_copy(rgb_image));
  return {p.first, p.second, p.third};
}

// Takes the same 8-bit route as the HSV planes, with the same check of its input.
ColorImageMeasurement::Planes ColorImageMeasurement::_generate_lab_bands(const Image& rgb_image) {
  auto p = colour::lab_of_8bit(eight_bit_copy(rgb_image));
  return {p.first, p.second, p.third};
}

// Gathers what can be read and does not let a damaged file stop the load: an exception ends the
// reading with a warning, and the entries already in result are returned. If reading the EXIF
// fails, the PNG texts are not tried.
ValueMap ColorImageMeasurement::_extract_exif(const std::string& filepath) const {
  ValueMap result;
  try {
    const photo::ExifDirectories dirs = photo::read_exif(filepath);
    // The Exif sub-directory is used only when the main directory has tags.
    if (!dirs.main.empty()) {
      _add_tags(result, dirs.main);
      try {
        if (!dirs.exif.empty()) _add_tags(result, dirs.exif);
      } catch (const std::exception&) {
        // the main directory's entries stand
      }
    }
    for (const auto& [key, entry] : photo::read_png_text(filepath)) {
      // Trimmed before it is capped, so surrounding blanks do not use up the permitted length. A
      // text of blanks alone adds no entry, and a repeated keyword keeps the last text that is not
      // blank.
      std::string trimmed = text::strip(entry);
      if (!trimmed.empty()) result["png_" + key] = photo::capped_text(std::move(trimmed));
    }
  } catch (const std::exception& e) {
    // The message may quote bytes of the file, so it is escaped before logging.
    logger().warning("Could not extract image metadata from " + filepath + ": " +
                     photo::log_safe(e.what()));
  }
  return result;
}

// Whole numbers and rationals become reals; several values become their
// texts joined by ", "; any other value its text, trimmed, and nothing when
// that is empty. Undecoded bytes and the tags of SKIP_TAG_IDS are left out.
// A repeated key keeps its first position and takes the later value.
void ColorImageMeasurement::_add_tags(ValueMap& result,
                                      const std::vector<photo::ExifTag>& tag_dict) {
  using Kind = photo::ExifValue::Kind;
  for (const photo::ExifTag& tag : tag_dict) {
    if (std::find(SKIP_TAG_IDS.begin(), SKIP_TAG_IDS.end(), tag.number) != SKIP_TAG_IDS.end()) {
      continue;
    }
    const photo::ExifValue& v = tag.value;
    // Skipped before a key is made, so such tags leave no empty entry behind.
    if (v.kind == Kind::Absent || v.kind == Kind::Bytes) continue;
    // A tag without a name is keyed by its number in decimal: 0xC000 becomes exif_49152.
    const std::string key =
        "exif_" + (tag.name.empty() ? std::to_string(tag.number) : photo::capped_text(tag.name));
    switch (v.kind) {
      // A double holds whole numbers exactly up to 2^53, more than any 32-bit tag value needs.
      case Kind::Whole: result[key] = static_cast<double>(v.whole); break;
      case Kind::Rational:
        // A zero denominator is stored as NaN, so the tag stays visible in the metadata. A value
        // of 1/200 is stored as 0.005.
        result[key] = v.denominator == 0
                          ? std::nan("")
                          : static_cast<double>(v.numerator) / static_cast<double>(v.denominator);
        break;
      case Kind::Tuple: {
        std::string joined;
        for (size_t i = 0; i < v.items.size(); ++i) {
          joined += (i ? ", " : "") + element_text(v.items[i]);
          // Stops once the text is past the limit, so a tag with a huge number of components does
          // not build a huge string. The text is then over the limit, which makes capped_text end
          // it in dots.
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

// Adds the measurement to the registry with a factory that ignores the header it is given, as a
// photograph has none. Calling the factory loads the file, so it throws whatever the constructor
// throws.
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

// Hands over a factory that needs a path and a logger alone, so the code calling it does not
// depend on this class. Nothing is loaded until the factory is called.
void install_color_image_measurement() {
  set_color_image_measurement_factory([](const std::string& filepath, Logger& log) {
    return std::unique_ptr<Measurement>(std::make_unique<ColorImageMeasurement>(filepath, &log));
  });
}

}  // namespace vx

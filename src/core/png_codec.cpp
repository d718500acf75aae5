#include "core/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "core/errors.h"

namespace vx {
namespace {

struct Sink {
  std::string* out;
  char message[200];
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// libpng's failures come back through its jump buffer: no exception crosses
// its C frames.
void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

int filter_flag(PngFilter f) {
  switch (f) {
    case PngFilter::None: return PNG_FILTER_NONE;
    case PngFilter::Sub: return PNG_FILTER_SUB;
    case PngFilter::Up: return PNG_FILTER_UP;
    case PngFilter::Paeth: return PNG_FILTER_PAETH;
  }
  return PNG_FILTER_NONE;
}

// Only plain values live in this frame: libpng may jump back to its start.
bool encode_rows(const PngRows& rows, const PngOptions& options, int color_type, Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (!png) {
    std::snprintf(sink->message, sizeof sink->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (!sink->message[0]) std::snprintf(sink->message, sizeof sink->message, "out of memory");
    return false;
  }
  png_set_write_fn(png, sink, write_bytes, flush_nothing);
  png_set_compression_level(png, options.level);
  if (options.rle) png_set_compression_strategy(png, Z_RLE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter_flag(options.filter));
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width),
               static_cast<png_uint_32>(rows.height), rows.bit_depth, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (options.dpi) {
    const double ppm = std::round(*options.dpi / 0.0254);
    const png_uint_32 v = ppm >= 1 && ppm < 4294967295.0 ? static_cast<png_uint_32>(ppm) : 0;
    png_set_pHYs(png, info, v, v, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  if (rows.bgr) png_set_bgr(png);
  if (rows.drop_fourth) png_set_filler(png, 0, PNG_FILLER_AFTER);
  if (rows.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int r = 0; r < rows.height; ++r) {
    png_write_row(png, const_cast<png_bytep>(rows.data + static_cast<size_t>(r) * rows.stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string encode_png(const PngRows& rows, const PngOptions& options) {
  if (rows.width <= 0 || rows.height <= 0 || rows.data == nullptr) {
    throw ValueError("PNG encoding needs a picture with pixels");
  }
  int color_type = 0;
  switch (rows.channels) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default:
      throw ValueError("PNG encoding takes 1, 3 or 4 channels, not " +
                       std::to_string(rows.channels));
  }
  if (rows.bit_depth != 8 && rows.bit_depth != 16) {
    throw ValueError("PNG encoding takes 8- or 16-bit samples");
  }
  std::string out;
  out.reserve(static_cast<size_t>(rows.width) * static_cast<size_t>(rows.height));
  Sink sink{&out, {}};
  if (!encode_rows(rows, options, color_type, &sink)) {
    throw RuntimeError(std::string("PNG encoding failed: ") + sink.message);
  }
  return out;
}

std::string encode_png(const cv::Mat& pixels, const PngOptions& options) {
  const int depth = pixels.depth();
  if (depth != CV_8U && depth != CV_16U) {
    throw ValueError("PNG encoding takes 8- or 16-bit unsigned samples");
  }
  PngRows rows;
  rows.data = pixels.data;
  rows.stride = pixels.step[0];
  rows.width = pixels.cols;
  rows.height = pixels.rows;
  rows.channels = pixels.channels();
  rows.bit_depth = depth == CV_8U ? 8 : 16;
  return encode_png(rows, options);
}

}  // namespace vx

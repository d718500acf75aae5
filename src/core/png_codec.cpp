#include "core/png_codec.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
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

// pHYs value: pixels per metre, 0 when out of range.
png_uint_32 pixels_per_metre(double dpi) {
  const double ppm = std::round(dpi / 0.0254);
  return ppm >= 1 && ppm < 4294967295.0 ? static_cast<png_uint_32>(ppm) : 0;
}

int png_color_type(int channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default:
      throw ValueError("PNG encoding takes 1, 3 or 4 channels, not " + std::to_string(channels));
  }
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
    const png_uint_32 v = pixels_per_metre(*options.dpi);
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

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// One chunk: length, type, data, and the CRC-32 of type and data.
void put_chunk(std::string& out, const char (&type)[5], const uint8_t* data, size_t size) {
  put_u32(out, static_cast<uint32_t>(size));
  out.append(type, 4);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  uint32_t crc = libdeflate_crc32(0, type, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);  // a null buffer restarts it
  put_u32(out, crc);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level, kept: each holds its match tables.
libdeflate_compressor* compressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> kept[13];
  auto& c = kept[level];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  if (!c) throw RuntimeError("PNG encoding failed: out of memory");
  return c.get();
}

}  // namespace

std::string encode_filtered_png(const uint8_t* filtered, int width, int height, int channels,
                                int level, std::optional<double> dpi) {
  if (width <= 0 || height <= 0 || filtered == nullptr) {
    throw ValueError("PNG encoding needs a picture with pixels");
  }
  const int color_type = png_color_type(channels);
  if (level < 0 || level > 12) throw ValueError("PNG compression level must be 0 to 12");
  const size_t size = static_cast<size_t>(height) *
                      (1 + static_cast<size_t>(width) * static_cast<size_t>(channels));
  libdeflate_compressor* c = compressor(level);
  const size_t bound = libdeflate_zlib_compress_bound(c, size);
  // Not filled first: only the pages the stream reaches are used.
  std::unique_ptr<uint8_t[]> stream(new uint8_t[bound]);
  const size_t n = libdeflate_zlib_compress(c, filtered, size, stream.get(), bound);
  if (n == 0 || n > 0x7fffffff) throw RuntimeError("PNG encoding failed: compression failed");

  std::string out;
  out.reserve(n + 64);
  out.append("\x89PNG\r\n\x1a\n", 8);
  uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bit depth; compression, filter method and interlace stay 0
  ihdr[9] = static_cast<uint8_t>(color_type);
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  if (dpi) {
    const png_uint_32 v = pixels_per_metre(*dpi);
    uint8_t phys[9] = {};
    for (int i = 0; i < 4; ++i) phys[i] = phys[4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    phys[8] = 1;  // the unit is the metre
    put_chunk(out, "pHYs", phys, sizeof phys);
  }
  put_chunk(out, "IDAT", stream.get(), n);
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

std::string encode_png(const PngRows& rows, const PngOptions& options) {
  if (rows.width <= 0 || rows.height <= 0 || rows.data == nullptr) {
    throw ValueError("PNG encoding needs a picture with pixels");
  }
  const int color_type = png_color_type(rows.channels);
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

#include "plot/png_file.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/errors.h"

namespace vx::plot {
namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void put_u32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The pHYs chunk: pixels per metre on both axes.
std::string phys_chunk(double dpi) {
  const double ppm = std::round(dpi / 0.0254);
  const uint32_t v = ppm >= 1 && ppm < 4294967295.0 ? static_cast<uint32_t>(ppm) : 0;
  std::string body = "pHYs";
  put_u32(body, v);
  put_u32(body, v);
  body += '\1';  // unit: metre
  std::string chunk;
  put_u32(chunk, 9);
  chunk += body;
  put_u32(chunk, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                             reinterpret_cast<const Bytef*>(body.data()),
                                             static_cast<uInt>(body.size()))));
  return chunk;
}

}  // namespace

void write_png(cairo_surface_t* surface, const std::string& path, double dpi) {
  std::string png;
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface, append, &png);
  if (st != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError("Cannot encode PNG for '" + path + "': " + cairo_status_to_string(st));
  }
  // Signature (8 bytes) and IHDR (4 length + 4 type + 13 data + 4 CRC).
  constexpr size_t kAfterIhdr = 8 + 25;
  if (png.size() < kAfterIhdr || png.compare(12, 4, "IHDR") != 0) {
    throw RuntimeError("Cannot encode PNG for '" + path + "': unexpected encoder output");
  }
  png.insert(kAfterIhdr, phys_chunk(dpi));

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    const int err = errno;
    const std::string msg = "Cannot write '" + path + "': " + std::strerror(err);
    if (err == ENOENT) throw FileNotFoundError(msg);
    throw RuntimeError(msg);
  }
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  const int write_err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw RuntimeError("Cannot write '" + path +
                       "': " + std::strerror(written ? errno : write_err));
  }
}

}  // namespace vx::plot

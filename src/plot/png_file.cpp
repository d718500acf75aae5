#include "plot/png_file.h"

#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/png_codec.h"

namespace vx::plot {

namespace {

// Figures: rows filtered by their upper neighbour, compressed at libdeflate's
// level 2: files a little smaller than zlib's default level made, in about a
// quarter of its time.
constexpr int kFigureLevel = 2;
constexpr uint8_t kFilterUp = 2;

}  // namespace

std::string figure_png(cairo_surface_t* surface, double dpi) {
  cairo_surface_flush(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  if (!data || width <= 0 || height <= 0) throw RuntimeError("Cannot encode an empty figure");
  // CAIRO_FORMAT_RGB24: one native-endian 32-bit word per pixel, 0x00RRGGBB.
  const size_t n = 3 * static_cast<size_t>(width);
  const size_t filtered_row = 1 + n;  // shorter than a surface row: packed from the start
  std::vector<uint8_t> above(n, 0), row(n);
  for (int r = 0; r < height; ++r) {
    const auto* px = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(r) * stride);
    for (int c = 0; c < width; ++c) {
      row[3 * static_cast<size_t>(c)] = static_cast<uint8_t>(px[c] >> 16);
      row[3 * static_cast<size_t>(c) + 1] = static_cast<uint8_t>(px[c] >> 8);
      row[3 * static_cast<size_t>(c) + 2] = static_cast<uint8_t>(px[c]);
    }
    uint8_t* out = data + static_cast<size_t>(r) * filtered_row;
    out[0] = kFilterUp;
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(row[i] - above[i]);
    above.swap(row);
  }
  return encode_filtered_png(data, width, height, 3, kFigureLevel, dpi);
}

void write_png(cairo_surface_t* surface, const std::string& path, double dpi) {
  write_file_atomically(path, figure_png(surface, dpi));
}

}  // namespace vx::plot

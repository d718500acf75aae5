#include "plot/png_file.h"

#include <bit>
#include <cstdint>
#include <vector>

#include "core/errors.h"
#include "core/file_write.h"
#include "core/png_codec.h"

namespace vx::plot {

namespace {

// Figures: rows filtered by their upper neighbour (most rows of a figure
// are then zeros), compressed at zlib's fastest level in strips of rows in
// parallel.
const PngOptions kFigurePng{.level = 1, .rle = false, .filter = PngFilter::Up};

}  // namespace

std::string figure_png(cairo_surface_t* surface, double dpi) {
  cairo_surface_flush(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  if (!data || width <= 0 || height <= 0) throw RuntimeError("Cannot encode an empty figure");
  // CAIRO_FORMAT_RGB24: one native-endian 32-bit word per pixel, 0x00RRGGBB.
  PngRows rows;
  rows.stride = stride;
  rows.width = width;
  rows.height = height;
  rows.channels = 3;
  rows.bit_depth = 8;
  rows.drop_fourth = true;
  PngOptions options = kFigurePng;
  options.dpi = dpi;
  if constexpr (std::endian::native == std::endian::little) {
    // In memory B, G, R and the unused byte.
    rows.data = data;
    rows.bgr = true;
    return encode_png(rows, options);
  }
  // Elsewhere the unused byte comes first: the rows as R, G, B.
  std::vector<uint8_t> rgb(static_cast<size_t>(height) * static_cast<size_t>(width) * 3);
  for (int r = 0; r < height; ++r) {
    const auto* px = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(r) * stride);
    uint8_t* out = rgb.data() + static_cast<size_t>(r) * static_cast<size_t>(width) * 3;
    for (int c = 0; c < width; ++c) {
      out[3 * c] = static_cast<uint8_t>(px[c] >> 16);
      out[3 * c + 1] = static_cast<uint8_t>(px[c] >> 8);
      out[3 * c + 2] = static_cast<uint8_t>(px[c]);
    }
  }
  rows.data = rgb.data();
  rows.stride = static_cast<size_t>(width) * 3;
  rows.drop_fourth = false;
  return encode_png(rows, options);
}

void write_png(cairo_surface_t* surface, const std::string& path, double dpi) {
  write_file_atomically(path, figure_png(surface, dpi));
}

}  // namespace vx::plot

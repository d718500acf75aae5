#include "plot/png_file.h"

#include <bit>

#include "core/file_write.h"
#include "core/png_codec.h"

namespace vx::plot {

// Figures: rows filtered by their upper neighbour, zlib's default level;
// about the size the codecs' exhaustive filter search gives, in a fraction
// of its time.
const PngOptions kFigurePng{.level = 6, .rle = false, .filter = PngFilter::Up};

std::string figure_png(cairo_surface_t* surface, double dpi) {
  cairo_surface_flush(surface);
  PngRows rows;
  rows.data = cairo_image_surface_get_data(surface);
  rows.stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
  rows.width = cairo_image_surface_get_width(surface);
  rows.height = cairo_image_surface_get_height(surface);
  // CAIRO_FORMAT_RGB24: one native-endian 32-bit word per pixel, 0x00RRGGBB.
  rows.channels = 3;
  rows.bit_depth = 8;
  static_assert(std::endian::native == std::endian::little,
                "figure rows are read as B, G, R, unused byte");
  rows.bgr = true;
  rows.drop_fourth = true;
  PngOptions options = kFigurePng;
  options.dpi = dpi;
  return encode_png(rows, options);
}

void write_png(cairo_surface_t* surface, const std::string& path, double dpi) {
  write_file_atomically(path, figure_png(surface, dpi));
}

}  // namespace vx::plot

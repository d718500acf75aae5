#pragma once
// PNG files of rendered figures: Cairo's encoder, with the resolution
// recorded in a pHYs chunk.
#include <cairo.h>

#include <string>

namespace vx::plot {

// Writes the image surface to `path`. FileNotFoundError when the folder does
// not exist, RuntimeError for any other failure; a partly written file is
// removed.
void write_png(cairo_surface_t* surface, const std::string& path, double dpi);

}  // namespace vx::plot

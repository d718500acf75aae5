#pragma once
// PNG files of rendered figures (rows filtered by their upper neighbour and
// compressed in parallel strips, with the resolution in a pHYs chunk).
#include <cairo.h>

#include <string>

namespace vx::plot {

// The PNG bytes of an RGB24 image surface (its pixels are left as they are).
std::string figure_png(cairo_surface_t* surface, double dpi);

// Writes the image surface to `path` (under a temporary name first).
// FileNotFoundError when the folder does not exist, RuntimeError for any
// other failure; nothing is left under `path` then.
void write_png(cairo_surface_t* surface, const std::string& path, double dpi);

}  // namespace vx::plot

#pragma once
// PNG files of rendered figures (rows filtered in place and compressed by
// libdeflate, with the resolution recorded in a pHYs chunk).
#include <cairo.h>

#include <string>

namespace vx::plot {

// The PNG bytes of an RGB24 image surface. The rows are filtered in the
// surface's own memory: its pixels are spent, only destroying it is left.
std::string figure_png(cairo_surface_t* surface, double dpi);

// Writes the image surface to `path` (under a temporary name first); the
// surface's pixels are spent as with figure_png().
// FileNotFoundError when the folder does not exist, RuntimeError for any
// other failure; nothing is left under `path` then.
void write_png(cairo_surface_t* surface, const std::string& path, double dpi);

}  // namespace vx::plot

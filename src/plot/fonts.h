#pragma once
// The two font families of the figure layer, DejaVu Sans and DejaVu Sans
// Mono (regular and bold), found through fontconfig. The faces are created
// once and shared; Cairo makes their use thread-safe.
#include <cairo.h>

#include <string>

#include "plot/figure.h"

namespace vx::plot {

// The shared face of a family and weight (owned by this module).
cairo_font_face_t* font_face(FontFamily family, bool bold);

// Selects the face at `size_px` with outline metrics (no hinting), so text
// sizes scale exactly with the resolution.
void select_font(cairo_t* cr, const Font& font, double size_px);

// The family and style names of the font file fontconfig picked, e.g.
// "DejaVu Sans Bold".
std::string resolved_font_name(FontFamily family, bool bold);

// Starts finding and opening the fonts on a thread of its own: their first
// use reads the whole font configuration and the font files (some ten
// milliseconds), which a caller that draws its first figure after other
// work need not wait for. Later calls do nothing; a figure drawn meanwhile
// waits for the fonts as it would have.
void prepare_fonts_in_background();

}  // namespace vx::plot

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

// While it lives, the fonts are found and opened on a thread of their own:
// their first use reads the whole font configuration and the font files
// (some ten milliseconds), which a caller that draws its first figure after
// other work need not wait for. Only the first one in a process starts
// that; each waits for it to end before it goes, so the thread never
// outlives its starter. A figure drawn meanwhile waits for the fonts as it
// would have.
class FontPreparation {
 public:
  FontPreparation();
  ~FontPreparation();
  FontPreparation(const FontPreparation&) = delete;
  FontPreparation& operator=(const FontPreparation&) = delete;
};

}  // namespace vx::plot

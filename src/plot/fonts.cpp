#include "plot/fonts.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx::plot {
namespace {

struct Face {
  cairo_font_face_t* face = nullptr;
  std::string name;  // family and style of the matched file
};

// The font file fontconfig picks for a family and weight, as a Cairo face.
Face match(const char* family, bool bold) {
  FcPattern* want = FcPatternCreate();
  FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(want, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(want, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, want, FcMatchPattern);
  FcDefaultSubstitute(want);
  FcResult result = FcResultNoMatch;
  FcPattern* got = FcFontMatch(nullptr, want, &result);
  FcPatternDestroy(want);
  if (!got) throw RuntimeError(std::string("No font found for ") + family);
  Face f;
  FcChar8* s = nullptr;
  if (FcPatternGetString(got, FC_FAMILY, 0, &s) == FcResultMatch)
    f.name = reinterpret_cast<char*>(s);
  if (FcPatternGetString(got, FC_STYLE, 0, &s) == FcResultMatch) {
    const std::string style = reinterpret_cast<char*>(s);
    if (style != "Book" && style != "Regular") f.name += " " + style;
  }
  f.face = cairo_ft_font_face_create_for_pattern(got);
  FcPatternDestroy(got);
  if (cairo_font_face_status(f.face) != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError(std::string("Cannot load the font ") + family);
  }
  return f;
}

// Matched once and kept for the life of the process: Cairo's font caches
// refer to the faces until exit.
struct Faces {
  std::array<Face, 4> faces;
  Faces() {
    for (size_t i = 0; i < 4; ++i)
      faces[i] = match(i < 2 ? "DejaVu Sans" : "DejaVu Sans Mono", i % 2 == 1);
  }
};

const Face& face_of(FontFamily family, bool bold) {
  static const Faces* f = new Faces;
  return f->faces[(family == FontFamily::Mono ? 2u : 0u) + (bold ? 1u : 0u)];
}

cairo_font_options_t* outline_options() {
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
  return o;
}

}  // namespace

cairo_font_face_t* font_face(FontFamily family, bool bold) { return face_of(family, bold).face; }

void select_font(cairo_t* cr, const Font& font, double size_px) {
  static const std::unique_ptr<cairo_font_options_t, decltype(&cairo_font_options_destroy)> options(
      outline_options(), cairo_font_options_destroy);
  cairo_set_font_face(cr, font_face(font.family, font.bold));
  cairo_set_font_size(cr, size_px);
  cairo_set_font_options(cr, options.get());
}

std::string resolved_font_name(FontFamily family, bool bold) { return face_of(family, bold).name; }

namespace {

// Warms Cairo's font caches with every face a figure uses.
void open_fonts() {
  try {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                          cairo_destroy);
    for (const FontFamily family : {FontFamily::Sans, FontFamily::Mono}) {
      for (const bool bold : {false, true}) {
        select_font(cr.get(), Font{.bold = bold, .family = family}, 12.0);
        cairo_text_extents_t extents;
        cairo_text_extents(cr.get(), "0", &extents);
      }
    }
  } catch (const std::exception&) {
    // Drawing a figure reports what is wrong with the fonts.
  }
}

// The one preparation thread of the process; whoever ends first joins it, so
// it has ended, not only finished its work, when a preparation goes.
struct Preparation {
  std::mutex lock;
  bool started = false;
  std::thread thread;
};

Preparation& preparation() {
  static Preparation* p = new Preparation;
  return *p;
}

}  // namespace

FontPreparation::FontPreparation() {
  Preparation& p = preparation();
  const std::lock_guard<std::mutex> hold(p.lock);
  if (p.started) return;
  p.started = true;
  // Without a thread to be had, a figure opens the fonts when it is drawn.
  std::vector<std::thread> threads = start_threads(1, open_fonts);
  if (!threads.empty()) p.thread = std::move(threads.front());
}

FontPreparation::~FontPreparation() {
  Preparation& p = preparation();
  const std::lock_guard<std::mutex> hold(p.lock);
  if (p.thread.joinable()) p.thread.join();
}

}  // namespace vx::plot

/*
 * Holds the checks that figure data passes before rendering: known marker texts, coordinate lists
 * of equal length, and a usable size and resolution. Axes::add() calls the matching check() before
 * it stores an artist, so a rejected one leaves the axes unchanged.
 */
#include "plot/figure.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/text_form.h"

namespace vx::plot {

Marker marker(std::string_view text) {
  if (text == "o") return Marker::Circle;
  if (text == "s") return Marker::Square;
  if (text == "D") return Marker::Diamond;
  if (text.empty() || text == "none" || text == "None" || text == " ") return Marker::None;
  throw ValueError("Unrecognized marker style " + vx::text::quoted(text));
}

namespace {

void same_length(size_t nx, size_t ny, const char* what) {
  if (nx != ny) {
    throw ValueError(std::string(what) + " must have the same length, not " + std::to_string(nx) +
                     " and " + std::to_string(ny));
  }
}

}  // namespace

void Axes::check(const Line& a) { same_length(a.x.size(), a.y.size(), "x and y"); }
void Axes::check(const Scatter& a) { same_length(a.x.size(), a.y.size(), "x and y"); }
void Axes::check(const Fill& a) { same_length(a.x.size(), a.y.size(), "x and y"); }
void Axes::check(const Bars& a) {
  same_length(a.x.size(), a.heights.size(), "bar positions and heights");
}

Figure::Figure(double width_in, double height_in, double dpi)
    : width_in_(width_in), height_in_(height_in), dpi_(dpi) {
  // The isfinite() calls are needed because infinity would pass the > 0 test on its own.
  if (!(std::isfinite(width_in) && width_in > 0 && std::isfinite(height_in) && height_in > 0)) {
    throw ValueError("figure size must be positive finite, not (" + vx::text::real(width_in) +
                     ", " + vx::text::real(height_in) + ")");
  }
  if (!(std::isfinite(dpi) && dpi > 0)) {
    throw ValueError("dpi must be positive finite, not " + vx::text::real(dpi));
  }
}

// The cap keeps a huge or overflowing product within int range, where the cast is defined. Below
// it the fraction is cut off: 2.5 in at 75 dpi is 187.5, so 187 pixels.
int Figure::pixel_width() const { return static_cast<int>(std::min(width_in_ * dpi_, 1e9)); }
int Figure::pixel_height() const { return static_cast<int>(std::min(height_in_ * dpi_, 1e9)); }

}  // namespace vx::plot

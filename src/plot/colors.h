#pragma once
// Colours of the figure layer: RGBA reals in 0..1, parsed from the colour
// texts the plotting code uses ("#3b5c3f", "#3b5c3f80", "#fff", CSS names
// such as "steelblue", single letters "k", "w", "tab:" names, grey levels
// "0.8", and "none").
#include <string_view>

namespace vx::plot {

struct Color {
  double r = 0.0, g = 0.0, b = 0.0, a = 1.0;
  bool operator==(const Color&) const = default;
};

// Names compare without regard to letter case (single letters excepted);
// "none" is transparent black. ValueError "Invalid colour: '<text>'" for
// anything else.
Color color(std::string_view text);

// The colour with alpha replaced by `alpha`.
inline Color with_alpha(Color c, double alpha) {
  c.a = alpha;
  return c;
}

}  // namespace vx::plot

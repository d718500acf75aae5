#pragma once
// What the interface shares and needs no Qt for: the named palette, colour
// text parsing, the 8-bit display conversion of images, the tab style sheet
// and the lookup of resource files. (Widget helpers are in ui/widgets/ui_widgets_kit.h.)
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/image.h"

namespace vx {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#rrggbb" to its three components, either letter case. Every leading "#"
// is dropped, characters after the sixth are ignored, and with only five
// left the blue component is the fifth digit alone. Fewer than five digits
// or a non-hexadecimal character among the first six: ValueError.
Rgb hex_to_rgb(std::string_view hex_color);

// One named palette colour.
class BrenlowColor {
 public:
  constexpr BrenlowColor(const char* name, const char* hex) : name_(name), hex_(hex) {}
  std::string name() const { return name_; }
  // "#" and six hexadecimal digits.
  std::string hex() const { return hex_; }
  Rgb rgb() const { return hex_to_rgb(hex_); }
  bool operator==(const BrenlowColor& o) const { return std::string_view(name_) == o.name_; }

 private:
  const char* name_;
  const char* hex_;
};

// The interface palette: greens, greys, warning colours, blues.
struct BrenlowColors {
  static constexpr BrenlowColor DARK_GREEN{"DARK_GREEN", "#3b5c3f"};
  static constexpr BrenlowColor MID_GREEN{"MID_GREEN", "#84ad8c"};
  static constexpr BrenlowColor LIGHT_GREEN{"LIGHT_GREEN", "#c4d7b2"};
  static constexpr BrenlowColor DARK_GRAY{"DARK_GRAY", "#272829"};
  static constexpr BrenlowColor CHARCOAL{"CHARCOAL", "#3e3e42"};
  static constexpr BrenlowColor MID_GRAY{"MID_GRAY", "#555555"};
  static constexpr BrenlowColor GRAY{"GRAY", "#7f8c8d"};
  static constexpr BrenlowColor LIGHT_GRAY{"LIGHT_GRAY", "#bdc3c7"};
  static constexpr BrenlowColor SILVER{"SILVER", "#cccccc"};
  static constexpr BrenlowColor AMBER{"AMBER", "#ffbf00"};
  static constexpr BrenlowColor RED{"RED", "#ff4c4c"};
  static constexpr BrenlowColor DEEP_RED{"DEEP_RED", "#c0392b"};
  static constexpr BrenlowColor BLUE_BACKGROUND{"BLUE_BACKGROUND", "#8BB2D8"};
  static constexpr BrenlowColor BLUE_FOREGROUND{"BLUE_FOREGROUND", "#6A95C0"};

  // Every member in declaration order.
  static constexpr std::array<BrenlowColor, 14> members{
      DARK_GREEN, MID_GREEN, LIGHT_GREEN, DARK_GRAY, CHARCOAL, MID_GRAY,        GRAY,
      LIGHT_GRAY, SILVER,    AMBER,       RED,       DEEP_RED, BLUE_BACKGROUND, BLUE_FOREGROUND};
};

// The WCAG contrast ratio of two colours (1 to 21).
double contrast_ratio(const Rgb& a, const Rgb& b);

// The text colour nearest to `text` that reads on every one of
// `backgrounds` with at least `ratio`: the same hue and saturation, the
// lightness moved up or down by the least that reaches it ("#rrggbb"). A
// text that already reads is returned unchanged; with none in reach, the
// best of black and white.
std::string readable_text(const BrenlowColor& text, std::initializer_list<BrenlowColor> backgrounds,
                          double ratio = 4.5);
std::string readable_text(std::string_view text_hex,
                          std::initializer_list<BrenlowColor> backgrounds, double ratio = 4.5);

// The white of the light buttons' and tabs' texts.
inline constexpr BrenlowColor kWhite{"WHITE", "#ffffff"};

// The ratios text must reach: body text, and the text of disabled controls.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kDisabledTextContrast = 3.0;

// Any image to an 8-bit display image of the same shape (all channels
// scaled together). uint8 comes back as the same image; bool becomes 0/255.
// Floating images in 0..1.001 map x -> x * 255; other floating images are
// scaled over their finite range, or with `stretch` between the 2nd and 98th
// percentiles of their finite values; non-finite pixels become 0. Integer
// images are scaled over their type's full range, or with `stretch` between
// the percentiles (else their minimum and maximum). Without `stretch`, a
// deferred image whose pixels are not held is read block by block of rows
// and never made whole.
Image normalize_image_to_uint8(const Image& data, bool stretch = false);

struct TabStyleOptions {
  int font_size = 12;
  std::string padding = "6px 14px";
  std::string theme = "dark";  // "green" for the pipeline tabs; anything else is dark
  int radius = 4;
};

// The style sheet of the program's tab widgets. The selected tab's bottom
// padding is the first word of `padding` read as pixels, plus 1. A padding
// without a word or whose first word is not a whole number: ValueError.
std::string tab_stylesheet(const TabStyleOptions& options = {});

// The folder the program's "resources/..." paths are resolved in, if the
// running build has one: $VERDEXA_RESOURCE_DIR when set (a missing folder
// there means none), else the executable's folder when it holds "resources",
// else the root of the source tree the executable was built in when that
// holds "resources".
std::optional<std::string> resource_folder();

// `path` joined under resource_folder(), or unchanged when there is none.
std::string get_resource_path(std::string_view path);

}  // namespace vx

/*
 * Turns colour text, images, tab options and resource names into forms an interface can show.
 * Colours are parsed to integer channels, and readable_text() moves a colour's lightness in HLS
 * space, checking candidates with contrast_ratio(); tab_stylesheet() uses it to fit text to its
 * gradients. normalize_image_to_uint8() picks a mapping by element type and, for images whose
 * pixels are not held, runs the same mappings over blocks of rows. The functions share no mutable
 * state and need no order of calls.
 */
#include "core/ui_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the value from the left, four bits a digit: "3b" gives 3, then 3 * 16 + 11 = 59. `whole`
// serves only the message, so a failure quotes the caller's full text.
int hex_number(std::string_view digits, std::string_view whole) {
  int v = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) throw ValueError("Invalid hex colour: " + text::quoted(std::string(whole)));
    v = v * 16 + d;
  }
  return v;
}

// Truncates a value already clipped to 0..255; anything non-finite is 0.
inline uint8_t to_u8(double v) {
  // clamp would let NaN through, and casting NaN to an integer is undefined. Infinity also ends
  // here and becomes 0, not 255.
  if (!std::isfinite(v)) return 0;
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

template <class T, class F>
Image map_to_u8(const Image& data, F&& f) {
  Image out = Image::zeros(data.rows(), data.cols(), DType::UInt8, data.channels());
  const int n = data.cols() * data.channels();
  for (int r = 0; r < data.rows(); ++r) {
    const T* s = data.row<T>(r);
    uint8_t* d = out.mutable_row<uint8_t>(r);
    for (int i = 0; i < n; ++i) d[i] = f(s[i]);
  }
  return out;
}

// Elements as double (non-finite ones left out when `finite_only`).
template <class T>
std::vector<double> element_values(const Image& data, bool finite_only) {
  std::vector<double> out;
  out.reserve(data.total() * static_cast<size_t>(data.channels()));
  const int n = data.cols() * data.channels();
  for (int r = 0; r < data.rows(); ++r) {
    const T* s = data.row<T>(r);
    for (int i = 0; i < n; ++i) {
      const double v = static_cast<double>(s[i]);
      if (!finite_only || std::isfinite(v)) out.push_back(v);
    }
  }
  return out;
}

// Linear percentile at rank (n - 1) * q / 100, as arr::percentile gives it,
// found by selection instead of a full sort (the order of `v` changes).
double select_percentile(std::vector<double>& v, double q) {
  // For 0, 10, 20, 30, 40 and q = 98 the rank is 0.98 * 4 = 3.92, so the result is 30 + 0.92 * 10
  // = 39.2. An empty `v` has no element to select, so callers must rule it out.
  const double rank = (q / 100.0) * (static_cast<double>(v.size()) - 1.0);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(lo);
  // Afterwards `at` holds what a full sort would put there and nothing behind it is smaller, so
  // the next sorted value is the minimum of the tail.
  std::nth_element(v.begin(), at, v.end());
  const double a = *at;
  const double b = lo + 1 < v.size() ? *std::min_element(at + 1, v.end()) : a;
  const double frac = rank - static_cast<double>(lo);
  const double d = b - a;
  return frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
}

struct Percentiles {
  double p2, p98;
};

// The 2nd and 98th percentiles of the finite elements (`v` not empty).
Percentiles percentiles_of(std::vector<double> v) {
  // The first selection reorders `v`, which does not disturb the second: it depends on the values,
  // not on their order.
  const double p2 = select_percentile(v, 2.0);
  return {p2, select_percentile(v, 98.0)};
}

// `map` of an image whose pixels are not held, applied block by block of
// rows: the image is never made whole.
Image map_by_rows(const Image& data, const std::function<Image(const Image&)>& map) {
  Image out = Image::zeros(data.rows(), data.cols(), DType::UInt8, std::max(1, data.channels()));
  const int block = Image::block_rows(
      data.cols(), CV_MAKETYPE(dtype_cv_depth(data.dtype()), std::max(1, data.channels())));
  // The last block may be shorter: 10 rows in blocks of 4 give 0..4, 4..8 and 8..10. `map` sees
  // one block, so whole-image figures must be captured beforehand.
  for (int r0 = 0; r0 < data.rows(); r0 += block) {
    const cv::Range rows(r0, std::min(data.rows(), r0 + block));
    // copyTo fills a view of these rows, so `map` must return UInt8 with the block's size and
    // channel count.
    map(data.row_block(rows)).mat().copyTo(out.mutable_mat().rowRange(rows));
  }
  return out;
}

// Floating images: the arithmetic stays in the image's own element type.
// The extremes are those of the whole image, also when `data` is one block
// of it (`whole`).
template <class T>
Image normalize_float(const Image& data, bool stretch,
                      std::optional<std::pair<double, double>> whole = std::nullopt) {
  const auto zeros = [&] {
    return Image::zeros(data.rows(), data.cols(), DType::UInt8, data.channels());
  };
  // Blocks need the extremes of the whole image; scaled to their own, they would differ in
  // brightness at their borders.
  const auto extremes = whole ? whole : arr::minmax_finite(data);
  if (!extremes) return zeros();
  const auto [mn, mx] = *extremes;
  // Tested before `stretch`, so an image in this range keeps its brightness either way. 0.5 gives
  // 127.5, stored as 127; values from 1 to 1.001 give 255.
  if (mn >= 0 && mx <= 1.001) {
    return map_to_u8<T>(data, [](T x) -> uint8_t {
      if (!std::isfinite(x)) return 0;
      return to_u8(static_cast<double>(std::clamp(x, T(0), T(1)) * T(255)));
    });
  }
  double lo = mn, hi = mx;
  if (stretch) {
    // Extremes were found, so at least one finite element exists and the vector is not empty. The
    // percentiles see `data` alone, so `stretch` does not go with a block.
    const Percentiles p = percentiles_of(element_values<T>(data, true));
    if (p.p2 < p.p98) {
      lo = p.p2;
      hi = p.p98;
    }
  }
  if (!(lo < hi)) return zeros();
  const T bottom = static_cast<T>(lo), width = static_cast<T>(hi) - bottom;
  // With lo = 10 and hi = 30, a value of 20 gives 0.5 * 255 = 127.5, stored as 127. Values beyond
  // the percentiles leave 0..255 and are clipped by to_u8().
  return map_to_u8<T>(data, [=](T x) -> uint8_t {
    if (!std::isfinite(x)) return 0;
    return to_u8(static_cast<double>((x - bottom) / width * T(255)));
  });
}

template <class T>
Image normalize_integer(const Image& data, bool stretch) {
  // Without stretch the type's full range; with it the percentiles, or the
  // extremes when the percentiles coincide. Values outside are clipped.
  double lo, hi;
  if (stretch) {
    const Percentiles p = percentiles_of(element_values<T>(data, false));
    if (p.p2 < p.p98) {
      lo = p.p2;
      hi = p.p98;
    } else {
      const auto extremes = *arr::minmax_finite(data);
      lo = extremes.first;
      hi = extremes.second;
    }
  } else {
    // The type's range does not depend on the picture, so blocks can be scaled separately. A
    // uint16 value of 4095 gives 4095 / 65535 * 255 = 15.9, stored as 15.
    lo = static_cast<double>(std::numeric_limits<T>::min());
    hi = static_cast<double>(std::numeric_limits<T>::max());
  }
  if (!(lo < hi)) return Image::zeros(data.rows(), data.cols(), DType::UInt8, data.channels());
  // Taken in double because max - min of a signed type does not fit that type.
  const double width = hi - lo;
  return map_to_u8<T>(
      data, [=](T x) -> uint8_t { return to_u8((static_cast<double>(x) - lo) / width * 255.0); });
}

}  // namespace

namespace {

// Channels are brought from sRGB to linear light before they are weighted. The weights sum to 1,
// so white gives 1 and black 0.
double relative_luminance(const Rgb& c) {
  const auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// All three lie in 0..1; the hue is a fraction of a turn, with red at 0, green at 1/3 and blue at
// 2/3.
struct Hls {
  double h = 0;
  double l = 0;
  double s = 0;
};

Hls to_hls(const Rgb& c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
  Hls out;
  out.l = (hi + lo) / 2;
  // Greys keep hue and saturation 0; going on would divide by d = 0.
  if (hi == lo) return out;
  const double d = hi - lo;
  out.s = out.l <= 0.5 ? d / (hi + lo) : d / (2.0 - hi - lo);
  const double rc = (hi - r) / d, gc = (hi - g) / d, bc = (hi - b) / d;
  // The largest channel sets the base 0, 2 or 4, the other two the offset. Pure green has rc = bc
  // = 1, so h = 2 + 1 - 1 = 2, a third of a turn after the division by 6. Reds with more blue than
  // green come out negative and are wrapped below.
  double h = r == hi ? bc - gc : g == hi ? 2.0 + rc - bc : 4.0 + gc - rc;
  h = std::fmod(h / 6.0, 1.0);
  out.h = h < 0 ? h + 1.0 : h;
  return out;
}

Rgb from_hls(const Hls& c) {
  const auto byte = [](double v) {
    return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  };
  if (c.s == 0) return {byte(c.l), byte(c.l), byte(c.l)};
  const double m2 = c.l <= 0.5 ? c.l * (1.0 + c.s) : c.l + c.s - c.l * c.s;
  const double m1 = 2.0 * c.l - m2;
  // A channel rises from m1 over the first sixth of the turn, holds m2 up to the half, falls until
  // two thirds and then stays at m1. Red reads this curve a third of a turn ahead of the hue, blue
  // a third behind.
  const auto value = [&](double hue) {
    hue = std::fmod(hue, 1.0);
    if (hue < 0) hue += 1.0;
    if (hue < 1.0 / 6) return m1 + (m2 - m1) * hue * 6.0;
    if (hue < 0.5) return m2;
    if (hue < 2.0 / 3) return m1 + (m2 - m1) * (2.0 / 3 - hue) * 6.0;
    return m1;
  };
  return {byte(value(c.h + 1.0 / 3)), byte(value(c.h)), byte(value(c.h - 1.0 / 3))};
}

std::string to_hex(const Rgb& c) {
  static const char* digits = "0123456789abcdef";
  std::string out = "#";
  for (const int v : {c.r, c.g, c.b}) {
    out += digits[(v >> 4) & 15];
    out += digits[v & 15];
  }
  return out;
}

}  // namespace

// The larger luminance goes on top, so the order of the arguments does not matter. Black and white
// give 1.05 / 0.05 = 21.
double contrast_ratio(const Rgb& a, const Rgb& b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string readable_text(std::string_view text_hex,
                          std::initializer_list<BrenlowColor> backgrounds, double ratio) {
  const Rgb text = hex_to_rgb(text_hex);
  // The least ratio `c` reaches on the backgrounds.
  const auto worst = [&](const Rgb& c) {
    // Starting at infinity means that with no backgrounds the text is accepted at once.
    double least = std::numeric_limits<double>::infinity();
    for (const BrenlowColor& b : backgrounds) least = std::min(least, contrast_ratio(c, b.rgb()));
    return least;
  };
  const Hls hls = to_hls(text);
  // Lightness in steps of a thousandth, the nearer side first.
  for (int step = 0; step <= 1000; ++step) {
    for (const int sign : {1, -1}) {
      Hls moved = hls;
      // From 0.5 the order is 0.501, 0.499, 0.502 and so on, so the lighter colour wins at equal
      // distance. When one side leaves 0..1 the other goes on: white can only move down.
      moved.l = hls.l + sign * step / 1000.0;
      if (moved.l < 0 || moved.l > 1) continue;
      // Step 0 tests the parsed text itself, so rounding on the way through HLS cannot alter a
      // colour that already reads.
      const Rgb c = step == 0 ? text : from_hls(moved);
      if (worst(c) >= ratio) return to_hex(c);
    }
  }
  // Black and white backgrounds with a ratio of 5 end here: text would need a luminance of at
  // least 0.2 for one and at most 0.16 for the other. Both candidates then score 1, and the tie
  // goes to black.
  const Rgb black{0, 0, 0}, white{255, 255, 255};
  return to_hex(worst(black) >= worst(white) ? black : white);
}

std::string readable_text(const BrenlowColor& text, std::initializer_list<BrenlowColor> backgrounds,
                          double ratio) {
  return readable_text(text.hex(), backgrounds, ratio);
}

Rgb hex_to_rgb(std::string_view hex_color) {
  std::string_view s = hex_color;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Without this check four digits would give a blue of 0, and fewer would make substr() throw
  // std::out_of_range instead of ValueError.
  if (s.size() < 5) throw ValueError("Invalid hex colour: " + text::quoted(std::string(hex_color)));
  return Rgb{hex_number(s.substr(0, 2), hex_color), hex_number(s.substr(2, 2), hex_color),
             hex_number(s.substr(4, 2), hex_color)};
}

Image normalize_image_to_uint8(const Image& data, bool stretch) {
  // An image whose pixels are not held is read block by block of rows
  // (never made whole), unless the percentiles of all its values are asked.
  if (!data.holds_pixels() && !stretch) {
    switch (data.dtype()) {
      case DType::UInt8: return data.read_once();
      case DType::Float32:
      case DType::Float64: {
        // Two passes over the rows: the range first, then the mapping, since a block cannot know
        // the values of the others.
        const auto extremes = arr::minmax_finite_by_blocks(data);
        if (!extremes) return Image::zeros(data.rows(), data.cols(), DType::UInt8, data.channels());
        return map_by_rows(data, [&](const Image& block) {
          return block.dtype() == DType::Float32 ? normalize_float<float>(block, false, extremes)
                                                 : normalize_float<double>(block, false, extremes);
        });
      }
      // The other types use no whole-image figure without `stretch`, so each block can go through
      // this function alone.
      default:
        return map_by_rows(data,
                           [](const Image& block) { return normalize_image_to_uint8(block); });
    }
  }
  if (data.dtype() == DType::UInt8) return data;
  // Has to come before the switch, as the percentile code needs at least one element.
  if (data.empty()) return Image(cv::Mat(), DType::UInt8);
  switch (data.dtype()) {
    case DType::Bool:
      return map_to_u8<uint8_t>(data, [](uint8_t x) -> uint8_t { return x ? 255 : 0; });
    case DType::Float32: return normalize_float<float>(data, stretch);
    case DType::Float64: return normalize_float<double>(data, stretch);
    case DType::Int8: return normalize_integer<int8_t>(data, stretch);
    case DType::UInt16: return normalize_integer<uint16_t>(data, stretch);
    case DType::Int16: return normalize_integer<int16_t>(data, stretch);
    case DType::Int32: return normalize_integer<int32_t>(data, stretch);
    case DType::Int64: return normalize_integer<int64_t>(data, stretch);
    case DType::UInt8: break;
  }
  return data;
}

std::string tab_stylesheet(const TabStyleOptions& o) {
  // First whitespace-separated word of the padding, every "px" removed.
  const std::string& pad = o.padding;
  const char* ws = " \t\n\r\v\f";
  const size_t start = pad.find_first_not_of(ws);
  if (start == std::string::npos)
    throw ValueError("Invalid tab padding: " + text::quoted(o.padding));
  const size_t end = std::min(pad.find_first_of(ws, start), pad.size());
  const std::string word = pad.substr(start, end - start);
  std::string number;
  // "6px" leaves "6", and "1px2" would read as 12. compare() shortens its range at the end of the
  // word, so the last character can be tested too.
  for (size_t i = 0; i < word.size();) {
    if (word.compare(i, 2, "px") == 0) {
      i += 2;
    } else {
      number += word[i++];
    }
  }
  int64_t step = 0;
  // The upper bound keeps the + 1 from overflowing. The default "6px 14px" gives 7.
  if (!text::parse_int(number, step) || step >= std::numeric_limits<int64_t>::max())
    throw ValueError("Invalid tab padding: " + text::quoted(o.padding));
  step += 1;

  const bool green = o.theme == "green";
  using C = BrenlowColors;
  const std::string pane_border = green ? C::MID_GREEN.hex() : C::MID_GRAY.hex();
  const std::string pane_background = C::DARK_GRAY.hex();
  const std::string tab_background =
      green ? "qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #d8eacc,stop:1 " + C::LIGHT_GREEN.hex() +
                  ")"
            : "qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #4a4a4e,stop:1 #303033)";
  const std::string tab_text = green ? C::DARK_GREEN.hex() : C::SILVER.hex();
  const std::string tab_border = green ? C::MID_GREEN.hex() : C::MID_GRAY.hex();
  // The stops of the selected and hover gradients appear again in the readable_text() calls, which
  // fit the text to both ends. Change a stop in both places, or the text is matched to a colour no
  // longer shown.
  const std::string selected_background =
      green
          ? "qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #a8c99a,stop:1 " + C::MID_GREEN.hex() + ")"
          : "qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #5e5e62,stop:1 " + C::CHARCOAL.hex() + ")";
  // The selected green tab runs from a light green down to MID_GREEN.
  const std::string selected_text =
      green ? readable_text(kWhite, {BrenlowColor("", "#a8c99a"), C::MID_GREEN})
            : readable_text(C::LIGHT_GREEN, {BrenlowColor("", "#5e5e62"), C::CHARCOAL});
  const std::string selected_bottom = C::DARK_GREEN.hex();
  const std::string hover_background =
      green ? "qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #c0d9ac,stop:1 #9dbf8e)"
            : "qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #525256,stop:1 #36363a)";
  const std::string hover_text =
      green
          ? readable_text(C::DARK_GREEN, {BrenlowColor("", "#c0d9ac"), BrenlowColor("", "#9dbf8e")})
          : readable_text(C::MID_GREEN, {BrenlowColor("", "#525256"), BrenlowColor("", "#36363a")});

  const std::string font = std::to_string(o.font_size);
  const std::string radius = std::to_string(o.radius);
  const std::string sel = std::string(8, ' ');
  const std::string prop = std::string(12, ' ');
  std::string out = "\n";
  auto line = [&](const std::string& indent, const std::string& text) {
    out += indent;
    out += text;
    out += '\n';
  };
  line(sel, "QTabWidget::pane {");
  line(prop, "border: 1px solid " + pane_border + ";");
  line(prop, "background-color: " + pane_background + ";");
  line(sel, "}");
  line(sel, "QTabBar::tab {");
  line(prop, "font-size: " + font + "px; font-weight: bold;");
  line(prop, "padding: " + o.padding + ";");
  line(prop, "background: " + tab_background + ";");
  line(prop, "color: " + tab_text + ";");
  line(prop, "border: 1px solid " + tab_border + ";");
  line(prop, "border-bottom: none;");
  line(prop, "border-top-left-radius: " + radius + "px;");
  line(prop, "border-top-right-radius: " + radius + "px;");
  line(prop, "margin-right: 2px;");
  line(sel, "}");
  line(sel, "QTabBar::tab:selected {");
  line(prop, "background: " + selected_background + ";");
  line(prop, "color: " + selected_text + ";");
  line(prop, "border-bottom: 2px solid " + selected_bottom + ";");
  line(prop, "margin-bottom: -1px;");
  line(prop, "padding-bottom: " + std::to_string(step) + "px;");
  line(sel, "}");
  // Without :!selected the hover colours would also apply to the selected tab under the pointer.
  line(sel, "QTabBar::tab:hover:!selected {");
  line(prop, "background: " + hover_background + ";");
  line(prop, "color: " + hover_text + ";");
  line(sel, "}");
  out += "    ";
  return out;
}

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as no folder instead of
  // throwing.
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> resource_folder() {
  // An empty variable counts as unset. A set one ends the search either way, and its folder is not
  // checked for "resources".
  if (const char* env = std::getenv("VERDEXA_RESOURCE_DIR"); env && *env) {
    if (is_folder(env)) return std::string(env);
    return std::nullopt;
  }
  const fs::path exe_dir = executable_folder();
  if (is_folder(exe_dir / "resources")) return path_text(exe_dir);
  if (const auto root = source_tree_root(); root && is_folder(*root / "resources")) {
    return path_text(*root);
  }
  return std::nullopt;
}

std::string get_resource_path(std::string_view path) {
  const std::optional<std::string> base = resource_folder();
  if (!base) return std::string(path);
  // With the base "/opt/app", "resources/a.png" gives "/opt/app/resources/a.png". An absolute
  // `path` replaces the base, as operator/ defines. Nothing checks that the file exists.
  return path_text(fs::path(*base) / fs::path(path));
}

}  // namespace vx

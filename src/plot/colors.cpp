/*
 * Parses a colour text into RGBA reals by trying each form in turn: hex digits after '#', "none",
 * a name from the generated table, then a grey level. The first form that fits decides, and a text
 * that fits none ends in a ValueError.
 */
#include "plot/colors.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/text_form.h"
#include "plot/colormap_data.h"

namespace vx::plot {
namespace {

[[noreturn]] void invalid(std::string_view text) {
  throw ValueError("Invalid colour: " + vx::text::quoted(text));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Color parse_hex(std::string_view text) {
  std::string_view digits = text.substr(1);
  const bool short_form = digits.size() == 3 || digits.size() == 4;
  if (!short_form && digits.size() != 6 && digits.size() != 8) invalid(text);
  // Alpha starts at 1 and is overwritten only when the text has a fourth channel.
  double ch[4] = {0, 0, 0, 1};
  const size_t per = short_form ? 1 : 2;
  for (size_t i = 0; i < digits.size() / per; ++i) {
    int v = 0;
    for (size_t k = 0; k < per; ++k) {
      const int d = hex_digit(digits[i * per + k]);
      if (d < 0) invalid(text);
      v = v * 16 + d;
    }
    // One digit stands for two equal ones: f is 15, and 15 * 17 = 255, the same as ff.
    if (short_form) v *= 17;
    ch[i] = v / 255.0;
  }
  return {ch[0], ch[1], ch[2], ch[3]};
}

// Binary search: the table must be sorted by name in byte order, and the letter case must match.
const data::NamedColorRecord* find_named(std::string_view name) {
  const auto* begin = data::kNamedColors;
  const auto* end = data::kNamedColors + data::kNamedColorCount;
  const auto* it = std::lower_bound(begin, end, name, [](const auto& rec, std::string_view n) {
    return std::string_view(rec.name) < n;
  });
  return it != end && name == it->name ? it : nullptr;
}

}  // namespace

Color color(std::string_view text) {
  if (text.empty()) invalid(text);
  if (text[0] == '#') return parse_hex(text);
  const std::string lower = vx::text::lower(text);
  if (lower == "none") return {0, 0, 0, 0};
  // Single letters are case-sensitive ("k" is black, "K" is not a colour).
  const auto* rec = find_named(text.size() == 1 ? std::string(text) : lower);
  if (rec) return {rec->r, rec->g, rec->b, 1.0};
  // A grey level "0" .. "1".
  double level = 0;
  if (vx::text::parse_real(text, level)) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(level >= 0.0 && level <= 1.0)) invalid(text);
    return {level, level, level, 1.0};
  }
  invalid(text);
}

}  // namespace vx::plot

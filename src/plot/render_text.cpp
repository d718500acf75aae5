// Text blocks: valid UTF-8, measured line by line, with an optional
// superscript; their anchoring and drawing.
#include <cstdint>
#include <numbers>
#include <string>

#include "plot/fonts.h"
#include "plot/render_stages.h"

namespace vx::plot::render_detail {

namespace {

// Extents of one line in pixels. Width is the pen advance, not the inked width; ascent and descent
// are both measured away from the baseline.
struct Ink {
  double width, ascent, descent;
};

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD (Cairo refuses malformed text).
std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a byte that
    // can't start a sequence.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc >> 6) == 0x2;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 80, for example, decode to 0, below the two-byte minimum of 0x80, and are
    // refused as overlong.
    ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\ufffd";
      // Moves on by one byte, whatever length the lead byte promised, so valid text right after a
      // broken sequence survives: E2 41 becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

Ink measure_line(cairo_t* cr, const std::string& s) {
  if (s.empty()) return {0, 0, 0};
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  // y_bearing is negative for ink above the baseline: a height of 10 with a bearing of -8 gives
  // ascent 8 and descent 2.
  return {e.x_advance, -e.y_bearing, e.height + e.y_bearing};
}

}  // namespace

TextBlock measure_text(cairo_t* cr, const std::string& text, const Font& font, double scale,
                       const std::string& sup) {
  TextBlock b;
  b.font = font;
  const double size_px = font.size * scale;
  // The block goes back with size_px 0 and no lines, which draw_block takes as nothing to draw. A
  // NaN size ends here too.
  if (!(size_px > 0 && size_px < 1e5)) return b;  // nothing to draw
  b.size_px = size_px;
  select_font(cr, font, b.size_px);
  // Reference for the least ascent and descent of a line, so that "ace" takes as much height as
  // "lp" and empty lines keep their space.
  const Ink lp = measure_line(cr, "lp");
  const std::string clean = valid_utf8(text);
  size_t start = 0;
  while (true) {
    const size_t nl = clean.find('\n', start);
    b.lines.push_back(
        clean.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const double min_dy = lp.ascent * 1.2;
  double y = 0, prev_descent = 0;
  for (size_t i = 0; i < b.lines.size(); ++i) {
    Ink ink = measure_line(cr, b.lines[i]);
    const double ascent = std::max(ink.ascent, lp.ascent);
    const double descent = std::max(ink.descent, lp.descent);
    if (i == 0) {
      y = ascent;
      b.first_ascent = ascent;
    } else {
      // With ascent 10 and descent 3 on both of two lines, the baselines are 10 and 10 + 3 + 12 =
      // 25, and the height is 28.
      y += prev_descent + std::max(min_dy, ascent * 1.2);
    }
    b.baselines.push_back(y);
    b.widths.push_back(ink.width);
    prev_descent = descent;
  }
  b.height = y + prev_descent;
  for (double w : b.widths) b.width = std::max(b.width, w);
  if (!sup.empty() && b.lines.size() == 1) {
    b.sup = valid_utf8(sup);
    // Saved before widths[0] grows, because draw_block starts the superscript at this x.
    b.base_width = b.widths[0];
    b.sup_size_px = b.size_px * 0.7;
    b.sup_raise = b.size_px * 0.45;
    select_font(cr, font, b.sup_size_px);
    const Ink si = measure_line(cr, b.sup);
    b.widths[0] += si.width;
    b.width = b.widths[0];
    // Room for a superscript that rises above the line: raise 4.5 plus ascent 6 over a first
    // ascent of 8 adds 2.5. The baseline moves down by the same amount, keeping baselines[0] equal
    // to first_ascent, which block_origin relies on.
    const double extra = std::max(0.0, b.sup_raise + si.ascent - b.first_ascent);
    b.first_ascent += extra;
    b.baselines[0] += extra;
    b.height += extra;
  }
  return b;
}

// Top-left corner of a block anchored at (x, y).
Pt block_origin(const TextBlock& b, double x, double y, HAlign ha, VAlign va) {
  double left = x, top = y;
  switch (ha) {
    case HAlign::Left: break;
    case HAlign::Center: left = x - b.width / 2; break;
    case HAlign::Right: left = x - b.width; break;
  }
  switch (va) {
    case VAlign::Top: break;
    case VAlign::Center: top = y - b.height / 2; break;
    case VAlign::CenterBaseline: top = y - b.first_ascent / 2; break;
    case VAlign::Baseline: top = y - b.first_ascent; break;
    case VAlign::Bottom: top = y - b.height; break;
  }
  return {left, top};
}

void draw_block(cairo_t* cr, const TextBlock& b, Pt origin, HAlign ha, const Color& c) {
  if (c.a <= 0 || b.size_px <= 0) return;
  set_source(cr, c);
  select_font(cr, b.font, b.size_px);
  for (size_t i = 0; i < b.lines.size(); ++i) {
    if (b.lines[i].empty()) continue;
    double x = origin.x;
    // The origin is already the block's left edge, so ha just places shorter lines within the
    // width: a 60 wide line in a block of 100 moves 20 when centred.
    if (ha == HAlign::Center) x += (b.width - b.widths[i]) / 2;
    if (ha == HAlign::Right) x += b.width - b.widths[i];
    cairo_move_to(cr, x, origin.y + b.baselines[i]);
    cairo_show_text(cr, b.lines[i].c_str());
  }
  if (!b.sup.empty()) {
    select_font(cr, b.font, b.sup_size_px);
    cairo_move_to(cr, origin.x + b.base_width, origin.y + b.baselines[0] - b.sup_raise);
    cairo_show_text(cr, b.sup.c_str());
  }
}

void PlacedText::draw(cairo_t* cr) const {
  if (!vertical) {
    draw_block(cr, block, origin, ha, color);
    return;
  }
  cairo_save(cr);
  cairo_translate(cr, origin.x, origin.y);
  // With y growing downward, a negative angle turns anticlockwise. Text then runs upward from the
  // origin and the block's height extends to the right, as box() assumes.
  cairo_rotate(cr, -std::numbers::pi / 2);
  draw_block(cr, block, {0, 0}, ha, color);
  cairo_restore(cr);
}

}  // namespace vx::plot::render_detail

/*
 * Turns one text message into a ProgressMessage by testing its prefix, and formats percentages for
 * display. Numeric commands are cut at their colons and the pieces read strictly. A piece that
 * fails drops the message through the later tests to the final return, which keeps the whole text,
 * prefix included. The helpers work on views into the caller's message; only the text put in the
 * result is copied.
 */
#include "ui/shell/progress_protocol.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "core/text_form.h"

namespace vx {

namespace {

constexpr std::string_view kFileInfo = "SET_FILE_INFO:";
constexpr std::string_view kRange = "SET_RANGE:";
constexpr std::string_view kTotal = "SET_TOTAL_STEPS:";
constexpr std::string_view kStatusOnly = "STATUS_ONLY:";

// substr clamps to the length of s, so a message shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Empty pieces are kept and the prefix word is piece 0: "SET_RANGE:10:50" gives "SET_RANGE", "10",
// "50". The views are valid only as long as s's characters.
std::vector<std::string_view> split_colons(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(':', from);
    out.push_back(
        s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A plain decimal real ("12.5", "-3", "1e2"), blanks around it allowed; not
// "nan", "inf" or hexadecimal.
std::optional<double> read_real(std::string_view s) {
  s = trim(s);
  // from_chars takes a minus sign but no plus, so a leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters: "0x10" stops at the x. from_chars does accept "nan"
  // and "inf", hence isfinite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A decimal whole number with an optional sign, blanks around it allowed.
std::optional<int64_t> read_whole(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond int64_t sets ec; "12.5" stops at the point and is refused too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ProgressMessage parse_progress_message(std::string_view message) {
  using Kind = ProgressMessage::Kind;
  if (starts_with(message, kFileInfo)) {
    return {.kind = Kind::FileInfo, .text = std::string(message.substr(kFileInfo.size()))};
  }
  if (starts_with(message, kRange)) {
    const auto parts = split_colons(message);
    // Pieces after the third are ignored.
    if (parts.size() >= 3) {
      const auto a = read_real(parts[1]);
      const auto b = read_real(parts[2]);
      if (a && b) return {.kind = Kind::Range, .text = {}, .range_start = *a, .range_end = *b};
    }
  }
  if (starts_with(message, kTotal)) {
    const auto parts = split_colons(message);
    if (parts.size() >= 2) {
      if (const auto n = read_whole(parts[1]))
        return {.kind = Kind::TotalSteps,
                .text = {},
                .range_start = 0,
                .range_end = 0,
                .total_steps = *n};
    }
  }
  if (starts_with(message, kStatusOnly)) {
    return {.kind = Kind::StatusOnly, .text = std::string(message.substr(kStatusOnly.size()))};
  }
  return {.kind = Kind::Step, .text = std::string(message)};
}

std::string percent_text(double percent) { return text::fixed(percent, 1) + "%"; }

}  // namespace vx

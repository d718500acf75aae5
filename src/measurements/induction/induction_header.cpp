/*
 * Reads header values as optional numbers, so a missing key and a value that does not convert both
 * come back as none, and formats frame times as text.
 */
#include "measurements/induction/induction_header.h"

#include <cmath>

#include "capture/header_parser.h"
#include "core/text_form.h"

namespace vx {

std::optional<int64_t> header_whole(const Header& header, const std::string& key) {
  if (!header.has_key(key)) return std::nullopt;
  return text::whole_number(header.get_value(key));
}

std::optional<double> header_real(const Header& header, const std::string& key, bool text_allowed) {
  if (!header.has_key(key)) return std::nullopt;
  const Value v = header.get_value(key);
  // A numeric value is taken whether or not text is allowed; the flag matters only for the branch
  // below.
  if (v.is_number()) return v.as_real();
  if (text_allowed && v.is_text()) {
    double x = 0.0;
    if (text::parse_real(v.as_text(), x)) return x;
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, size_t>> header_whole_first(const Header& header,
                                                             const std::vector<std::string>& keys) {
  // The order of the keys is their priority. A key that is present but does not convert is passed
  // over: with "abc" under the first key and 5 under the second, the result is {5, 1}.
  for (size_t i = 0; i < keys.size(); ++i)
    if (auto v = header_whole(header, keys[i])) return std::make_pair(*v, i);
  return std::nullopt;
}

std::string frame_time_map_text(const std::vector<std::pair<int64_t, double>>& entries) {
  std::vector<std::string> items;
  for (const auto& [frame, time] : entries) {
    items.push_back(std::to_string(frame) + ": " + text::real(time));
  }
  return "{" + text::join(items, ", ") + "}";
}

}  // namespace vx

#include "measurements/kinetic/kinetic_header.h"

#include <cmath>

#include "capture/header_parser.h"
#include "core/text_form.h"

namespace vx {

Value header_value(const Header* header, const std::string& key) {
  return header ? header->get_value(key) : Value();
}

Value header_value_else(const Header* header, const std::string& key, const std::string& fallback) {
  Value v = header_value(header, key);
  if (truth(v)) return v;
  return header_value(header, fallback);
}

std::optional<int64_t> whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_real()) {
    const double x = v.as_real();
    if (!std::isfinite(x) || std::fabs(x) >= 9.2233720368547758e18) return std::nullopt;
    return text::trunc_int(x);
  }
  if (v.is_text()) {
    int64_t n = 0;
    if (text::parse_int(v.as_text(), n)) return n;
  }
  return std::nullopt;
}

}  // namespace vx

/*
 * Looks up header settings: header_value() turns a null header into none, and header_value_else()
 * builds on it to try a second key.
 */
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

}  // namespace vx

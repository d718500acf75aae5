#pragma once
// Header values as the kinetic measurements read them: a key's value as the
// header holds it (none without the key or without a header), the "A, else
// B" rule of the acquisition settings, and the tolerant whole-number reading
// of the protocol counts.
#include <cstdint>
#include <optional>
#include <string>

#include "core/value.h"

namespace vx {

class Header;

// The value of `key`; none when the header lacks it or there is no header.
Value header_value(const Header* header, const std::string& key);
// The value of `key` when it is present and neither zero nor empty text,
// else the value of `fallback` (none when that is missing too).
Value header_value_else(const Header* header, const std::string& key, const std::string& fallback);

}  // namespace vx

#pragma once
// JSON texts of stored values: written in the form the program keeps in its
// settings (", " and ": " separators, mapping keys in insertion order,
// non-ASCII characters as \uXXXX escapes, NaN/Infinity for non-finite reals),
// read with nlohmann-json.
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace vx {

// JSON text of `v`. TypeError for an image ("Cannot write an image as
// JSON"), ValueError for text that is not valid UTF-8.
std::string json_text(const Value& v);

// The value a JSON text decodes to (objects keep their key order, a repeated
// key keeps its first position and its last value; NaN, Infinity and
// -Infinity are reals, as json_text writes them); nullopt when `text` is not
// one complete JSON value or holds a whole number beyond int64 (which would
// only come back rounded). ValueError when nested deeper than 500 levels.
std::optional<Value> parse_json_text(std::string_view text);

}  // namespace vx

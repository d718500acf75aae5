#pragma once
// Header values as the induction measurements read them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace vx {

class Header;

// A whole number: kept as it is; a real cut toward zero (none when not
// finite); text only when it spells a whole number. None when the key is
// absent or the value does not convert.
std::optional<int64_t> header_whole(const Header& header, const std::string& key);
// A real from a whole number or a real; text only when `text_allowed` and it
// reads as a real. None when absent or not convertible.
std::optional<double> header_real(const Header& header, const std::string& key,
                                  bool text_allowed = false);
// The value of the first of `keys` that converts to a whole number, with the
// position of that key; none when none does.
std::optional<std::pair<int64_t, size_t>> header_whole_first(const Header& header,
                                                             const std::vector<std::string>& keys);

// "{0: 10.0, 1: 1000.0}" for frame numbers and times.
std::string frame_time_map_text(const std::vector<std::pair<int64_t, double>>& entries);

}  // namespace vx

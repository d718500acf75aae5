#pragma once
// The program's version record.
#include <string_view>

namespace vx {

inline constexpr std::string_view PROGRAM_TITLE = "Verdexa";
inline constexpr std::string_view PROGRAM_VERSION = "1.8.33";
inline constexpr std::string_view PROGRAM_DESCRIPTION =
    "A tool for plant phenotyping image analysis.";

}  // namespace vx

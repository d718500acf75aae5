#pragma once
// Where a call was written: file, line and function of the caller, taken as
// a default argument (`SourceLocation loc = SourceLocation::current()`).
// Works with every compiler the program is built with, including those whose
// standard library lacks std::source_location support.
#include <cstdint>

namespace vx {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          uint32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint32_t line_ = 0;
};

}  // namespace vx

#pragma once
// The text forms in which the program prints numbers and values: reals in
// shortest round-trip form, fixed decimals rounded half to even on the exact
// binary value, True/False/None, list/tuple/mapping brackets, title case,
// and the floor and truncation rules of integer arithmetic.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace vx::text {

// Shortest round-trip digits, at least one decimal; positional when
// 1e-4 <= |x| < 1e16, else "1e-05" / "1.5e+16"; "nan", "inf", "-0.0".
std::string real(double x);
// Same rule with the shortest digits of a 32-bit float ("0.1").
std::string real32(float x);
// printf "%.<n>f": correctly rounded, ties to even, locale-independent.
std::string fixed(double x, int decimals);
// Rounds to `decimals` places as the decimal text of fixed() reads back.
double round(double x, int decimals);
// Round half to even to a whole number.
double round_even(double x);

inline std::string boolean(bool b) { return b ? "True" : "False"; }
inline const char* none() { return "None"; }

// Quoted text in single quotes (double quotes when the text holds only ').
std::string quoted(std::string_view s);
// Program form of any value: None, True, 3, 2.5, 'a', ['a', 1], {'k': 1}.
std::string repr(const Value& v);
// Like repr(), but text is given unquoted.
std::string str(const Value& v);
// "(480, 640, 3)"; a one-element tuple is "(5,)".
std::string tuple(const std::vector<int64_t>& items);
// "['a', 'b']".
std::string text_list(const std::vector<std::string>& items);
// A count and its noun, which takes an "s" unless the count is 1:
// "1 file", "3 files".
std::string counted(int64_t n, std::string_view noun);
// The same with a plural of its own: "1 entry", "3 entries".
std::string counted(int64_t n, std::string_view noun, std::string_view plural);

// A letter after a non-letter is upper-cased, every other letter lower-cased.
std::string title(std::string_view s);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string strip(std::string_view s);
bool contains_ci(std::string_view s, std::string_view part);
// The items with `sep` between each two: join({"a", "b"}, ", ") is "a, b".
std::string join(const std::vector<std::string>& items, std::string_view sep);

// Floor division and modulo for negative operands (-1 // 2 == -1, -1 % 2 == 1).
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);
double floor_div(double a, double b);
double floor_mod(double a, double b);
// 2^63: a real truncated toward zero is a whole number of the program when
// it lies in [-kWholeNumberLimit, kWholeNumberLimit).
inline constexpr double kWholeNumberLimit = 9223372036854775808.0;
// Truncation toward zero; ValueError for NaN, OverflowError for infinity and
// for a real beyond the whole-number range.
int64_t trunc_int(double x);
// The whole number a value stands for: an int as given, a truth value as 0
// or 1, a real truncated toward zero when it is finite and in range, a text
// holding a decimal whole number (parse_int). Anything else: nullopt.
std::optional<int64_t> whole_number(const Value& v);
// "value <x> is beyond the whole-number range": the failure of trunc_int for
// an infinite or too large real.
std::string whole_number_range_error(double x);

// The current local time in a strftime form ("%Y%m%d_%H%M%S").
std::string local_time(const char* format);

// Parses a whole number or a real as the program's typed readers do: the
// whole text must be used (surrounding blanks allowed).
bool parse_int(std::string_view s, int64_t& out);
bool parse_real(std::string_view s, double& out);

}  // namespace vx::text

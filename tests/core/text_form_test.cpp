/*
 * Checks the text helpers against tables of exact strings and numbers. Reals, containers and
 * tuples are expected as Python prints them (True, None, (5,)), and the rounding, floor division
 * and modulo cases follow the same conventions. The last tests turn values and text back into
 * numbers, where bad input gives a false return, an empty optional or an exception, depending on
 * the helper.
 */
#include "core/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/errors.h"

namespace vx {
namespace {

// The text has the fewest digits that read back to the same double, and a whole number keeps its
// ".0". Plain notation runs from 0.0001 up to below 1e16: 1e15 is written out, while 1e16 and
// 1e-05 take an exponent of at least two digits. The widened 0.1f is a different double from 0.1,
// hence its 17 digits.
TEST(TextForm, RealsInShortestForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {100000.0, "100000.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {nan, "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5, "2.5"},
      {-1.5e-07, "-1.5e-07"},
      {123.456, "123.456"},
      {1.2345678901234567e+20, "1.2345678901234567e+20"},
      {0.30000000000000004, "0.30000000000000004"},
      {double(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::real(c.x), c.text) << c.text;
}

// The digits need to single out the float, not the double it widens to; going through text::real
// would give 0.10000000149011612 for 0.1f, as in the table above.
TEST(TextForm, Float32ValuesPrintAtTheirOwnPrecision) {
  EXPECT_EQ(text::real32(0.1f), "0.1");
  EXPECT_EQ(text::real32(1e-05f), "1e-05");
  EXPECT_EQ(text::real32(0.7f), "0.7");
  EXPECT_EQ(text::real32(3.0f), "3.0");
}

TEST(TextForm, FixedAndRoundAreHalfToEvenOnTheBinaryValue) {
  const struct {
    double x;
    int n;
    const char* fixed;
    double rounded;
  } cases[] = {
      {2.675, 2, "2.67", 2.67},  // binary value lies below the tie
      {0.125, 2, "0.12", 0.12},  // exact tie goes to even
      {0.375, 2, "0.38", 0.38}, {1.03125, 4, "1.0312", 1.0312},
      {2.5, 0, "2", 2.0},       {3.5, 0, "4", 4.0},
      {-0.5, 0, "-0", -0.0},    {1234.5678, 3, "1234.568", 1234.568},
      {0.0, 3, "0.000", 0.0},
  };
  // Where -0.5 becomes -0, the text is what shows the sign, because -0.0 == 0.0 holds for the
  // rounded number. 1.03125 is an exact binary fraction, so four places is a true tie and goes to
  // the even 2.
  for (const auto& c : cases) {
    EXPECT_EQ(text::fixed(c.x, c.n), c.fixed) << c.x;
    EXPECT_EQ(text::round(c.x, c.n), c.rounded) << c.x;
  }
  EXPECT_EQ(text::fixed(std::nan(""), 3), "nan");
  // NaN is unequal to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(text::round(std::nan(""), 2)));
  EXPECT_EQ(text::round_even(2.5), 2.0);
  EXPECT_EQ(text::round_even(-3.5), -4.0);
}

TEST(TextForm, ValuesInProgramForm) {
  ValueMap m;
  m["a"] = 1;
  m["b"] = Value::list({"x", 2.5, true, Value()});
  // Strings are quoted inside containers, and an empty Value prints as None; str further down
  // leaves a top-level string bare.
  EXPECT_EQ(text::repr(Value(m)), "{'a': 1, 'b': ['x', 2.5, True, None]}");
  EXPECT_EQ(text::repr(Value::list()), "[]");
  EXPECT_EQ(text::repr(Value(256)), "256");
  EXPECT_EQ(text::repr(Value(256.0)), "256.0");
  EXPECT_EQ(text::str(Value("plain")), "plain");
  // An apostrophe in the text switches the quotes to double ones, so it needs no escape; backslash
  // and newline are escaped.
  EXPECT_EQ(text::quoted("it's"), "\"it's\"");
  EXPECT_EQ(text::quoted("a\\b\n"), "'a\\\\b\\n'");
  EXPECT_EQ(text::tuple({480, 640, 3}), "(480, 640, 3)");
  EXPECT_EQ(text::tuple({5}), "(5,)");
  EXPECT_EQ(text::text_list({"PSD", "NPQ"}), "['PSD', 'NPQ']");
  EXPECT_EQ(text::text_list({}), "[]");
}

// Just the count 1 takes the singular, so zero is plural. The third argument replaces the plural
// made by adding "s".
TEST(TextForm, CountsAgreeWithTheirNoun) {
  EXPECT_EQ(text::counted(0, "file"), "0 files");
  EXPECT_EQ(text::counted(1, "file"), "1 file");
  EXPECT_EQ(text::counted(2, "operation"), "2 operations");
  EXPECT_EQ(text::counted(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(text::counted(0, "entry", "entries"), "0 entries");
  EXPECT_EQ(text::counted(5000, "entry", "entries"), "5000 entries");
}

TEST(TextForm, JoinPutsTheSeparatorBetweenEachTwoItems) {
  EXPECT_EQ(text::join({"PSD", "NPQ", "SPC"}, ", "), "PSD, NPQ, SPC");
  EXPECT_EQ(text::join({"one"}, ", "), "one");
  EXPECT_EQ(text::join({}, ", "), "");
  EXPECT_EQ(text::join({"", "b", ""}, "\n"), "\nb\n");  // empty items keep their place
}

// A letter after a non-letter, digits included, becomes a capital and the other letters become
// small: "2x" gives "2X" and "ROI" gives "Roi".
TEST(TextForm, TitleCase) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"edge_smooth_v2", "Edge_Smooth_V2"},
               {"ROI_box", "Roi_Box"},
               {"quality_checks2x", "Quality_Checks2X"},
               {"fv/fm", "Fv/Fm"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(text::title(c.in), c.out);
}

// The quotient is rounded down and the remainder takes the divisor's sign, so a = q * b + r holds:
// 7 = -4 * -2 + -1. C++'s own / and % would give -3 and 1 there.
TEST(TextForm, FloorDivisionModuloAndTruncation) {
  EXPECT_EQ(text::floor_div(int64_t{-1}, int64_t{2}), -1);
  EXPECT_EQ(text::floor_mod(int64_t{-1}, int64_t{2}), 1);
  EXPECT_EQ(text::floor_div(int64_t{7}, int64_t{-2}), -4);
  EXPECT_EQ(text::floor_mod(int64_t{7}, int64_t{-2}), -1);
  EXPECT_EQ(text::floor_div(int64_t{6}, int64_t{3}), 2);
  EXPECT_EQ(text::floor_div(-1.0, 2.0), -1.0);
  EXPECT_EQ(text::floor_mod(-1.0, 2.0), 1.0);
  EXPECT_THROW(text::floor_div(int64_t{1}, int64_t{0}), ValueError);
  EXPECT_EQ(text::trunc_int(-2.7), -2);
  EXPECT_EQ(text::trunc_int(2.7), 2);
  EXPECT_THROW(text::trunc_int(std::nan("")), ValueError);
  EXPECT_THROW(text::trunc_int(INFINITY), OverflowError);
  // This is 2^63, one past the largest int64_t; -2^63 on the next line is exactly the smallest and
  // still fits.
  EXPECT_THROW(text::trunc_int(9223372036854775808.0), OverflowError);
  EXPECT_EQ(text::trunc_int(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

TEST(TextForm, WholeNumberOfAValue) {
  const std::optional<int64_t> none;
  const std::pair<Value, std::optional<int64_t>> cases[] = {
      {Value(7), 7},
      {Value(true), 1},
      {Value(false), 0},
      {Value(-3.9), -3},
      {Value(3.9), 3},
      {Value(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {Value(9223372036854775808.0), none},  // 2^63: one past the largest
      {Value(std::nan("")), none},
      {Value(-INFINITY), none},
      {Value(" +12 "), 12},
      {Value("-5"), -5},
      {Value("1.5"), none},
      {Value("twelve"), none},
      {Value(), none},
      {Value::list({1}), none},
  };
  // Numbers are cut towards zero, but text must itself be a whole number: 3.9 gives 3 while "1.5"
  // gives none. What has no answer comes back empty instead of throwing.
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(text::whole_number(given), expected) << text::repr(given);
  }
}

TEST(TextForm, Parsing) {
  int64_t i = 0;
  double d = 0;
  EXPECT_TRUE(text::parse_int(" 42 ", i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(text::parse_int("-7", i));
  EXPECT_EQ(i, -7);
  EXPECT_FALSE(text::parse_int("4.0", i));
  // About 1e20, beyond the 9.2e18 that int64_t can hold, so it is refused and not clamped.
  EXPECT_FALSE(text::parse_int("99999999999999999999", i));
  EXPECT_FALSE(text::parse_int("", i));
  EXPECT_TRUE(text::parse_real("2.5", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(text::parse_real("-1e-3", d));
  EXPECT_EQ(d, -0.001);
  EXPECT_TRUE(text::parse_real("nan", d));
  EXPECT_TRUE(std::isnan(d));
  EXPECT_TRUE(text::parse_real("-inf", d));
  EXPECT_TRUE(std::isinf(d) && d < 0);
  EXPECT_FALSE(text::parse_real("1.2.3", d));
  EXPECT_FALSE(text::parse_real("abc", d));
}

}  // namespace
}  // namespace vx

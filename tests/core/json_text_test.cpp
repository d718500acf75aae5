/*
 * Pins the text json_text writes for a Value and the Value parse_json_text reads back from it,
 * first apart and then as round trips. The two sides fail differently: the writer throws, while
 * the reader gives an empty optional for text it does not take, except that nesting too deep
 * throws ValueError.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/text_form.h"

namespace vx {
namespace {

// Items go in one by one, so a repeated key takes the last value. The stored form lists keys as
// they were inserted, which is why "z" can come before "a" in the cases.
Value map_of(std::initializer_list<std::pair<const char*, Value>> items) {
  ValueMap m;
  for (const auto& [k, v] : items) m[k] = v;
  return Value(std::move(m));
}

TEST(JsonText, StoredForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<Value, const char*> cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {1.5, "1.5"},
      {256.0, "256.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"C:\\data\\a \"b\"", "\"C:\\\\data\\\\a \\\"b\\\"\""},
      {"tab\tnl\ncr\rbs\bff\f\x01\x7f", "\"tab\\tnl\\ncr\\rbs\\bff\\f\\u0001\\u007f\""},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\\u00e9 \\u4e2d\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {Value::list(), "[]"},
      {Value::map(), "{}"},
      {Value::list({1, "a", Value::list({true, Value()})}), "[1, \"a\", [true, null]]"},
      {map_of({{"z", 1}, {"a", Value::list({2.5})}, {"m", map_of({{"k", "v"}})}}),
       "{\"z\": 1, \"a\": [2.5], \"m\": {\"k\": \"v\"}}"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(text::repr(value));
    EXPECT_EQ(json_text(value), expected);
  }
}

TEST(JsonText, RefusesWhatJsonCannotHold) {
  try {
    json_text(map_of({{"img", Value(Image::zeros(1, 1, DType::UInt8))}}));
    FAIL() << "no failure";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Cannot write an image as JSON");
  }
  // In turn: a byte that never occurs in UTF-8, a lead byte without its continuation, an overlong
  // '/', the surrogate U+D800, and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_THROW(json_text(Value(bad)), ValueError) << text::repr(Value(bad));
  }
}

TEST(JsonText, ParseGivesTypedValuesOrNothing) {
  EXPECT_EQ(parse_json_text("42"), Value(42));
  EXPECT_EQ(parse_json_text(" 1.5 "), Value(1.5));
  EXPECT_EQ(parse_json_text("1e5"), Value(100000.0));
  EXPECT_EQ(parse_json_text("true"), Value(true));
  EXPECT_EQ(parse_json_text("null"), Value());
  EXPECT_EQ(parse_json_text("\"a\\u00e9\""), Value("a\xC3\xA9"));
  EXPECT_EQ(parse_json_text("9223372036854775807"), Value(int64_t{9223372036854775807}));
  // Whole numbers beyond int64 would only come back rounded.
  EXPECT_FALSE(parse_json_text("18446744073709551615"));
  // The second number is one below the int64 minimum. A single such number, however deep inside,
  // refuses the whole text.
  EXPECT_FALSE(parse_json_text("{\"a\": [1, -9223372036854775809]}"));
  // The exponent makes this a real, so the size that is refused in whole-number form is accepted
  // here.
  EXPECT_EQ(parse_json_text("1.8446744073709552e19"), Value(1.8446744073709552e19));
  EXPECT_EQ(parse_json_text("-9223372036854775808"), Value(std::numeric_limits<int64_t>::min()));
  const auto m = parse_json_text("{\"b\": 1, \"a\": [1, 2], \"b\": 3}");
  ASSERT_TRUE(m);
  // A repeated key keeps its first place but takes its last value: "b" stays ahead of "a" and ends
  // as 3.
  EXPECT_EQ(m->as_map().begin()->first, "b");
  EXPECT_EQ(*m, map_of({{"b", 3}, {"a", Value::list({1, 2})}}));
  for (const char* bad : {"", "007", "True", "None", "[1,", "1 2", "C:\\data", "'a'", "nul"}) {
    EXPECT_FALSE(parse_json_text(bad)) << bad;
  }
}

TEST(JsonText, RoundTrip) {
  const Value v = map_of({{"folders", Value::list({"/home/u/a b", "caf\xC3\xA9"})},
                          {"n", -3},
                          {"x", 0.1},
                          {"nested", map_of({{"empty", Value::list()}, {"none", Value()}})}});
  EXPECT_EQ(parse_json_text(json_text(v)), v);
}

TEST(JsonText, NonFiniteRealsReadBackAsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value v = Value::list({std::numeric_limits<double>::quiet_NaN(), 1.5, inf, -inf,
                               map_of({{"NaN", "NaN"}, {"x", Value()}}), "Infinity"});
  const std::optional<Value> back = parse_json_text(json_text(v));
  ASSERT_TRUE(back);
  // NaN is unequal to itself, so the values cannot be compared directly; their repr is compared
  // instead. The key and the strings spelled like the words must come back as strings.
  EXPECT_EQ(text::repr(*back), "[nan, 1.5, inf, -inf, {'NaN': 'NaN', 'x': None}, 'Infinity']");
  // Only the three words, outside strings, and nothing else.
  for (const char* bad : {"nan", "inf", "-NaN", "+Infinity", "NaNa", "[Infinityy]", "\"a\" NaN"}) {
    EXPECT_FALSE(parse_json_text(bad)) << bad;
  }
  // The escaped quote does not end the string, so the Infinity after it is still text.
  EXPECT_EQ(parse_json_text("\"NaN \\\" Infinity\""), Value("NaN \" Infinity"));
}

TEST(JsonText, DeepNestingIsRefusedNotOverflowed) {
  // The brackets balance, so only the depth of 100000 can be the reason for refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_json_text(deep), ValueError);
}

}  // namespace
}  // namespace vx

/*
 * Checks how operation parameters are declared and how given values become usable ones, along two
 * paths with different rules. validate_params is lenient: it converts by kind, pulls values to the
 * bounds and often falls back to the default when a value cannot be used. ParamReader is strict:
 * it reads one parameter at a time and throws an error naming it when the kind or the bounds do
 * not fit. Many tests loop over a table, with SCOPED_TRACE telling which row failed; tables for
 * the reader go through expect_reads, which relies on failure_of to turn a thrown Error into
 * comparable text.
 */
#include "operations/framework/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/errors.h"
#include "core/text_form.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using P = ParameterType;
// NaN is unequal even to itself, so a result that should be NaN is checked with std::isnan and not
// with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// L({}) is an empty list, which the code under test tells apart from a null Value(): as choices
// the empty list counts as defined.
Value L(std::initializer_list<Value> items) { return Value::list(items); }

// The constructor checks for presence and not for content: an empty choices list passes, and so do
// bounds of 0 with a default of {0, 0}. CHANNEL_CHOICE may leave out its choices and
// IMAGE_PIXEL_RANGE its bounds, while CHOICE, RANGE and FLOAT_RANGE may not.
TEST(OperationParameter, ConstructionChecks) {
  struct Case {
    const char* what;
    // Designated initialisers set only the named fields, which is how a row leaves out its
    // choices, a bound or the default.
    OperationParameter::Fields fields;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"choice without choices",
       {.name = "mode", .param_type = P::CHOICE, .default_value = "a"},
       "Parameter 'mode': CHOICE parameters must have choices defined (can be empty list for "
       "dynamic choices)"},
      {"choice with empty list",
       {.name = "mode", .param_type = P::CHOICE, .default_value = "", .choices = L({})},
       nullptr},
      {"channel choice without choices",
       {.name = "ch", .param_type = P::CHANNEL_CHOICE, .default_value = L({"CHL/Chlfl"})},
       nullptr},
      {"float range without max",
       {.name = "r",
        .param_type = P::FLOAT_RANGE,
        .default_value = L({0.0, 1.0}),
        .min_value = 0.0},
       "Parameter 'r': RANGE parameters must have min_value, max_value, and default_value "
       "defined"},
      {"range without default",
       {.name = "r", .param_type = P::RANGE, .min_value = 0, .max_value = 10},
       "Parameter 'r': RANGE parameters must have min_value, max_value, and default_value "
       "defined"},
      {"range with zero bounds and default",
       {.name = "r",
        .param_type = P::RANGE,
        .default_value = L({0, 0}),
        .min_value = 0,
        .max_value = 0},
       nullptr},
      {"pixel range without bounds",
       {.name = "area", .param_type = P::IMAGE_PIXEL_RANGE, .default_value = L({10, 500})},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      try {
        OperationParameter p(c.fields);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        // The std::string makes this a comparison of characters, so the whole message is pinned
        // and not just the type of the error.
        EXPECT_EQ(e.what(), std::string(c.error));
      }
    } else {
      EXPECT_NO_THROW(OperationParameter p(c.fields));
    }
  }
  // Positional construction runs the same check.
  EXPECT_THROW(OperationParameter("mode", P::CHOICE, "a"), ValueError);
}

// Pins the defaults of a PickInteraction built from three texts and the exact strings of some
// kinds, so that renaming an enumerator cannot silently change those strings.
TEST(OperationParameter, RecordsAndKindValues) {
  const PickInteraction pi("rects", "region", "Draw rectangles");
  EXPECT_FALSE(pi.required_measurement.has_value());
  EXPECT_TRUE(pi.accumulate);
  EXPECT_EQ(parameter_type_value(P::INT), "int");
  EXPECT_EQ(parameter_type_value(P::FLOAT_RANGE), "float_range");
  EXPECT_EQ(parameter_type_value(P::IMAGE_PIXEL_RANGE), "image_pixel_range");
  OperationParameter p("x", P::INT, 1);
  p.max_value = 10;  // descriptors stay mutable
  EXPECT_EQ(p.max_value, Value(10));
  EXPECT_EQ(p.description, "");
}

// One parameter, one given value and the value that must come out. A nullopt leaves the name out
// of the given map, while Value() puts a null under it, so the two reach validate_params
// differently.
struct ValidateCase {
  const char* what;
  OperationParameter param;
  std::optional<Value> given;  // nullopt: not given
  Value expected;
};

// Each row runs alone through validate_params, so a result depends on nothing but its own
// descriptor and value. Conversion by kind comes first, then the bounds. A value pulled to a bound
// becomes the bound itself: 0 against a minimum of 1.0 is expected as the real 1.0, even for an
// INT parameter.
TEST(ValidateParams, KindAndBoundsRules) {
  // No row for this parameter converts to 5, so a 5 in the results means the default was taken.
  // The text "12" parses to 12, but "12.5" is not a whole number and gives 5, although the real
  // 3.7 is cut to 3.
  const OperationParameter int5("n", P::INT, 5);
  const OperationParameter real("f", P::FLOAT, 0.5);
  const OperationParameter flag("b", P::BOOL, false);
  const OperationParameter text("s", P::STRING, "");
  // The empty braces leave the fields between default and choices unset, minimum and maximum among
  // them. Membership in the choices is not enforced: "zzz" comes through. A list gives its first
  // element unconverted, so {7} gives the number 7 while a bare 7 becomes the text "7"; an empty
  // list gives an empty text.
  const OperationParameter choice("c", P::CHOICE, "a", {}, {}, {}, L({"a", "b", "c"}));
  const OperationParameter range("r", P::RANGE, L({10, 90}), 0, 100);
  // The shape of the default decides what a bare number means. With the list default above, 150 is
  // unusable and gives {10, 90}; with the single default 50 here, the same 150 is pulled down to
  // 100.
  const OperationParameter range1("r", P::RANGE, 50, 0, 100);
  // In a pixel range list only the lower end is held to the bounds: {5, 5000} becomes {10, 5000}
  // although the maximum is 1000. A single number, as in the next parameter, is held to both, so
  // 5000 becomes 1000.
  const OperationParameter pixels("a", P::IMAGE_PIXEL_RANGE, L({100, 500}), 10, 1000);
  const OperationParameter pixels1("a", P::IMAGE_PIXEL_RANGE, 100, 10, 1000);
  // A FLOAT_RANGE list comes through outside its bounds, as {-1.0, 2.0} shows, while a single
  // number is clamped, 3.0 to 1.0.
  const OperationParameter frange("fr", P::FLOAT_RANGE, L({0.0, 1.0}), 0.0, 1.0);
  const OperationParameter frange1("fr", P::FLOAT_RANGE, 0.5, 0.0, 1.0);
  // Whatever can be walked through becomes a list: a text gives its characters, a map its keys in
  // their order. A number cannot, and gives an empty list.
  const OperationParameter rects("rects", P::RECTS_LIST, L({}));
  const ValidateCase cases[] = {
      {"int from real", int5, Value(3.7), Value(3)},
      {"int from negative real", int5, Value(-3.7), Value(-3)},
      {"int from text", int5, Value("12"), Value(12)},
      {"int from padded text", int5, Value(" -7 "), Value(-7)},
      {"int from real text", int5, Value("12.5"), Value(5)},
      {"int keeps a truth value", int5, Value(true), Value(true)},
      {"int from NaN", int5, Value(kNaN), Value(5)},
      {"int from null", int5, Value(), Value(5)},
      {"int from list", int5, L({1}), Value(5)},
      {"int raised to a real bound", OperationParameter("n", P::INT, 5, 1.0), Value(0), Value(1.0)},
      {"int lowered to its bound", OperationParameter("n", P::INT, 5, 1, 10), Value(11), Value(10)},
      {"real from int", real, Value(2), Value(2.0)},
      {"real from exponent text", real, Value("1e3"), Value(1000.0)},
      {"real from bad text", real, Value("abc"), Value(0.5)},
      {"real from truth value", real, Value(true), Value(1.0)},
      {"bool from zero", flag, Value(0), Value(false)},
      {"bool from null", flag, Value(), Value(false)},
      {"bool from list", flag, L({0}), Value(true)},
      {"text from int", text, Value(5), Value("5")},
      {"text from real", text, Value(2.5), Value("2.5")},
      {"choice from list", choice, L({"b", "c"}), Value("b")},
      {"choice from empty list", choice, L({}), Value("")},
      {"choice from number", choice, Value(7), Value("7")},
      {"choice keeps unknown text", choice, Value("zzz"), Value("zzz")},
      {"choice keeps list element as is", choice, L({7}), Value(7)},
      {"range clamped", range, L({-5, 150}), L({0, 100})},
      {"range not sorted", range, L({80, 20}), L({80, 20})},
      {"range from number", range, Value(150), L({10, 90})},
      {"range from text", range, Value("x"), L({10, 90})},
      {"range from three elements", range, L({1, 2, 3}), L({10, 90})},
      {"range single number", range1, Value(150), Value(100)},
      {"range single number below", range1, Value(-1.5), Value(0)},
      {"pixel range upper end free", pixels, L({5, 5000}), L({10, 5000})},
      {"pixel range single number", pixels1, Value(5000), Value(1000)},
      {"float range list not clamped", frange, L({-1.0, 2.0}), L({-1.0, 2.0})},
      {"float range number clamped", frange1, Value(3.0), Value(1.0)},
      {"null default", OperationParameter("z", P::INFO_LABEL, Value()), Value(5), Value()},
      {"list from text", rects, Value("ab"), L({"a", "b"})},
      {"list from map", rects, Value(ValueMap{{"k", 1}, {"j", 2}}), L({"k", "j"})},
      {"list from number", rects, Value(3), L({})},
      {"default passes the bounds", OperationParameter("r", P::RANGE, L({-5, 50}), 0, 100),
       std::nullopt, L({0, 50})},
      {"channel default list", OperationParameter("ch", P::CHANNEL_CHOICE, L({"CHL/Chlfl", "F"})),
       std::nullopt, Value("CHL/Chlfl")},
      {"channel empty default", OperationParameter("ch", P::CHANNEL_CHOICE, L({})), std::nullopt,
       Value("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParamMap given;
    // Only a row with a value puts the name into the map; without it validate_params has to start
    // from the default, which then passes the bounds as well, so {-5, 50} becomes {0, 50}.
    if (c.given) given[c.param.name] = *c.given;
    const ParamMap out = validate_params({c.param}, given);
    // The lookups below need the entry, so the test stops here when it is absent.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(c.param.name), c.expected) << text::repr(out.at(c.param.name));
  }
}

// NaN compares false with both 0.0 and 1.0 and leaves the bounds step unchanged. An INT parameter
// differs: there NaN cannot be converted and the default is taken.
TEST(ValidateParams, NaNPassesBounds) {
  const OperationParameter p("f", P::FLOAT, 0.5, 0.0, 1.0);
  const ParamMap out = validate_params({p}, {{"f", kNaN}});
  EXPECT_TRUE(std::isnan(out.at("f").as_real()));
}

// Not every bad value falls back to the default. Infinity has no whole number and raises
// OverflowError, and a list element that cannot be compared with a numeric bound raises TypeError,
// so callers must be ready for both.
TEST(ValidateParams, ErrorsThatPassToTheCaller) {
  const OperationParameter n("n", P::INT, 5);
  EXPECT_THROW(validate_params({n}, {{"n", kInf}}), OverflowError);
  const OperationParameter r("r", P::RANGE, L({10, 90}), 0, 100);
  EXPECT_THROW(validate_params({r}, {{"r", L({"a", 5})}}), TypeError);
  // A two-character text becomes a two-element list of texts.
  EXPECT_THROW(validate_params({r}, {{"r", "ab"}}), TypeError);
  // Without bounds nothing is compared.
  const OperationParameter free("a", P::IMAGE_PIXEL_RANGE, L({1, 2}));
  // The same kind of list that fails above comes through untouched here, texts included, because
  // its elements are not checked by themselves but only through the comparison with a bound.
  EXPECT_EQ(validate_params({free}, {{"a", L({"x", "y"})}}).at("a"), L({"x", "y"}));
}

// BOOL takes numbers, null and lists by their truth, but refuses a text whatever it says. By the
// usual truth of a text, "false" would count as true because it is not empty, so the error
// protects against a switch turned on by mistake.
TEST(ValidateParams, ASwitchGivenAsTextIsATypeErrorNamingIt) {
  const OperationParameter flag("fill_holes", P::BOOL, false);
  for (const char* given : {"false", "true", "", "0"}) {
    SCOPED_TRACE(given);
    try {
      validate_params({flag}, {{"fill_holes", given}});
      ADD_FAILURE() << "no failure";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Parameter 'fill_holes': expected a truth value, got a text");
    }
  }
}

// The result follows the declarations and not the given map: one entry for each declared name, in
// declared order, with the undeclared "zzz" dropped. Since "b" sorts after "a", finding it first
// shows that the order is not alphabetical.
TEST(ValidateParams, MapShapeAndOrder) {
  const std::vector<OperationParameter> params = {OperationParameter("b", P::INT, 1),
                                                  OperationParameter("a", P::INT, 2),
                                                  OperationParameter("b", P::FLOAT, 3.0)};
  const ParamMap given = {{"zzz", 1}, {"a", "7"}, {"b", 4}};
  const ParamMap out = validate_params(params, given);
  ASSERT_EQ(out.size(), 2u);
  // The repeated name keeps its first place and the later descriptor.
  EXPECT_EQ(out.begin()->first, "b");
  // The given 4 comes out as 4.0 because the second "b", a FLOAT, replaced the INT one.
  EXPECT_EQ(out.at("b"), Value(4.0));
  EXPECT_EQ(out.at("a"), Value(7));
  EXPECT_EQ(given.at("a"), Value("7"));  // the given map is not changed
  EXPECT_TRUE(validate_params({}, given).empty());
  EXPECT_TRUE(default_params({}).empty());

  // default_params settles a repeated name in the same way: first place, later descriptor, hence
  // 3.0 and not 1.
  const ParamMap defaults = default_params(params);
  EXPECT_EQ(defaults.begin()->first, "b");
  EXPECT_EQ(defaults.at("b"), Value(3.0));
}

// default_params hands out declared defaults without holding them to the bounds: -5 stays below
// the minimum of 0, where validate_params would raise it. The one change is for a channel choice,
// where a list default gives its first entry.
TEST(ValidateParams, DefaultsAreNotConverted) {
  const std::vector<OperationParameter> params = {
      OperationParameter("r", P::RANGE, L({-5, 50}), 0, 100),
      OperationParameter("ch", P::CHANNEL_CHOICE, L({"A/x", "B/y"})),
      OperationParameter("c", P::CHANNEL_CHOICE, "A/x")};
  const ParamMap d = default_params(params);
  EXPECT_EQ(d.at("r"), L({-5, 50}));
  EXPECT_EQ(d.at("ch"), Value("A/x"));
  EXPECT_EQ(d.at("c"), Value("A/x"));
}

TEST(ValidateParams, WritesTwoDebugLinesPerParameter) {
  // The capture has to exist before the call, whose log lines it is there to see.
  test::LogCapture log;
  validate_params({OperationParameter("n", P::INT, 5, 0), OperationParameter("f", P::FLOAT, 0.5)},
                  {{"n", 3.7}});
  // The given 3.7 is logged as 3, so the line is written after the conversion. A bound that is not
  // set is logged as None.
  EXPECT_TRUE(log.has("DEBUG", "Validating parameter 'n' with value: 3"));
  EXPECT_TRUE(log.has("DEBUG", "Parameter spec: min_value=0, max_value=None"));
  EXPECT_TRUE(log.has("DEBUG", "Validating parameter 'f' with value: 0.5"));
  EXPECT_TRUE(log.has("DEBUG", "Parameter spec: min_value=None, max_value=None"));
}

// Text and kind of the failure of `call` ("", "" when it succeeds).
std::pair<std::string, std::string> failure_of(const std::function<void()>& call) {
  // Only exceptions derived from Error become a pair. Others leave this function and fail the
  // test, so an unexpected kind of exception cannot pass as success.
  try {
    call();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  return {"", ""};
}

// One read of one given value: its result, or the kind and text of its failure.
struct ReadCase {
  const char* name;
  Value given;
  // Takes the reader and returns the result wrapped as a Value, so that reads with different C++
  // return types fit into one table.
  std::function<Value(const ParamReader&)> read;
  Value expected;  // when no failure
  // An empty kind means that the read must succeed; only then is `expected` compared.
  const char* kind;
  const char* message;
};

// Gives every case its own map with a single value, but a reader that knows all declared
// parameters. Kind and message are compared on success too, where both must be empty, so a read
// that throws unexpectedly shows its error text.
void expect_reads(const std::vector<OperationParameter>& declared,
                  const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + text::repr(c.given));
    ParamMap p;
    p[c.name] = c.given;
    const ParamReader args(p, declared);
    // Filled from inside the lambda and still null if the read throws, which is why it is compared
    // only for cases that must succeed.
    Value got;
    const auto [kind, message] = failure_of([&] { got = c.read(args); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
    if (std::string(c.kind).empty()) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The closure copies the pointer and not the characters, so `name` must outlive it. The callers
// here pass string literals, directly or through a table.
std::function<Value(const ParamReader&)> read_integer(const char* name) {
  return [name](const ParamReader& r) { return Value(r.integer(name)); };
}

// First reads from an empty map, where the values come from the declaration, then reads given
// values of fitting and unfitting kinds.
TEST(ParamReader, ReadsEachKindAndTakesAbsentValuesFromTheDeclaration) {
  const std::vector<OperationParameter> declared = {
      OperationParameter("count", P::INT, 7),
      OperationParameter("level", P::FLOAT, 0.25),
      OperationParameter("invert", P::BOOL, true),
      OperationParameter("name", P::STRING, "plain"),
      OperationParameter("rects", P::RECTS_LIST, L({})),
      OperationParameter("channel", P::CHANNEL_CHOICE, L({"PSD/F0", "CHL/Chlfl"}))};
  const ParamMap none;
  const ParamReader absent(none, declared);
  EXPECT_EQ(absent.integer("count"), 7);
  EXPECT_EQ(absent.real("level"), 0.25);
  EXPECT_TRUE(absent.flag("invert"));
  EXPECT_EQ(absent.text("name"), "plain");
  EXPECT_EQ(absent.list("rects"), ValueList{});
  EXPECT_EQ(absent.text("channel"), "PSD/F0");
  // A declared default does not count as given.
  EXPECT_FALSE(absent.given("count"));
  // optional_text does not fall back to the declared "plain" either: it tells whether a text was
  // supplied, unlike text() above.
  EXPECT_EQ(absent.optional_text("name"), std::nullopt);

  const auto integer = read_integer;
  const auto real = [](const char* n) {
    return [n](const ParamReader& r) { return Value(r.real(n)); };
  };
  const auto flag = [](const char* n) {
    return [n](const ParamReader& r) { return Value(r.flag(n)); };
  };
  const auto txt = [](const char* n) {
    return [n](const ParamReader& r) { return Value(r.text(n)); };
  };
  const auto list = [](const char* n) {
    return [n](const ParamReader& r) { return Value(r.list(n)); };
  };
  // Reals are cut toward zero, 2.9 to 2 and -2.9 to -2, and truth values read as 1 or 0. Texts are
  // not parsed, so "12" is an error here although validate_params turns it into 12. An undeclared
  // name is a RuntimeError even when a value is given, since it points to a mistake in the calling
  // code and not in the input.
  expect_reads(declared, {
                             {"count", 3, integer("count"), 3, "", ""},
                             {"count", 2.9, integer("count"), 2, "", ""},
                             {"count", -2.9, integer("count"), -2, "", ""},
                             {"count", true, integer("count"), 1, "", ""},
                             {"count",
                              "12",
                              integer("count"),
                              {},
                              "TypeError",
                              "Parameter 'count': expected a whole number, got a text"},
                             {"count",
                              L({1}),
                              integer("count"),
                              {},
                              "TypeError",
                              "Parameter 'count': expected a whole number, got a list"},
                             {"level", 3, real("level"), 3.0, "", ""},
                             {"level", false, real("level"), 0.0, "", ""},
                             {"level",
                              "0.5",
                              real("level"),
                              {},
                              "TypeError",
                              "Parameter 'level': expected a number, got a text"},
                             {"invert", Value(), flag("invert"), false, "", ""},
                             {"invert", L({1}), flag("invert"), true, "", ""},
                             {"invert", 2.9, flag("invert"), true, "", ""},
                             {"name", "x", txt("name"), "x", "", ""},
                             {"name",
                              3,
                              txt("name"),
                              {},
                              "TypeError",
                              "Parameter 'name': expected a text, got a whole number"},
                             {"rects", L({1}), list("rects"), L({1}), "", ""},
                             {"rects",
                              "12",
                              list("rects"),
                              {},
                              "TypeError",
                              "Parameter 'rects': expected a list, got a text"},
                             {"other",
                              1,
                              integer("other"),
                              {},
                              "RuntimeError",
                              "Parameter 'other' is read but not declared"},
                         });
}

TEST(ParamReader, ASwitchGivenAsTextIsATypeErrorNamingIt) {
  // "false" in quotes from a hand-edited workflow must not switch a step on.
  const std::vector<OperationParameter> declared = {OperationParameter("invert", P::BOOL, false)};
  // Even "true" is refused: the kind of the value decides and not what the text says.
  for (const char* given : {"false", "False", "no", "true", ""}) {
    SCOPED_TRACE(given);
    const ParamMap p = {{"invert", given}};
    EXPECT_EQ(
        failure_of([&] { ParamReader(p, declared).flag("invert"); }),
        std::make_pair(std::string("TypeError"),
                       std::string("Parameter 'invert': expected a truth value, got a text")));
  }
}

// The third constructor argument replaces declared defaults for one call and may add names that
// are not declared. Here the switch declared true reads false, while the threshold, which is not
// replaced, keeps its declared list.
TEST(ParamReader, CallDefaultsReplaceDeclaredOnesAndNameKeywordsOfTheCall) {
  const std::vector<OperationParameter> declared = {
      OperationParameter("remove_small_objects", P::BOOL, true),
      OperationParameter("threshold", P::RANGE, L({4000, 65535}), 0, 65535)};
  const ParamMap none;
  const ParamReader args(none, declared,
                         {{"remove_small_objects", false}, {"input_channel", Value()}});
  EXPECT_FALSE(args.flag("remove_small_objects"));
  EXPECT_EQ(args.list("threshold"), (ValueList{4000, 65535}));
  // A null default makes the name readable but leaves it without a value: optional_text gives
  // nullopt, and required_text below throws with the name of the operation in front.
  EXPECT_EQ(args.optional_text("input_channel"), std::nullopt);
  EXPECT_FALSE(args.declares("input_channel"));
  EXPECT_EQ(failure_of([&] { args.required_text("input_channel", "Op.apply"); }),
            std::make_pair(std::string("TypeError"),
                           std::string("Op.apply: parameter 'input_channel' is required")));
  // A keyword of the call has no bounds.
  const ParamMap given = {{"input_channel", "PSD/F0"}};
  EXPECT_EQ(ParamReader(given, declared, {{"input_channel", Value()}})
                .required_text("input_channel", "Op.apply"),
            "PSD/F0");
}

// ---- Numbers read against the declared bounds ----

TEST(ParamReader, GivenNumbersMustLieWithinTheDeclaredBounds) {
  // Covers both bounds, real bounds on an INT, a minimum alone and no bounds. The real bounds of
  // "bins" show in its messages, which print 1000.0 and not 1000.
  const std::vector<OperationParameter> declared = {
      OperationParameter("max_hole_size", P::RANGE, 5, 1, 1000),
      OperationParameter("bins", P::INT, 256, 10.0, 1000.0),
      OperationParameter("min_only", P::INT, 3, 1), OperationParameter("free", P::INT, 3)};
  struct Case {
    const char* name;
    Value given;
    int64_t expected;  // when no failure
    const char* kind;
    const char* message;
  };
  // Conversion comes before the bounds check, and the message shows the converted value: 0.5 is
  // cut to 0 and reported as 0 below minimum 1. 9.0e18 still fits into 64 signed bits, whose limit
  // is about 9.22e18, so it reaches the bounds and is a ValueError; 1e300 does not fit and is an
  // OverflowError. Unlike in validate_params, nothing is clamped: 100000 fails and does not become
  // 1000.
  const Case cases[] = {
      {"max_hole_size", 5, 5, "", ""},
      {"max_hole_size", 1, 1, "", ""},
      {"max_hole_size", 1000, 1000, "", ""},
      {"max_hole_size", 7.9, 7, "", ""},
      {"max_hole_size", true, 1, "", ""},
      {"bins", 10, 10, "", ""},
      {"min_only", int64_t{1} << 40, int64_t{1} << 40, "", ""},
      {"free", -5, -5, "", ""},
      {"max_hole_size", 100000, 0, "ValueError",
       "Parameter 'max_hole_size': value 100000 is above maximum 1000"},
      {"max_hole_size", 0, 0, "ValueError",
       "Parameter 'max_hole_size': value 0 is below minimum 1"},
      {"max_hole_size", 0.5, 0, "ValueError",
       "Parameter 'max_hole_size': value 0 is below minimum 1"},
      {"bins", 5000, 0, "ValueError", "Parameter 'bins': value 5000 is above maximum 1000.0"},
      {"bins", false, 0, "ValueError", "Parameter 'bins': value 0 is below minimum 10.0"},
      {"min_only", -1, 0, "ValueError", "Parameter 'min_only': value -1 is below minimum 1"},
      {"max_hole_size", 9.0e18, 0, "ValueError",
       "Parameter 'max_hole_size': value 9000000000000000000 is above maximum 1000"},
      {"max_hole_size", 1e300, 0, "OverflowError",
       "Parameter 'max_hole_size': value 1e+300 is out of range"},
      {"max_hole_size", kInf, 0, "OverflowError",
       "Parameter 'max_hole_size': value inf is out of range"},
      {"max_hole_size", kNaN, 0, "ValueError", "Parameter 'max_hole_size': value is NaN"},
      {"max_hole_size", "5", 0, "TypeError",
       "Parameter 'max_hole_size': expected a whole number, got a text"},
      {"max_hole_size", Value(), 0, "TypeError",
       "Parameter 'max_hole_size': expected a whole number, got nothing"},
      {"max_hole_size", L({5}), 0, "TypeError",
       "Parameter 'max_hole_size': expected a whole number, got a list"},
  };
  std::vector<ReadCase> reads;
  for (const auto& c : cases) {
    const bool fails = !std::string(c.kind).empty();
    // For a failing row the expected value is a placeholder null that expect_reads does not look
    // at.
    reads.push_back({c.name, c.given, read_integer(c.name), fails ? Value() : Value(c.expected),
                     c.kind, c.message});
  }
  expect_reads(declared, reads);
}

}  // namespace
}  // namespace vx

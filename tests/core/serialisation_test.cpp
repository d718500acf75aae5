#include "core/serialisation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "core/paths.h"
#include "core/text_form.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const fs::path kData = VX_CORE_TEST_DATA;

Value map_of(std::initializer_list<std::pair<const char*, Value>> items) {
  ValueMap m;
  for (const auto& [k, v] : items) m[k] = v;
  return Value(std::move(m));
}

// The workflow of tests/core/data/workflow.yaml, keys in a non-sorted order.
Value sample_workflow() {
  Value ndvi = map_of({
      {"bins", 256},
      {"range", Value::list({0.0, 1.0})},
      {"colormap", "viridis"},
      {"label", "3"},
      {"version", "1.0"},
      {"show_legend", "true"},
      {"suffix", ""},
      {"reference", Value()},
      {"scale", 1e16},
      {"channels", Value::list()},
      {"note",
       "Values below the soil threshold are left out of every histogram and of the mean, so "
       "compare runs with care."},
      {"path", "C:\\data\\plants #2"},
  });
  return map_of({
      {"title", "Leaf discs \xE2\x80\x93 day 3"},
      {"mask_operations",
       Value::list({
           map_of({{"op", "threshold_otsu"},
                   {"params", map_of({{"source", "Fv/Fm"},
                                      {"invert", false},
                                      {"min_size", 20},
                                      {"offset", 0.5}})}}),
           map_of({{"op", "multi_rect_roi_draw"},
                   {"params",
                    map_of({{"rects", Value::list({Value::list({25.0, 30.5, 10.0, 12.25}),
                                                   Value::list({70.0, 40.0, 5.0, 1e-05})})}})}}),
           map_of({{"op", "fill_holes"}, {"params", Value::map()}}),
       })},
      {"result_operations",
       Value::list({
           map_of({{"op", "spectral.ndvi"}, {"params", ndvi}}),
           map_of({{"op", "generic.area"},
                   {"params", map_of({{"unit", "mm2"}, {"pixel_size", 0.1}})}}),
       })},
  });
}

TEST(YamlFile, WorkflowIsWrittenByteForByteAndReadBack) {
  TempDir dir;
  const fs::path file = dir / "workflow.yaml";
  const Value wf = sample_workflow();
  save_yaml(file, wf);
  const std::string written = read_file(file);
  EXPECT_EQ(written, read_file(kData / "workflow.yaml"));
  // The long note folds at a blank after column 80.
  EXPECT_NE(written.find("of the\n      mean, so"), std::string::npos);

  const Value back = load_yaml(file);
  EXPECT_EQ(back, wf);
  // int stays int, real stays real, "3" stays text, null stays null.
  const Value& params = back.at("result_operations").as_list()[0].at("params");
  EXPECT_TRUE(params.at("bins").is_int());
  EXPECT_TRUE(params.at("scale").is_real());
  EXPECT_EQ(params.at("label"), Value("3"));
  EXPECT_EQ(params.at("show_legend"), Value("true"));
  EXPECT_TRUE(params.at("reference").is_null());
  EXPECT_EQ(back.at("mask_operations").as_list()[1].at("params").at("rects").as_list()[1],
            Value::list({70.0, 40.0, 5.0, 1e-05}));
  // Sorted keys at the top level as well.
  std::vector<std::string> keys;
  for (const auto& [k, v] : back.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mask_operations", "result_operations", "title"}));
}

// How one value is written (as the value of key "v") and that it reads back.
struct ScalarCase {
  Value value;
  const char* line;
};

TEST(YamlText, ScalarsAreQuotedWhenTheyWouldReadBackAsAnotherType) {
  const double inf = std::numeric_limits<double>::infinity();
  const ScalarCase cases[] = {
      {"word", "v: word"},
      {"1.0", "v: '1.0'"},
      {"3", "v: '3'"},
      {"007", "v: '007'"},
      {"0x1F", "v: '0x1F'"},
      {"1:30", "v: '1:30'"},
      {".inf", "v: '.inf'"},
      {"1.0e+5", "v: '1.0e+5'"},
      {"1e5", "v: 1e5"},  // no float in YAML 1.1 without a decimal point
      {"true", "v: 'true'"},
      {"yes", "v: 'yes'"},
      {"Off", "v: 'Off'"},
      {"y", "v: y"},
      {"null", "v: 'null'"},
      {"~", "v: '~'"},
      {"", "v: ''"},
      {"2024-01-01", "v: '2024-01-01'"},
      {"=", "v: '='"},
      {"<<", "v: '<<'"},
      {"a: b", "v: 'a: b'"},
      {"- a", "v: '- a'"},
      {"#x", "v: '#x'"},
      {"x #y", "v: 'x #y'"},
      {"a:b", "v: a:b"},
      {" lead", "v: ' lead'"},
      {"it's", "v: it's"},
      {"'s'", "v: '''s'''"},
      {"tab\there", "v: \"tab\\there\""},
      {"caf\xC3\xA9", "v: \"caf\\xE9\""},
      {"\xE4\xB8\xAD", "v: \"\\u4E2D\""},
      {"\xF0\x9F\x98\x80", "v: \"\\U0001F600\""},
      {"back\\slash", "v: back\\slash"},
      {256, "v: 256"},
      {-7, "v: -7"},
      {256.0, "v: 256.0"},
      {0.1, "v: 0.1"},
      {1e-05, "v: 1.0e-05"},
      {1.5e-05, "v: 1.5e-05"},
      {1e16, "v: 1.0e+16"},
      {-0.0, "v: -0.0"},
      {inf, "v: .inf"},
      {-inf, "v: -.inf"},
      {std::numeric_limits<double>::quiet_NaN(), "v: .nan"},
      {true, "v: true"},
      {false, "v: false"},
      {Value(), "v: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::repr(c.value));
    const Value doc = map_of({{"v", c.value}});
    const std::string text = yaml_text(doc);
    EXPECT_EQ(text, std::string(c.line) + "\n");
    const Value back = parse_yaml(text).at("v");
    if (c.value.is_real() && std::isnan(c.value.as_real())) {
      EXPECT_TRUE(back.is_real() && std::isnan(back.as_real()));
    } else {
      EXPECT_EQ(back, c.value);
      if (c.value.is_real()) {
        EXPECT_EQ(std::signbit(back.as_real()), std::signbit(c.value.as_real()));
      }
    }
  }
}

TEST(YamlText, KeysFollowTheSameQuotingRules) {
  const Value doc = map_of({{"true", 1}, {"1", 2}, {"plain", 3}, {"", 4}});
  EXPECT_EQ(yaml_text(doc), "'': 4\n'1': 2\nplain: 3\n'true': 1\n");
  EXPECT_EQ(parse_yaml(yaml_text(doc)), doc);
}

TEST(YamlText, BlockLayout) {
  EXPECT_EQ(yaml_text(Value::map()), "{}\n");
  const Value doc = map_of({
      {"b",
       Value::list({1, Value::list({2, 3}), map_of({{"x", Value::list()}, {"a", Value::map()}})})},
      {"a", map_of({{"k", Value::list({"s"})}})},
  });
  EXPECT_EQ(yaml_text(doc),
            "a:\n"
            "  k:\n"
            "  - s\n"
            "b:\n"
            "- 1\n"
            "- - 2\n"
            "  - 3\n"
            "- a: {}\n"
            "  x: []\n");
  EXPECT_EQ(parse_yaml(yaml_text(doc)), doc);
}

TEST(YamlText, LongTextsFoldAndReadBack) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  const std::string lines_text = "first line\nsecond line";
  const std::string accented = "caf\xC3\xA9 " + words;
  for (const std::string& s : {words, lines_text, accented}) {
    const Value doc = map_of({{"text", s}});
    const std::string out = yaml_text(doc);
    EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(parse_yaml(out), doc) << out;
  }
}

TEST(YamlText, VeryLongScalarsAreTypedWithoutTrouble) {
  const std::string digits = "1" + std::string(200000, '5');
  const std::string underscored = "1" + std::string(200000, '_') + "2";
  const Value doc = map_of({{"digits", digits}, {"under", underscored}, {"real", digits + ".5"}});
  const std::string text = yaml_text(doc);
  EXPECT_NE(text.find("digits: '1555"), std::string::npos);
  EXPECT_EQ(parse_yaml(text), doc);
  EXPECT_EQ(parse_yaml("v: " + underscored).at("v"), Value(12));
  EXPECT_TRUE(parse_yaml("v: " + digits + ".5").at("v").is_real());
  EXPECT_THROW(parse_yaml("v: " + digits), YamlError);  // beyond 64 bits
}

TEST(YamlText, ImagesCannotBeWritten) {
  const Value doc = map_of({{"a", map_of({{"img", Value(Image::zeros(2, 2, DType::UInt8))}})}});
  try {
    yaml_text(doc);
    FAIL() << "no failure";
  } catch (const YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot represent an object"), std::string::npos);
  }
}

// How a plain scalar written by hand or by another program is typed.
TEST(YamlRead, PlainScalarsAreTypedByYaml11Rules) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, Value> cases[] = {
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"yes", true},
      {"No", false},
      {"ON", true},
      {"off", false},
      {"True", true},
      {"y", "y"},
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"1_000", 1000},
      {"007", 7},
      {"08", "08"},
      {"0o17", "0o17"},
      {"0b101", 5},
      {"-0x_1f", -31},
      {"1:30", 90},
      {"-1:30:00", -5400},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", "-.5"},
      {"1.5e+3", 1500.0},
      {"1.5E-3", 0.0015},
      {"1e5", "1e5"},
      {"1:30.5", 90.5},
      {".inf", inf},
      {"-.Inf", -inf},
      {"2024-01-01", "2024-01-01"},
      {"2024-1-1 10:00:00", "2024-1-1 10:00:00"},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"a1", "a1"},
      {"=", "="},
  };
  for (const auto& [plain, expected] : cases) {
    SCOPED_TRACE(plain);
    const Value doc = parse_yaml(std::string("v: ") + plain + "\n");
    EXPECT_EQ(doc.at("v"), expected);
  }
  EXPECT_TRUE(std::isnan(parse_yaml("v: .NaN").at("v").as_real()));
  EXPECT_THROW(parse_yaml("v: 9223372036854775808"), YamlError);
}

TEST(YamlRead, QuotedScalarsAndStandardTags) {
  const Value doc = parse_yaml(
      "a: '1.0'\n"
      "b: \"true\"\n"
      "c: !!str 1\n"
      "d: !!int '7'\n"
      "e: !!float 3\n"
      "f: !!binary aGVsbG8=\n"
      "g: !!set {x, y}\n"
      "h: !!omap [x: 1, y: 2]\n"
      "i: !!null ''\n"
      "j: ! 5\n"
      "l: ! '5'\n"
      "k: \"caf\\xE9 \\u4E2D\"\n");
  EXPECT_EQ(doc.at("a"), Value("1.0"));
  EXPECT_EQ(doc.at("b"), Value("true"));
  EXPECT_EQ(doc.at("c"), Value("1"));
  EXPECT_EQ(doc.at("d"), Value(7));
  EXPECT_EQ(doc.at("e"), Value(3.0));
  EXPECT_EQ(doc.at("f"), Value("hello"));
  EXPECT_EQ(doc.at("g"), map_of({{"x", Value()}, {"y", Value()}}));
  EXPECT_EQ(doc.at("h"), Value::list({Value::list({"x", 1}), Value::list({"y", 2})}));
  EXPECT_TRUE(doc.at("i").is_null());
  // The non-specific tag types its scalar implicitly, even a quoted one.
  EXPECT_EQ(doc.at("j"), Value(5));
  EXPECT_EQ(doc.at("l"), Value(5));
  EXPECT_EQ(doc.at("k"), Value("caf\xC3\xA9 \xE4\xB8\xAD"));
}

TEST(YamlRead, KeysAreTextsAndMergeKeysMerge) {
  const Value doc = parse_yaml(
      "1: int\n"
      "null: none\n"
      "true: bool\n"
      "base: &b {p: 1, q: 2}\n"
      "other: &o {r: 5}\n"
      "derived:\n"
      "  <<: [*o, *b]\n"
      "  q: 3\n"
      "  s: 4\n"
      "again: *b\n"
      "a: 1\n"
      "a: 2\n");
  EXPECT_EQ(doc.at("1"), Value("int"));
  EXPECT_EQ(doc.at("null"), Value("none"));
  EXPECT_EQ(doc.at("true"), Value("bool"));
  const Value& d = doc.at("derived");
  EXPECT_EQ(d, map_of({{"p", 1}, {"q", 3}, {"r", 5}, {"s", 4}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"p", "q", "r", "s"}));
  EXPECT_EQ(doc.at("again"), doc.at("base"));
  EXPECT_EQ(doc.at("a"), Value(2));  // a repeated key: the last value wins
}

TEST(YamlRead, Failures) {
  const char* const bad[] = {
      "a: [1\n",                     // not valid YAML
      "a: 1\n---\nb: 2\n",           // a second document
      "a: !!python/tuple [1, 2]\n",  // not a standard tag
      "a: !foo 1\n",                 // local tag
      "a: !!int abc\n",              // tag and text disagree
      "a: !!bool maybe\n",
      "a: !!seq {x: 1}\n",
      "a: *nowhere\n",        // undefined alias
      "a: &x 1\nb: &x 2\n",   // duplicate anchor
      "a: &x [1, *x]\n",      // recursive alias
      "? [1]\n: 2\n",         // a sequence as a key
      "a:\n  <<: 5\n",        // merge of a scalar
      "a: \"\\xff\" \xff\n",  // invalid UTF-8
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_yaml(text, "w.yaml"), YamlError);
  }
  try {
    parse_yaml("a: 1\nb: [2\n", "w.yaml");
    FAIL();
  } catch (const YamlError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("in \"w.yaml\", line"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

// `levels` levels of ten aliases over a list of ten texts, the last level
// used `uses` times.
std::string alias_bomb(int levels, int uses) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= levels; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
  }
  doc += "all: [";
  for (int k = 0; k < uses; ++k) doc += (k ? ", *a" : "*a") + std::to_string(levels);
  return doc + "]\n";
}

TEST(YamlRead, AliasBombIsRefused) {
  const struct {
    std::string doc;
    const char* says;
  } cases[] = {
      {alias_bomb(9, 1), "more than 1000000 nodes"},  // a thousand million nodes
      // 900,000 nodes, just under the node limit, from 300 bytes.
      {alias_bomb(4, 7), "more than 33554432 bytes once read"},
  };
  for (const auto& c : cases) {
    try {
      parse_yaml(c.doc);
      FAIL() << "no failure";
    } catch (const YamlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Below the limits the same shape expands fully.
  const Value small = parse_yaml("a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n");
  EXPECT_EQ(small.at("c").as_list()[1].as_list()[0], Value::list({"x", "x"}));
  EXPECT_EQ(parse_yaml(alias_bomb(3, 7)).at("all").as_list().size(), 7u);
  // So does the largest workflow a run writes: 20,000 locked regions.
  std::string regions = "params:\n  _saved_regions:\n";
  for (int i = 1; i <= 20000; ++i) {
    const std::string n = std::to_string(i);
    regions +=
        "  - {index: " + n + ", label: '" + n + "', x: " + n + ", y: 0, width: 2, height: 3}\n";
  }
  EXPECT_EQ(parse_yaml(regions).at("params").at("_saved_regions").as_list().size(), 20000u);
}

TEST(YamlRead, DeepNestingIsRefused) {
  const std::string flow = "a: " + std::string(10000, '[') + std::string(10000, ']') + "\n";
  std::string block = "a:\n";
  for (int i = 0; i < 10000; ++i) block += "- ";
  block += "x\n";
  // Aliases can stack nesting without the text being deep.
  std::string chain = "l0: &l0 " + std::string(150, '[') + std::string(150, ']') + "\n";
  chain += "l1: &l1 " + std::string(100, '[') + "*l0" + std::string(100, ']') + "\n";
  for (const std::string& doc : {flow, block, chain}) {
    try {
      parse_yaml(doc);
      FAIL() << "no failure";
    } catch (const YamlError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 200 levels"), std::string::npos)
          << e.what();
    }
  }
  // 200 levels (the top mapping and 199 sequences) are accepted.
  const Value ok = parse_yaml("a: " + std::string(199, '[') + std::string(199, ']'));
  EXPECT_TRUE(ok.at("a").is_list());
}

TEST(YamlFile, LoadKinds) {
  TempDir dir;
  write_file(dir / "empty.yaml", "");
  EXPECT_TRUE(load_yaml(dir / "empty.yaml").is_null());
  write_file(dir / "comments.yaml", "# nothing here\n");
  EXPECT_TRUE(load_yaml(dir / "comments.yaml").is_null());
  write_file(dir / "crlf.yaml", "a: 1\r\nb:\r\n- x\r\n");
  EXPECT_EQ(load_yaml(dir / "crlf.yaml"), map_of({{"a", 1}, {"b", Value::list({"x"})}}));
  write_file(dir / "bom.yaml",
             "\xEF\xBB\xBF"
             "a: 1\n");
  EXPECT_EQ(load_yaml(dir / "bom.yaml"), map_of({{"a", 1}}));

  write_file(dir / "list.yaml", "- a\n- b\n");
  try {
    load_yaml(dir / "list.yaml");
    FAIL() << "no failure";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected a mapping at the top level of the YAML document, got a list");
  }
  write_file(dir / "text.yaml", "just text\n");
  EXPECT_THROW(load_yaml(dir / "text.yaml"), TypeError);

  try {
    load_yaml(dir / "missing.yaml");
    FAIL() << "no failure";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + path_text(dir / "missing.yaml") + "'");
  }
  EXPECT_THROW(load_yaml(dir.path()), RuntimeError);
}

// A pipe would block the reader and a device never ends: only regular
// files are read, and no larger than the bound.
TEST(YamlFile, OnlyRegularFilesWithinTheBound) {
  TempDir dir;
  const fs::path fifo = dir / "fifo.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big.yaml";
  write_file(big, "a: 1\n");
  fs::resize_file(big, kYamlMaxFileBytes + 1);
  const struct {
    fs::path file;
    std::string says;
  } cases[] = {
      {fifo, "Not a regular file: '" + path_text(fifo) + "'"},
      {"/dev/zero", "Not a regular file: '/dev/zero'"},
      {big, "Workflow file too large: '" + path_text(big) +
                "' (a workflow file holds at most 16777216 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      load_yaml(c.file);
      FAIL() << "no failure";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
  fs::resize_file(big, kYamlMaxFileBytes);
  EXPECT_THROW(load_yaml(big), YamlError);  // read: NUL bytes are no YAML
}

TEST(YamlFile, SaveEscapesAndReplaces) {
  TempDir dir;
  const fs::path file = dir / "w.yaml";
  write_file(file, "old content that is longer than the new one\n");
  const Value doc = map_of({{"title", "Caf\xC3\xA9"}});
  save_yaml(file, doc);
  EXPECT_EQ(read_file(file), "title: \"Caf\\xE9\"\n");
  EXPECT_EQ(load_yaml(file), doc);
  save_yaml(file, Value::map());
  EXPECT_EQ(read_file(file), "{}\n");
  EXPECT_EQ(load_yaml(file), Value::map());
}

TEST(YamlFile, SaveFailuresLeaveFilesAlone) {
  TempDir dir;
  const fs::path file = dir / "w.yaml";
  write_file(file, "keep: me\n");

  for (const Value& data : {Value::list({1}), Value(), Value("text")}) {
    try {
      save_yaml(file, data);
      FAIL() << "no failure";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("data must be a mapping, not ") + data.kind_phrase());
    }
  }
  EXPECT_THROW(save_yaml(file, map_of({{"img", Value(Image::zeros(1, 1, DType::Bool))}})),
               YamlError);
  EXPECT_EQ(read_file(file), "keep: me\n");

  const fs::path missing = dir / "no_such_folder" / "w.yaml";
  EXPECT_THROW(save_yaml(missing, map_of({{"a", 1}})), FileNotFoundError);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// A disk that fills up part-way through the write, made by a file-size limit
// (this test's process only).
TEST(YamlFile, AWriteThatFailsPartWayKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "w.yaml";
  write_file(file, "keep: me\n");
  const Value doc = map_of({{"title", std::string(8192, 'x')}});
  bool failed = false;
  test::with_file_size_limit(4096, [&] {
    try {
      save_yaml(file, doc);
    } catch (const RuntimeError&) {
      failed = true;
    }
  });
  EXPECT_TRUE(failed);
  EXPECT_EQ(read_file(file), "keep: me\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vx

// YAML documents found by fuzzing the workflow loader.
#include <gtest/gtest.h>

#include <string>

#include "core/serialisation.h"

namespace vx {
namespace {

// Five levels of ten aliases over one text, the last level used `uses`
// times: with 7 uses 900,000 nodes (below the node limit), holding 3.6 GB of
// text from a 4 KB file when the text is 4,000 bytes long.
std::string long_text_bomb(size_t text_size, int uses) {
  std::string doc = "title: &a \"" + std::string(text_size, 'x') + "\"\n";
  std::string prev = "a";
  for (const char* name : {"b", "c", "d", "e", "f"}) {
    doc += std::string(name) + ": &" + name + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", *" : "*") + prev;
    doc += "]\n";
    prev = name;
  }
  doc += "mask_operations: [";
  for (int k = 0; k < uses; ++k) doc += k ? ", *f" : "*f";
  doc += "]\n";
  return doc;
}

TEST(YamlFuzzRegressions, AliasesOfALongTextAreRefused) {
  // 3.6 GB of text from the fuzzer's file, and 42 MB.
  for (const std::string& doc : {long_text_bomb(4000, 7), long_text_bomb(200, 1)}) {
    ASSERT_LT(doc.size(), 4500u);
    try {
      parse_yaml(doc, "workflow.yaml");
      FAIL() << "no failure";
    } catch (const YamlError& e) {
      EXPECT_STREQ(e.what(),
                   "document expands to more than 33554432 bytes once read in \"workflow.yaml\", "
                   "line 1, column 1");
    }
  }
  // Below the limit the same shape is read in full (4 MB of text in 234,575
  // values).
  const Value small = parse_yaml(long_text_bomb(20, 1));
  EXPECT_EQ(small.at("mask_operations")
                .as_list()[0]
                .as_list()[9]
                .as_list()[9]
                .as_list()[9]
                .as_list()[9]
                .as_list()[9],
            Value(std::string(20, 'x')));
}

// Text that is not aliased counts once, however long.
TEST(YamlFuzzRegressions, LongTextWithoutAliasesIsRead) {
  const std::string text(1 << 20, 'y');
  const Value doc = parse_yaml("a: " + text + "\nb: [" + text + ", " + text + "]\n");
  EXPECT_EQ(doc.at("b").as_list()[1], Value(text));
}

}  // namespace
}  // namespace vx

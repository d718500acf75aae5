/*
 * Checks the conversions between a Workflow, its mapping form and YAML text. Sample workflows are
 * built in code, turned into a Value by to_dict, sent through YAML in memory and through a file,
 * and read back by from_dict. One comparison helper then checks values, value kinds and step order
 * on both routes. Hand-written YAML covers what from_dict tolerates, and a table of malformed
 * forms fixes the exact error kind and message for each refusal.
 */
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.h"
#include "core/serialisation.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

// Builds the expected form by hand, without calling to_dict, so that a mistake in to_dict cannot
// hide in the expectation as well.
Value empty_form(const std::string& title) {
  ValueMap m;
  m["title"] = title;
  m["mask_operations"] = Value::list();
  m["result_operations"] = Value::list();
  return Value(std::move(m));
}

// A workflow with what workflow files carry: repeated keys, nested lists
// and maps, every scalar kind, texts that look like other kinds, and the
// regions a region operation stored during a run.
Workflow rich_workflow() {
  Workflow wf = new_workflow("Leaf disc: 24 h");
  wf.mask_operations.push_back(mask_op("threshold_mask", {{"threshold", 0.25}, {"channel", "F0"}}));
  ValueMap saved;
  saved["index"] = 0;
  saved["label"] = "1";
  saved["bbox"] = Value::list({3, 4, 10, 12});
  wf.mask_operations.push_back(mask_op(
      "roi_finder",
      {{"lock_regions", true}, {"min_area", 100}, {"_saved_regions", Value::list({saved})}}));
  // The same operation as the first step, with a whole 1 where that one has the real 0.25, and a
  // null parameter. Storing steps by name would merge the two and lose one.
  wf.mask_operations.push_back(mask_op("threshold_mask", {{"threshold", 1}, {"note", nullptr}}));
  // Written to YAML without quotes, "1.0", "true" and the empty text would come back as a number,
  // a flag and a null. These entries make the round trip prove that texts stay texts.
  wf.result_operations.push_back(
      result_op("photosynthesis.vi", {{"colormap", "1.0"},
                                      {"flag", "true"},
                                      {"empty", ""},
                                      {"range", Value::list({0.0, 1e-05})}}));
  wf.result_operations.push_back(result_op("spectral.ndvi"));
  wf.result_operations.push_back(ResultOperationConfig{
      "multi_box",
      {{"rects", Value::list({Value::list({10.5, 20, 5, 5}), Value::list({1, 2, 3, 4})})}}});
  // Filled on purpose: to_dict must leave it out, and a workflow read back must have it empty.
  wf.enabled_operations_cache = {"spectral.ndvi"};
  return wf;
}

TEST(WorkflowModel, NewWorkflowHasEmptyChains) {
  const Workflow wf = new_workflow("untitled");
  EXPECT_EQ(wf.to_dict(), empty_form("untitled"));
  EXPECT_TRUE(wf.enabled_operations_cache.empty());
}

TEST(WorkflowModel, ConfigsOwnTheirParameters) {
  EXPECT_TRUE(mask_op("threshold_mask").params.empty());

  ParamMap values{{"x", 1}, {"rects", Value::list({1, 2})}};
  MaskOperationConfig a = mask_op("box_roi", values);
  const MaskOperationConfig b = mask_op("box_roi", values);
  ASSERT_EQ(a.params.size(), 2u);
  EXPECT_EQ(a.params.at("x"), Value(1));
  EXPECT_EQ(a.params.at("rects"), Value::list({1, 2}));

  values["x"] = 2;    // the caller's map
  a.params["y"] = 3;  // one config's map
  EXPECT_EQ(a.params.at("x"), Value(1));
  // Still 2: the "y" added to a went into a's own map, although both configs were built from the
  // same values.
  EXPECT_EQ(b.params.size(), 2u);
  EXPECT_EQ(b.params.at("x"), Value(1));
}

TEST(WorkflowModel, MappingFormHoldsOnlyOpAndParams) {
  const Value form = rich_workflow().to_dict();
  ASSERT_TRUE(form.is_map());
  EXPECT_EQ(form.as_map().size(), 3u);  // the cache is runtime state only
  const ValueList& steps = form.at("mask_operations").as_list();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].as_map().size(), 2u);
  EXPECT_EQ(steps[0].at("op"), Value("threshold_mask"));
  EXPECT_EQ(steps[2].at("op"), Value("threshold_mask"));
  EXPECT_EQ(steps[1].at("params").at("_saved_regions").as_list().size(), 1u);
  // Step 1 is spectral.ndvi, created without parameters. Its 'params' key is still written, as an
  // empty mapping.
  EXPECT_EQ(form.at("result_operations").as_list()[1].at("params"), Value::map());
}

// Equality has to ignore the cache: for rich_workflow the written side holds one entry while the
// read side must hold none. The field checks after the first line show which part differs when the
// whole does. The size checks are ASSERTs because the loops index both lists by the same i; they
// leave only this helper, not the calling test.
void expect_same_workflow(const Workflow& read, const Workflow& written) {
  EXPECT_EQ(read, written);
  EXPECT_EQ(read.title, written.title);
  ASSERT_EQ(read.mask_operations.size(), written.mask_operations.size());
  for (size_t i = 0; i < read.mask_operations.size(); ++i) {
    EXPECT_EQ(read.mask_operations[i].op, written.mask_operations[i].op);
    // Values and their kinds (1 stays an int, 0.25 a real, "1.0" a text).
    EXPECT_EQ(Value(read.mask_operations[i].params), Value(written.mask_operations[i].params));
  }
  ASSERT_EQ(read.result_operations.size(), written.result_operations.size());
  for (size_t i = 0; i < read.result_operations.size(); ++i) {
    EXPECT_EQ(read.result_operations[i].op, written.result_operations[i].op);
    EXPECT_EQ(Value(read.result_operations[i].params), Value(written.result_operations[i].params));
  }
  EXPECT_TRUE(read.enabled_operations_cache.empty());
}

TEST(WorkflowModel, RoundTripsThroughYaml) {
  for (const Workflow& wf : {new_workflow("untitled"), rich_workflow()}) {
    SCOPED_TRACE(wf.title);
    // In memory and through a file, as the controller saves and loads.
    expect_same_workflow(Workflow::from_dict(parse_yaml(yaml_text(wf.to_dict()))), wf);
    test::TempDir dir;
    save_yaml(dir / "workflow.yaml", wf.to_dict());
    const Workflow loaded = Workflow::from_dict(load_yaml(dir / "workflow.yaml"));
    expect_same_workflow(loaded, wf);
    // A loaded workflow writes the same file again.
    EXPECT_EQ(yaml_text(loaded.to_dict()), yaml_text(wf.to_dict()));
  }
}

TEST(WorkflowModel, ReadsHandWrittenForms) {
  // One text holds several tolerated cases: a title that YAML reads as a number becomes the text
  // "2024", a step without 'params' gets an empty map, a missing result_operations gives an empty
  // chain, and an unknown key is dropped.
  const Workflow wf =
      Workflow::from_dict(parse_yaml("title: 2024\n"
                                     "mask_operations:\n"
                                     "- op: threshold_mask\n"
                                     "- op: box_roi\n"
                                     "  params: {rects: [[1, 2, 3, 4]]}\n"
                                     "extra: ignored\n"));
  EXPECT_EQ(wf.title, "2024");
  ASSERT_EQ(wf.mask_operations.size(), 2u);
  EXPECT_TRUE(wf.mask_operations[0].params.empty());
  EXPECT_EQ(wf.mask_operations[1].params.at("rects"), Value::list({Value::list({1, 2, 3, 4})}));
  EXPECT_TRUE(wf.result_operations.empty());

  // A null title reads as empty text. The title key alone is enough for the mapping to count as a
  // workflow.
  EXPECT_EQ(Workflow::from_dict(parse_yaml("title: null\n")), new_workflow(""));
}

TEST(WorkflowModel, MalformedFormsFailWithClearErrors) {
  struct Case {
    const char* yaml;
    const char* kind;
    const char* message;
  };
  // Messages are compared in full, so rewording one in from_dict means changing it here too. In
  // the list with {op: a} first, the error must name index 1, which shows that a step without
  // 'params' passes and that the index counts from zero.
  const Case cases[] = {
      {"[1, 2]", "TypeError", "Workflow: expected a mapping, got a list"},
      {"title: [a]", "TypeError", "Workflow: 'title' must be text, got a list"},
      {"mask_operations: threshold_mask", "TypeError",
       "Workflow: 'mask_operations' must be a list, got a text"},
      {"result_operations: {op: x}", "TypeError",
       "Workflow: 'result_operations' must be a list, got a mapping"},
      {"mask_operations: [threshold_mask]", "TypeError",
       "Workflow: mask_operations[0] must be a mapping, got a text"},
      {"mask_operations: [{op: a}, {params: {}}]", "ValueError",
       "Workflow: mask_operations[1] has no 'op'"},
      {"result_operations: [{op: 3}]", "TypeError",
       "Workflow: result_operations[0]: 'op' must be text, got a whole number"},
      {"mask_operations: [{op: a, params: [1]}]", "TypeError",
       "Workflow: mask_operations[0]: 'params' must be a mapping, got a list"},
      // Some other document: none of the workflow's keys.
      {"steps: [{op: threshold_mask}]\nname: mine", "ValueError",
       "Workflow: the mapping holds none of 'title', 'mask_operations' and "
       "'result_operations'"},
      {"{}", "ValueError",
       "Workflow: the mapping holds none of 'title', 'mask_operations' and "
       "'result_operations'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Value form;
    // The reader refuses a top level that is not a mapping itself.
    if (c.yaml[0] == '[') {
      // Built directly so that from_dict's own check for a mapping is reached; going through
      // parse_yaml would stop at the reader's error.
      form = Value::list({1, 2});
    } else {
      form = parse_yaml(c.yaml);
    }
    try {
      Workflow::from_dict(form);
      // Without this line a malformed form that from_dict accepts would pass unnoticed, since the
      // checks sit in the catch block.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vx

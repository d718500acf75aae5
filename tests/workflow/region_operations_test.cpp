// The program's own region operations through whole runs: the region lock
// saved into the workflow and restored, and labels from workflow files.
#include <gtest/gtest.h>

#include <set>

#include "core/serialisation.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"
#include "workflow/executor_fakes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

std::set<std::string> folders_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) out.insert(e.path().filename().string());
  }
  return out;
}

ValueMap saved_box(int index, Value label, int x, int y, int w, int h) {
  ValueMap m;
  m["index"] = index;
  m["label"] = std::move(label);
  m["x"] = x;
  m["y"] = y;
  m["width"] = w;
  m["height"] = h;
  return m;
}

TEST(RegionOperationRuns, LockedBoxesAreSavedByTheFirstRunAndRestoredByTheNext) {
  // F0 = r * 10 + c: the threshold keeps rows 3 to 7, one object.
  Workflow wf = new_workflow("lock");
  wf.mask_operations = {
      mask_op("threshold_mask",
              {{"input_channel", "AAA/F0"}, {"threshold", Value::list({30, 79})}}),
      mask_op("roi_finder",
              {{"area_pixels", Value::list({1, 1000})}, {"padding", 1}, {"lock_regions", true}}),
  };
  test::TempDir dir;
  const RunAndSaveResult first = Executor().run_and_save(*test::make_capture(), wf, dir.path());
  // The run works on its own copy; what the region operation kept comes back.
  EXPECT_FALSE(wf.mask_operations[1].params.count("_saved_regions"));
  ASSERT_TRUE(first.region_step_writes);
  EXPECT_EQ(first.region_step_writes->op, "roi_finder");
  ASSERT_TRUE(apply_step_param_writes(wf, *first.region_step_writes));
  const ParamMap& params = wf.mask_operations[1].params;
  ASSERT_TRUE(params.count("_saved_regions"));
  EXPECT_FALSE(params.count("current_mask"));
  EXPECT_EQ(params.at("_saved_regions"), Value(ValueList{saved_box(1, Value("1"), 0, 2, 10, 6)}));
  EXPECT_EQ(folders_in(first.output_folder / "results"), (std::set<std::string>{"roi_1"}));

  // The saved workflow file holds the boxes; a run from it restores them.
  Value file;
  for (const auto& e : fs::directory_iterator(first.output_folder)) {
    if (e.path().extension() == ".yaml") file = load_yaml(e.path());
  }
  ASSERT_TRUE(file.is_map());
  Workflow again = Workflow::from_dict(file);
  EXPECT_EQ(again.mask_operations[1].params.at("_saved_regions"), params.at("_saved_regions"));
  test::LogCapture log;
  Executor().run_and_save(*test::make_capture("E1P1N2"), again, dir.path());
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Using 1 locked regions from workflow"));
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Restored 1 regions from saved coordinates"));
}

TEST(RegionOperationRuns, CraftedLabelsStayInsideTheResultsFolder) {
  Workflow wf = new_workflow("crafted");
  wf.mask_operations = {mask_op(
      "roi_finder", {{"lock_regions", true},
                     {"_saved_regions", Value(ValueList{saved_box(1, Value("../../x"), 0, 0, 4, 4),
                                                        saved_box(2, Value("B"), 4, 4, 4, 4)})}})};
  test::TempDir dir;
  const RunAndSaveResult r = Executor().run_and_save(*test::make_capture(), wf, dir.path());
  EXPECT_EQ(folders_in(r.output_folder / "results"), (std::set<std::string>{"roi_1", "roi_B"}));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename(), "x") << e.path();
    const fs::path rel = fs::relative(e.path(), dir.path());
    EXPECT_NE(*rel.begin(), "..") << e.path();
  }
  // The workflow keeps what the file said.
  EXPECT_EQ(wf.mask_operations[0].params.at("_saved_regions").as_list()[0].at("label"),
            Value("../../x"));
}

}  // namespace
}  // namespace vx

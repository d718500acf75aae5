#pragma once
// Fake mask and region operations and small captures for the executor tests.
//
// Mask operations (registered under these keys while an ExecutorTest runs):
//   "threshold_mask"  F0 > "level" (0 by default), narrowed by current_mask
//   "null_mask"       returns none
//   "failing_mask"    raises RuntimeError "step failed"; std::bad_alloc with
//                     "starve"
//   "fake_roi"        a mask operation that claims to be a region operation
// Region operations:
//   "box_roi"         "boxes": [[x, y, w, h], ...] -> one region per box,
//                     labelled "1", "2", ... or by "labels"; "lock_regions"
//                     stores "_saved_regions"; "fail" raises; declares the
//                     switch "reset_mask_chain"
//   "roi_finder"      no regions
// Result operations:
//   "count.objects"   pixels of the applied mask: metrics, a one-row
//                     "agg_roi_batch" table and an "aggregated_global_row"
//   "broken.op"       reports the error "nothing to measure"
//   "starved.op"      raises std::bad_alloc
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "operations/framework/op_core.h"
#include "operations/mask/op_scan.h"
#include "support/fake_measurements.h"
#include "workflow/executor.h"

namespace vx::test {

// What the fake operations were asked, in call order ("threshold_mask(mask)",
// "box_roi.get_roi_regions(current_mask=none)", ...).
class CallLog {
 public:
  void add(const std::string& call);
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};
CallLog& calls();

// F0[r][c] = r * 10 + c (uint16); a second measurement "BBB" with "G" =
// F0 as float32; 8 rows x 10 columns.
constexpr int kRows = 8;
constexpr int kCols = 10;
std::shared_ptr<CaptureSet> make_capture(const std::string& name = "E1P1N1", ImageSet bands = {});
// A bool mask true inside the box.
Image box_mask(int x, int y, int w, int h, int rows = kRows, int cols = kCols);
// Value list [x, y, w, h].
Value box(int x, int y, int w, int h);

// Registers the fake operations for one test and removes them afterwards.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vx::test

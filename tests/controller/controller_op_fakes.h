#pragma once
// Fake mask and result operations for the controller tests, registered
// while a ControllerOpsTest runs, and small in-memory captures.
//
// Mask operations (key: what apply returns; every call is recorded as
// "<key>(mask)" or "<key>(none)" after its current mask):
//   "threshold_mask"  F0 > "level" (int, default 0); segmentation flags
//   "box_mask"        the box "box" [x, y, w, h] (default the whole frame);
//                     segmentation flags and a preview ("box_mask.preview")
//   "box_roi"         region operation: the box, drawing it in "color"
//                     (default [255, 0, 0]) into viz_overlay
//   "auto_roi"        region operation needing the accumulated mask and
//                     unconstrained in preview: the box, drawn in green
//   "box_crop"        crop: the box, no accumulated mask, unconstrained
//   "draw_crop"       unconstrained, accumulated mask not declared
//   "null_mask"       no mask
//   "failing_mask"    RuntimeError "message" (default "step failed");
//                     std::bad_alloc with "starve"
//   "tally_mask"      the current mask (ValueError without one), recording
//                     its pixel count as the finding "tally"
// Result operations (category folder, key, requirement, parameters):
//   generic        "generic.plain"         none; none
//   generic        "generic.with_mask"     mask pattern "*"; "bins" 10
//   generic        "generic.with_blob"     mask pattern "BLOB_*"; none
//   photosynthesis "photosynthesis.fv_fm"  "PSD"; "low" 0.5, "label" "x"
//   photosynthesis "photosynthesis.light"  any of "PSL", "PMT"; none
//   spectral       "spectral.ndvi"         "SPC" and "CLR"; none
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "core/image.h"
#include "core/value.h"

namespace vx::test {

// Makes the mask rule of "generic.with_blob" raise RuntimeError "rule
// failed" (until the test ends).
void set_mask_rule_failure(bool fails);

// Calls of the fake mask operations, in order.
std::vector<std::string> take_mask_calls();

// A capture "plant" of `rows` x `cols` frames: one measurement per type
// code, each holding "F0" (uint16, r * cols + c) and, when asked, an entry
// without an array.
std::shared_ptr<CaptureSet> small_capture(const std::vector<std::string>& types = {"PSD"},
                                          const std::string& name = "plant", int rows = 6,
                                          int cols = 8, bool with_empty_entry = false);
// A bool mask true inside the box.
Image box_of(int x, int y, int w, int h, int rows = 6, int cols = 8);
// [x, y, w, h].
Value box_value(int x, int y, int w, int h);
// The true pixels of a mask as (row, col) text, for failure messages.
std::string mask_text(const Image& mask);

class ControllerOpsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vx::test

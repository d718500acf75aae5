// The mask chain through the controller: the step cache, the accumulated
// mask and the step-aware preview, overlays, adding and removing steps, and
// the plain preview of the operation being set up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/controller_fakes.h"
#include "controller/controller_op_fakes.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "support/deferred_image.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::box_of;
using test::ControllerOpsTest;
using test::LogCapture;
using test::take_mask_calls;
using Calls = std::vector<std::string>;

// Passed to the controller as its capture reader. The tests put captures into the state
// themselves, so an attempt to load one from a path ends in this error instead of touching the
// disk.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("unexpected read");
}

// Parameters for the box-shaped fakes, measured from the top left corner in pixels. box(2, 0, 6,
// 6) covers columns 2 to 7 and rows 0 to 5, the same order of arguments as box_of, which builds
// the expected mask.
ParamMap box(int x, int y, int w, int h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// F0 > level on the 6 x 8 test frame (F0 = r * 8 + c).
Image above(int level) {
  // Strictly greater, as in the threshold fake. Level 10 leaves out the values 0 to 10 and so sets
  // 48 - 11 = 37 pixels, while level 47 would set none.
  cv::Mat m(6, 8, CV_8U);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) m.at<uint8_t>(r, c) = r * 8 + c > level ? 1 : 0;
  }
  return Image(m, DType::Bool);
}

// Compares which pixels are set and not their stored values, so a 0/1 mask equals a 0/255 one. The
// size test has to come first, because OpenCV cannot compare matrices of different sizes element
// by element. Equal counts alone would accept a shifted mask, which is why the last term looks for
// any position where the two differ.
bool same_mask(const Image& a, const Image& b) {
  return a.same_size(b) &&
         arr::count_nonzero(arr::astype(a, DType::Bool)) ==
             arr::count_nonzero(arr::astype(b, DType::Bool)) &&
         cv::countNonZero((a.mat() != 0) != (b.mat() != 0)) == 0;
}

class ControllerMasks : public ControllerOpsTest {
 protected:
  void SetUp() override {
    ControllerOpsTest::SetUp();
    // Both measurements hold F0 plus one entry without pixels, so each test also runs over an
    // image that cannot be masked. The name matters too: every step adds "_masked" to it, and the
    // tests read the length of the chain from that.
    capture = test::small_capture({"PSD", "CLR"}, "plant", 6, 8, /*with_empty_entry=*/true);
    controller.state.set_current_capture(capture);
  }
  // The workflow with these steps, made current.
  std::shared_ptr<const Workflow> chain(std::vector<MaskOperationConfig> steps) {
    // The workflow is filled in while it is still private to this function, and handed to the
    // controller afterwards. The recorded calls are dropped last, so that whatever set_workflow
    // may have run does not show up in a test's expected list.
    auto wf = std::make_shared<Workflow>(new_workflow("wf"));
    wf->mask_operations = std::move(steps);
    controller.set_workflow(wf);
    take_mask_calls();
    return controller.state.current_workflow();
  }
  // The captures and the workflow of a test live in this controller's state, and a new fixture
  // object per test means that the step cache starts out empty.
  Controller controller{no_reader};
  std::shared_ptr<CaptureSet> capture;
};

TEST_F(ControllerMasks, StepCacheComputesEachStepOnceOnTheStepBefore) {
  // Step 0 keeps the values above 10, step 1 is columns 0 to 3 and step 2 is columns 2 to 7. The
  // second box differs from the first, so the steps can be told apart by their masks.
  chain({mask_op("threshold_mask", {{"level", 10}}), mask_op("box_mask", box(0, 0, 4, 6)),
         mask_op("box_mask", box(2, 0, 6, 6))});
  // Outside the chain: nothing computed.
  EXPECT_FALSE(controller.get_mask_result(-1));
  // Index 3 is one past the last of the three steps. Neither this nor -1 may wrap around or run a
  // step, which the empty call list confirms.
  EXPECT_FALSE(controller.get_mask_result(3));
  EXPECT_TRUE(take_mask_calls().empty());

  const std::shared_ptr<const CaptureSet> step1 = controller.get_mask_result(1);
  ASSERT_TRUE(step1);
  // Asking for step 1 first computes step 0. The threshold receives no mask because nothing
  // precedes it, and the box receives the one the threshold made.
  EXPECT_EQ(take_mask_calls(), (Calls{"threshold_mask(none)", "box_mask(mask)"}));
  EXPECT_EQ(step1->name(), "plant_masked_masked");
  // The capture's mask is that of the step itself, the plain box, and not its intersection with
  // the threshold. The combined effect is found in the images, which carry one mask per step.
  EXPECT_TRUE(same_mask(*step1->mask(), box_of(0, 0, 4, 6)));
  // The images carry both steps' masks.
  EXPECT_EQ(step1->get_measurement("PSD")->masks().size(), 2u);
  // Entries 0 and 1: the step passed through on the way is stored as well as the one asked for.
  EXPECT_EQ(controller.mask_result_cache().size(), 2u);

  // Step 2 starts from the cached step 1; step 1 is a lookup.
  const std::shared_ptr<const CaptureSet> step2 = controller.get_mask_result(2);
  EXPECT_EQ(take_mask_calls(), (Calls{"box_mask(mask)"}));
  // Compares pointers, so the cache has to return the very same capture, not an equal one computed
  // again.
  EXPECT_EQ(controller.get_mask_result(1), step1);
  EXPECT_TRUE(take_mask_calls().empty());
  EXPECT_EQ(step2->get_measurement("CLR")->masks().size(), 3u);
  EXPECT_EQ(capture->get_measurement("PSD")->masks().size(), 0u);  // loaded capture untouched

  // Emptied by the controller's reset, kept by the state's own reset.
  controller.state.reset_system_state();
  // A capture and a one-step chain are set up again so that the cache has one entry to lose.
  // Changing the processing mode leaves the entry in place, and the controller's reset then
  // removes it.
  controller.state.set_current_capture(capture);
  chain({mask_op("threshold_mask")});
  controller.get_mask_result(0);
  controller.set_processing_mode("analysis");
  EXPECT_EQ(controller.mask_result_cache().size(), 1u);
  controller.reset_system_state();
  EXPECT_TRUE(controller.mask_result_cache().empty());
}

// A photograph's images are deferred: the mask steps run for the window
// (the chain, the step-aware preview, the preview of the operation being
// set up) make what they read for themselves, and the loaded capture's
// images stay deferred.
TEST_F(ControllerMasks, StepsLeaveTheLoadedCapturesDeferredImagesDeferred) {
  CaptureSet::Measurements deferred;
  for (const auto& [code, m] : capture->measurements()) {
    ImageSet images;
    for (const auto& [name, image] : m->images()) {
      // The entry without pixels goes in unchanged, since there is nothing to defer. The final
      // loop skips it for the same reason.
      images[name] = image.empty() ? image : test::deferred_copy(image);
    }
    deferred[code] = std::make_shared<test::FakeMeasurement>(code, images);
  }
  const auto photo = std::make_shared<CaptureSet>("photo", nullptr, std::move(deferred));
  controller.state.set_current_capture(photo);
  // The levels rise, so the second mask lies inside the first. Everything above 20 is also above
  // 10, and the chain's result is above(20) whether or not the two are combined.
  chain({mask_op("threshold_mask", {{"level", 10}}), mask_op("threshold_mask", {{"level", 20}})});

  const std::shared_ptr<const CaptureSet> step = controller.get_mask_result(1);
  ASSERT_TRUE(step && step->mask());
  EXPECT_TRUE(same_mask(*step->mask(), above(20)));
  const std::optional<Image> accumulated = controller.build_accumulated_mask();
  ASSERT_TRUE(accumulated);
  EXPECT_TRUE(same_mask(*accumulated, above(20)));
  const Controller::MaskPreview preview = controller.run_mask_preview("box_mask", box(0, 0, 2, 2));
  EXPECT_TRUE(preview.mask);
  // The third route, the preview of the chosen operation, has a level of its own. Its result,
  // above(40), cannot be mistaken for a mask left over from the chain.
  controller.set_mask_operation("threshold_mask", ParamMap{{"level", 40}});
  ASSERT_TRUE(controller.state.preview_mask());
  EXPECT_TRUE(same_mask(*controller.state.preview_mask(), above(40)));

  // Checked after all the routes have run. One route that loaded pixels into the shared image,
  // instead of into a copy of its own, would make holds_pixels() true here.
  for (const auto& [code, m] : photo->measurements()) {
    for (const auto& [name, image] : m->images()) {
      if (!image.empty()) {
        EXPECT_FALSE(image.holds_pixels()) << code << " " << name;
      }
    }
  }
}

TEST_F(ControllerMasks, AFailingStepIsLoggedWithItsIndexAndTriedAgainLater) {
  // Step 1 returns no mask at all, so step 2 has nothing to start from. The request is for step 2,
  // yet the log has to name index 1, where the chain broke.
  const std::shared_ptr<const Workflow> wf =
      chain({mask_op("threshold_mask"), mask_op("null_mask"), mask_op("box_mask")});
  LogCapture log;
  EXPECT_FALSE(controller.get_mask_result(2));
  EXPECT_TRUE(log.contains(
      "Controller.get_mask_result: Failed to compute mask result at index 1 for null_mask - Mask "
      "operation 'null_mask' returned no mask"));
  EXPECT_EQ(controller.mask_result_cache().size(), 1u);  // step 0 stays
  // box_mask is missing from the list: steps after the failing one are not run.
  EXPECT_EQ(take_mask_calls(), (Calls{"threshold_mask(none)", "null_mask(mask)"}));

  // Puts a working operation in the failing step's place. The next request runs that one step,
  // which shows that the failure was not remembered and that step 0 was still usable.
  controller._edit_workflow(
      [](Workflow& w) { w.mask_operations[1] = mask_op("box_mask", box(0, 0, 2, 2)); });
  ASSERT_TRUE(controller.get_mask_result(1));
  EXPECT_EQ(take_mask_calls(), (Calls{"box_mask(mask)"}));

  // reset_mask_chain: masked from the loaded capture again.
  chain({mask_op("threshold_mask"), mask_op("box_mask", {{"reset_mask_chain", true}}),
         mask_op("box_mask")});
  // With the flag set, step 1 ignores step 0 and starts from "plant". One "_masked" and one mask
  // per image are the proof, where an ordinary second step would have two of each.
  EXPECT_EQ(controller.get_mask_result(1)->name(), "plant_masked");
  EXPECT_EQ(controller.get_mask_result(1)->get_measurement("PSD")->masks().size(), 1u);
  // The chain goes on from the step that was reset, not from the loaded capture: step 1 added the
  // first suffix and step 2 the second.
  EXPECT_EQ(controller.get_mask_result(2)->name(), "plant_masked_masked");
  // No capture or no workflow: none.
  controller.state.set_current_capture(nullptr);
  EXPECT_FALSE(controller.get_mask_result(0));
}

TEST_F(ControllerMasks, FindingsGoOntoTheStepsMaskedCaptureNeverTheLoadedOne) {
  // The tally step passes its mask on and records how many pixels it has, so the finding depends
  // on the step before it. The box after it shows whether findings travel along the chain.
  chain({mask_op("threshold_mask", {{"level", 10}}), mask_op("tally_mask"),
         mask_op("box_mask", box(0, 0, 4, 6))});
  // The frame holds the values 0 to 47. Eleven of them, 0 to 10, are not above the level, which
  // leaves 48 - 11 = 37.
  const Value tally(int64_t{37});  // F0 > 10 on the 6 x 8 frame
  // Previews and the accumulated mask run the step on the loaded capture:
  // what it finds is not kept there.
  ASSERT_TRUE(controller.build_accumulated_mask());
  controller.run_mask_preview("box_mask", box(0, 0, 2, 2));
  EXPECT_TRUE(capture->operation_metadata().empty());

  // The step's masked capture carries it, and so do the later ones; the
  // capture before the step does not.
  EXPECT_TRUE(controller.get_mask_result(0)->operation_metadata().empty());
  EXPECT_EQ(controller.get_mask_result(1)->operation_metadata().at("tally"), tally);
  EXPECT_EQ(controller.get_mask_result(2)->operation_metadata().at("tally"), tally);
  EXPECT_TRUE(capture->operation_metadata().empty());

  // A result operation's intermediate run sees the chain's findings.
  controller._edit_workflow(
      [](Workflow& w) { w.result_operations = {result_op("generic.plain")}; });
  // The index is that of the result operation in the workflow, not of a mask step. The run reports
  // the masked capture it used, and that capture has to include the tally from the middle of the
  // chain.
  const auto intermediate = controller.generate_operation_intermediate_results(0);
  ASSERT_TRUE(intermediate);
  EXPECT_EQ(intermediate->masked_capture_used->operation_metadata().at("tally"), tally);
  EXPECT_TRUE(capture->operation_metadata().empty());
}

TEST_F(ControllerMasks, AChangedParameterRecomputesThatStepAndTheLaterOnes) {
  // Every step lets row 2, column 3 through: 2 * 8 + 3 = 19 is above 10, and column 3 lies in 0 to
  // 3 as well as in 2 to 7. A change to a single step can therefore be followed at this one pixel.
  chain({mask_op("threshold_mask", {{"level", 10}}), mask_op("box_mask", box(0, 0, 4, 6)),
         mask_op("box_mask", box(2, 0, 6, 6))});
  // F0 at row 2, column 3 (19) passes the threshold and both boxes.
  const auto f0_at_2_3 = [](const CaptureSet& c) {
    return arr::astype(c.get_band("F0"), DType::Float64).mat().at<double>(2, 3);
  };
  // Held so that the end of the test can compare pointers and show that step 0 survived both
  // edits.
  const std::shared_ptr<const CaptureSet> step0 = controller.get_mask_result(0);
  EXPECT_EQ(f0_at_2_3(*controller.get_mask_result(2)), 19.0);
  take_mask_calls();

  // Step 1 no longer holds column 3: steps 1 and 2 are computed again.
  controller.update_mask_param(1, "w", 3);
  EXPECT_EQ(controller.mask_result_cache().size(), 1u);
  const std::shared_ptr<const CaptureSet> step2 = controller.get_mask_result(2);
  EXPECT_EQ(take_mask_calls(), (Calls{"box_mask(mask)", "box_mask(mask)"}));
  EXPECT_TRUE(same_mask(*controller.get_mask_result(1)->mask(), box_of(0, 0, 3, 6)));
  // The second box still covers column 3, but it works on the images of step 1, where the pixel is
  // now masked out. A stale step 1 would give 19 here.
  EXPECT_EQ(f0_at_2_3(*step2), 0.0);
  EXPECT_EQ(controller.get_mask_result(0), step0);

  // Counted from the end: only the last step goes.
  controller.update_mask_param(-1, "w", 1);
  EXPECT_EQ(controller.mask_result_cache().size(), 2u);
  EXPECT_TRUE(same_mask(*controller.get_mask_result(2)->mask(), box_of(2, 0, 1, 6)));
}

TEST_F(ControllerMasks, OverlaysOfRegionStepsMergeWithTheLaterOnTop) {
  // The first region covers columns 0 to 3 in one colour and the second columns 2 to 5 in another.
  // Column 0 belongs to the first alone, column 3 to both, column 5 to the second alone and column
  // 7 to neither.
  chain({mask_op("box_roi", box(0, 0, 4, 6)), mask_op("auto_roi", box(2, 0, 4, 6)),
         mask_op("threshold_mask")});
  const std::shared_ptr<const CaptureSet> first = controller.get_mask_result(0);
  const std::shared_ptr<const CaptureSet> second = controller.get_mask_result(1);
  ASSERT_TRUE(first->viz_overlay());
  ASSERT_TRUE(second->viz_overlay());
  const cv::Mat& o = second->viz_overlay()->mat();
  EXPECT_EQ(o.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));  // first drawing only
  EXPECT_EQ(o.at<cv::Vec3b>(0, 3), cv::Vec3b(0, 255, 0));  // both: the second on top
  EXPECT_EQ(o.at<cv::Vec3b>(0, 5), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(o.at<cv::Vec3b>(0, 7), cv::Vec3b(0, 0, 0));
  // The merge must write to a new picture. Drawing the second region into the first step's overlay
  // would change a capture that is still cached, and this pixel would take the second colour.
  EXPECT_EQ(first->viz_overlay()->mat().at<cv::Vec3b>(0, 3), cv::Vec3b(255, 0, 0));
  EXPECT_FALSE(controller.get_mask_result(2)->viz_overlay());  // not carried past a threshold
}

TEST_F(ControllerMasks, AccumulatedMaskSkipsStepsWithoutMaskAndStopsAtAFailure) {
  // A step that returns no mask is passed over here, whereas get_mask_result treats it as a
  // failure and gives up. The box therefore still runs, and receives the threshold's mask.
  chain({mask_op("threshold_mask", {{"level", 10}}), mask_op("null_mask"),
         mask_op("box_mask", box(0, 0, 3, 3))});
  std::optional<Image> acc = controller.build_accumulated_mask();
  EXPECT_EQ(take_mask_calls(),
            (Calls{"threshold_mask(none)", "null_mask(mask)", "box_mask(mask)"}));
  // The result is the last step's own mask, not an intersection. The box includes pixels such as
  // (0, 0) with value 0, which the threshold at 10 had left out.
  EXPECT_TRUE(same_mask(*acc, box_of(0, 0, 3, 3)));
  // The argument names the operation to stop before. Up to the box the threshold's mask stands;
  // before the threshold there is none yet, so the next call returns nothing.
  EXPECT_TRUE(same_mask(*controller.build_accumulated_mask("box_mask"), above(10)));
  EXPECT_FALSE(controller.build_accumulated_mask("threshold_mask"));
  EXPECT_TRUE(controller.mask_result_cache().empty());  // the cache is not used

  chain({mask_op("threshold_mask", {{"level", 10}}), mask_op("failing_mask"), mask_op("box_mask")});
  LogCapture log;
  // An exception ends the walk, but what had been gathered by then is still returned. The box
  // after the failing step is not run, as the call list below confirms.
  EXPECT_TRUE(same_mask(*controller.build_accumulated_mask(), above(10)));
  EXPECT_TRUE(
      log.has("ERROR", "Controller.build_accumulated_mask: Failed on failing_mask - step failed"));
  EXPECT_EQ(take_mask_calls(), (Calls{"threshold_mask(none)", "failing_mask(mask)"}));

  chain({});
  EXPECT_FALSE(controller.build_accumulated_mask());
}

TEST_F(ControllerMasks, PreviewGetsAndIntersectsTheAccumulatedMaskAsItsClassSays) {
  chain({mask_op("threshold_mask", {{"level", 10}})});
  // Covers the whole 6 x 8 frame. An unconstrained preview then has all 48 pixels set and an
  // intersected one equals the chain's mask, so the two cases cannot look alike.
  const ParamMap whole = box(0, 0, 8, 6);
  // Two separate questions per operation: whether it is handed the accumulated mask, and whether
  // its result is cut down to that mask. draw_crop shows that the first can hold without the
  // second.
  struct Case {
    const char* op;
    const char* call;  // what the previewed operation received
    bool intersected;
  } cases[] = {
      {"box_mask", "box_mask.preview(mask)", true},  // segmentation, with its own preview
      {"box_roi", "box_roi(none)", false},
      {"auto_roi", "auto_roi(mask)", false},
      {"box_crop", "box_crop(none)", false},
      {"draw_crop", "draw_crop(mask)", false},
      {"threshold_mask", "threshold_mask(none)", false},  // the chain's first step: no mask
  };
  for (const Case& c : cases) {
    const Controller::MaskPreview preview = controller.run_mask_preview(c.op, whole);
    const Calls calls = take_mask_calls();
    ASSERT_FALSE(calls.empty());
    // The chain's own steps may be recorded first, so the previewed operation is the last entry.
    EXPECT_EQ(calls.back(), c.call) << c.op;
    ASSERT_TRUE(preview.mask) << c.op;
    ASSERT_TRUE(preview.operation);
    // The threshold is the odd one out. It ignores the box parameters and runs at its default
    // level of 0, and as the accumulated mask stops before it, there is nothing to intersect with.
    const Image expected = std::string(c.op) == "threshold_mask" ? above(0)
                           : c.intersected                       ? above(10)
                                                                 : box_of(0, 0, 8, 6);
    EXPECT_TRUE(same_mask(*preview.mask, expected)) << c.op << "\n"
                                                    << test::mask_text(*preview.mask);
  }
  // The instance that computed the preview holds its drawing.
  EXPECT_TRUE(controller.run_mask_preview("box_roi", whole).operation->viz_overlay);

  EXPECT_THROW(controller.run_mask_preview("nope", {}), ValueError);
  controller.state.set_current_capture(nullptr);
  try {
    controller.run_mask_preview("box_mask", whole);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No capture data available for preview");
  }
}

class ControllerMaskEditing : public ControllerMasks {
 protected:
  // Collects the indices in the order the signals arrive. A test can check both what was removed
  // and that a refused removal sent no signal.
  void SetUp() override {
    ControllerMasks::SetUp();
    QObject::connect(&controller.events, &UIEventBus::mask_operation_removed,
                     [this](int i) { removed.push_back(i); });
  }
  std::vector<int> removed;
};

TEST_F(ControllerMaskEditing, AppendingComputesTheStepOnTheChainAndStoresValidatedParameters) {
  controller.state.set_current_file(std::filesystem::path("/data/HDR_plant.INF"));
  const std::shared_ptr<const Workflow> wf = chain({});
  LogCapture log;
  // "bogus" is not a parameter of the operation. It must be gone from the stored step, although
  // the debug line below still shows the parameters as they were passed in.
  const std::shared_ptr<const CaptureSet> first =
      controller.apply_mask_to_workflow("threshold_mask", {{"level", 10}, {"bogus", 1}});
  ASSERT_TRUE(first);
  EXPECT_TRUE(same_mask(*first->mask(), above(10)));
  ASSERT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
  EXPECT_EQ(controller.state.current_workflow()->mask_operations[0].params,
            (ParamMap{{"level", 10}}));
  EXPECT_EQ(controller.state.message(), "Added 'Threshold' mask to workflow");
  EXPECT_TRUE(log.has("INFO", "Applying mask operation to workflow: threshold_mask"));
  EXPECT_TRUE(log.contains("CAPTURE DEBUG: During mask application - Capture object ID: "));
  EXPECT_TRUE(log.has("DEBUG",
                      "Controller.apply_mask_to_workflow: Applying threshold_mask with params "
                      "{'level': 10, 'bogus': 1}"));
  // The result operations follow the new chain: what the step made available.
  ASSERT_EQ(controller.state.current_workflow()->result_operations.size(), 1u);
  EXPECT_EQ(controller.state.current_workflow()->result_operations[0].op, "generic.with_mask");

  // The same operation with the same parameters is added as a second step, not taken for a
  // duplicate. It runs on the result of the first.
  const std::shared_ptr<const CaptureSet> second =
      controller.apply_mask_to_workflow("threshold_mask", {{"level", 10}});
  EXPECT_EQ(second->name(), "plant_masked_masked");
  const MaskResultCache cache = controller.mask_result_cache();
  ASSERT_EQ(cache.size(), 2u);
  // The captures handed to the caller are the cached ones. Two recorded calls for two appends also
  // show that the first step was not computed again for the second.
  EXPECT_EQ(cache.at(0), first);
  EXPECT_EQ(cache.at(1), second);
  EXPECT_EQ(take_mask_calls(), (Calls{"threshold_mask(none)", "threshold_mask(mask)"}));
}

TEST_F(ControllerMaskEditing, AppendingWithoutCaptureOrWorkflowCreatesTheWorkflow) {
  controller.state.set_current_capture(nullptr);
  // Without a capture there is nothing to compute, so the result is null. That is not an error:
  // the step is still stored, in a workflow made for it, and the cache and the call list stay
  // empty.
  EXPECT_FALSE(controller.apply_mask_to_workflow("box_mask", box(1, 1, 2, 2)));
  const std::shared_ptr<const Workflow> wf = controller.state.current_workflow();
  ASSERT_TRUE(wf);
  EXPECT_EQ(controller.state.current_workflow()->title, "Auto-Generated Workflow");
  ASSERT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
  EXPECT_EQ(controller.state.current_workflow()->mask_operations[0].params, (box(1, 1, 2, 2)));
  EXPECT_TRUE(controller.mask_result_cache().empty());
  EXPECT_EQ(controller.state.message(), "Created new workflow and added 'Box' mask");
  EXPECT_TRUE(take_mask_calls().empty());
}

TEST_F(ControllerMaskEditing, AFailedAppendChangesNothingButTheError) {
  const std::shared_ptr<const Workflow> wf =
      chain({mask_op("threshold_mask"), mask_op("failing_mask")});
  // Leaves a success message in the state, so that the check in the loop can tell whether a
  // failure clears it.
  controller.state.show(StatusNote::success("before"));
  struct Case {
    const char* op;
    std::string error;
  } cases[] = {
      {"nope", "Unknown mask operation: nope"},
      {"null_mask",
       "Could not resolve the existing mask chain (index 1) before adding 'null_mask'"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    try {
      controller.apply_mask_to_workflow(c.op, {});
      FAIL() << c.op;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(controller.state.error(), "Failed to add mask to workflow: " + c.error);
    EXPECT_TRUE(log.has(
        "ERROR", "Controller.apply_mask_to_workflow: Failed to add mask to workflow - " + c.error));
    EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 2u);
    EXPECT_FALSE(controller.state.message());  // the failure is shown alone
  }
  // Step 0 was computed on the way and stays cached.
  EXPECT_EQ(controller.mask_result_cache().size(), 1u);

  // Removes the broken step. The chain now resolves, and the failure that follows is that of
  // null_mask itself. The step count of 1 shows that it was not left in the workflow.
  controller._edit_workflow([](Workflow& w) { w.mask_operations.pop_back(); });
  EXPECT_THROW(controller.apply_mask_to_workflow("null_mask", {}), ValueError);
  EXPECT_EQ(controller.state.error(),
            "Failed to add mask to workflow: Mask operation 'null_mask' returned no mask");
  EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
}

TEST_F(ControllerMaskEditing, AFailureAfterTheAppendRollsTheStepBack) {
  const std::shared_ptr<const Workflow> wf = chain({mask_op("threshold_mask")});
  // Fills entry 0 beforehand. The count of 1 after the failure then means that the rolled-back
  // step has no entry, while the earlier step keeps its own.
  controller.get_mask_result(0);
  controller.state.show(StatusNote::success("before"));
  // Makes the attributes of one result operation throw. They are read when the available result
  // operations are worked out, which happens after the step has been appended, so the append has
  // to be undone. TearDown turns the switch off again.
  test::set_mask_rule_failure(true);  // the availability update fails
  EXPECT_THROW(controller.apply_mask_to_workflow("box_mask", {}), RuntimeError);
  EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
  EXPECT_EQ(controller.mask_result_cache().size(), 1u);
  // Nothing of the rolled-back step's success stays, nor the earlier message.
  EXPECT_FALSE(controller.state.message());
  EXPECT_EQ(controller.state.error(), "Failed to add mask to workflow: rule failed");
}

TEST_F(ControllerMaskEditing, RemovingTrimsTheCacheAndSignalsTheIndex) {
  EXPECT_FALSE(controller.remove_mask_from_workflow(0));  // no workflow
  const std::shared_ptr<const Workflow> wf =
      chain({mask_op("threshold_mask"), mask_op("box_mask", box(0, 0, 4, 4)), mask_op("box_mask")});
  // Asking for the last step fills all three entries, so the counts below show exactly what each
  // removal drops.
  controller.get_mask_result(2);
  ASSERT_EQ(controller.mask_result_cache().size(), 3u);

  LogCapture log;
  EXPECT_FALSE(controller.remove_mask_from_workflow(3));
  EXPECT_TRUE(log.has("ERROR", "Controller.remove_mask_from_workflow: Invalid mask index 3"));
  // Unlike update_mask_param, removal does not count from the end: -1 is refused as 3 is, and
  // neither sends a signal.
  EXPECT_FALSE(controller.remove_mask_from_workflow(-1));
  EXPECT_TRUE(removed.empty());

  EXPECT_TRUE(controller.remove_mask_from_workflow(2));  // the last: earlier entries stay
  EXPECT_EQ(controller.mask_result_cache().size(), 2u);
  EXPECT_TRUE(log.has("INFO",
                      "Controller.remove_mask_from_workflow: Removed mask 'box_mask' at "
                      "index 2"));
  // Both remaining entries go, not just entry 0, because step 1 was computed on top of the removed
  // step.
  EXPECT_TRUE(controller.remove_mask_from_workflow(0));
  EXPECT_TRUE(controller.mask_result_cache().empty());
  EXPECT_EQ(removed, (std::vector<int>{2, 0}));
  ASSERT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
  // The former step 1 has moved up to index 0.
  EXPECT_EQ(controller.state.current_workflow()->mask_operations[0].op, "box_mask");
}

// ------------------------------------------- Selection and plain preview

class ControllerMaskPreview : public ControllerMasks {
 protected:
  void SetUp() override {
    ControllerMasks::SetUp();
    // The status panel counts its refreshes, so the tests can see how many times a change reached
    // the interface.
    controller.register_panel(&status);
  }
  test::FakePanel status{"StatusBarPanel", test::kStatusPath};
};

TEST_F(ControllerMaskPreview, ChoosingAnOperationStoresValidatedParametersAndPreviews) {
  // The unknown name is rejected before anything is stored: no operation is selected and no
  // preview pictures exist afterwards.
  EXPECT_THROW(controller.set_mask_operation("nope"), ValueError);
  EXPECT_FALSE(controller.state.current_mask_operation());
  EXPECT_FALSE(controller.get_mask_preview_images());

  controller.set_mask_operation("threshold_mask", ParamMap{{"level", 40}, {"bogus", 1}});
  EXPECT_EQ(controller.state.current_mask_operation(), "threshold_mask");
  EXPECT_EQ(controller.state.mask_operation_params(), (ParamMap{{"level", 40}}));
  // The values 41 to 47 lie above the level, which makes 7 pixels.
  EXPECT_EQ(controller.state.message(), "Mask preview updated: Threshold (7 pixels)");
  EXPECT_TRUE(same_mask(*controller.state.preview_mask(), above(40)));
  EXPECT_FALSE(controller.state.show_mask_preview());
  EXPECT_EQ(status.refreshes, 1);

  // One entry per measurement; only array images are masked and overlaid.
  const ValueMap images = *controller.get_mask_preview_images();
  ASSERT_EQ(images.size(), 2u);
  // "CLR" would come first in alphabetical order. "PSD" in front shows that the order of the
  // capture's measurements is kept.
  EXPECT_EQ(images.begin()->first, "PSD");
  const ValueMap& psd = images.at("PSD").as_map();
  ASSERT_EQ(psd.size(), 3u);
  const ValueMap& masked = psd.at("masked_images").as_map();
  // The capture's second entry has no pixels and is left out, so F0 stands alone.
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked.at("F0").as_image().at(5, 7), 47.0);
  EXPECT_EQ(masked.at("F0").as_image().at(0, 0), 0.0);
  EXPECT_EQ(psd.at("overlay_images").as_map().at("F0").as_image().channels(), 3);
  const Image& thumb = psd.at("mask_preview").as_image();
  // The thumbnail measures 100 x 100 even though the mask is 6 x 8.
  EXPECT_EQ(thumb.rows(), 100);
  EXPECT_EQ(thumb.cols(), 100);

  // Changed parameters merge over the stored ones.
  controller.update_mask_operation_params({{"level", 46}});
  // Only the value 47 is above 46. At level 47 nothing is left, and the message turns into a
  // warning instead of reporting 0 pixels.
  EXPECT_EQ(controller.state.message(), "Mask preview updated: Threshold (1 pixels)");
  controller.update_mask_operation_params({{"level", 47}});
  EXPECT_EQ(controller.state.message(),
            "Warning: Generated mask is empty - no regions detected with current parameters");
  // One refresh for choosing the operation and one for each of the two updates, the empty result
  // included.
  EXPECT_EQ(status.refreshes, 3);

  controller.toggle_mask_preview(true);
  EXPECT_EQ(controller.state.message(), "Mask preview enabled");
  controller.toggle_mask_preview(false);
  EXPECT_EQ(controller.state.message(), "Mask preview disabled");
  // Switching the display off does not discard the computed mask.
  EXPECT_TRUE(controller.state.preview_mask());  // kept
}

TEST_F(ControllerMaskPreview, PreviewOutcomes) {
  // Nothing chosen: parameters are not touched and nothing is refreshed.
  controller.update_mask_operation_params({{"level", 3}});
  EXPECT_TRUE(controller.state.mask_operation_params().empty());
  EXPECT_EQ(status.refreshes, 0);

  controller.set_mask_operation("null_mask");
  EXPECT_FALSE(controller.state.preview_mask());
  // An operation that returns no mask gives an empty mapping, which is present. The failure below
  // leaves the field without a value, so the two outcomes can be told apart. The message has no
  // pixel count, as there is nothing to count.
  EXPECT_EQ(controller.state.preview_mask_images(), ValueMap{});
  EXPECT_EQ(controller.state.message(), "Mask preview updated: Null");

  {
    LogCapture log;
    controller.state.show(StatusNote::success("kept"));
    controller.set_mask_operation("failing_mask");
    EXPECT_FALSE(controller.state.preview_mask());
    EXPECT_FALSE(controller.state.preview_mask_images());
    EXPECT_EQ(controller.state.error(), "Mask preview error: step failed");
    EXPECT_FALSE(controller.state.message());
    EXPECT_TRUE(log.has("ERROR",
                        "Controller.generate_mask_preview: Error generating mask "
                        "preview - step failed"));
  }
  // A later success takes the failure's place.
  controller.set_mask_operation("box_mask");
  EXPECT_FALSE(controller.state.error());
  // The default box is 1000 x 1000 and is clipped to the frame, which gives 6 * 8 = 48 pixels.
  EXPECT_EQ(controller.state.message(), "Mask preview updated: Box (48 pixels)");

  // Counts are grouped by thousands.
  controller.state.set_current_capture(test::small_capture({"PSD"}, "big", 1000, 1000));
  controller.set_mask_operation("box_mask");
  EXPECT_EQ(controller.state.message(), "Mask preview updated: Box (1,000,000 pixels)");
  // 27 * 37 = 999 is the largest count that needs no separator.
  controller.set_mask_operation("box_mask", box(0, 0, 27, 37));
  EXPECT_EQ(controller.state.message(), "Mask preview updated: Box (999 pixels)");

  // No capture: both preview fields absent, texts unchanged.
  controller.state.set_current_capture(nullptr);
  controller.state.show(StatusNote::success("kept"));
  controller.set_mask_operation("box_mask");
  EXPECT_FALSE(controller.state.preview_mask());
  EXPECT_FALSE(controller.state.preview_mask_images());
  EXPECT_EQ(controller.state.message(), "kept");
  // Choosing the operation without parameters stores its defaults and not the 27 x 37 box used
  // before. This happens even though no preview could be computed.
  EXPECT_EQ(controller.state.mask_operation_params(), box(0, 0, 1000, 1000));

  // A capture without measurements gives an empty mapping, and a picture
  // that cannot be made empties it.
  controller.state.set_current_capture(std::make_shared<CaptureSet>("empty"));
  EXPECT_EQ(controller._generate_mask_preview_images(box_of(0, 0, 1, 1), "box_mask", {}),
            ValueMap{});
  controller.state.set_current_capture(capture);
  LogCapture log;
  // The 3 x 3 mask does not fit the 6 x 8 images. The error is logged and the mapping comes back
  // empty; it does not reach the caller as an exception.
  EXPECT_EQ(controller._generate_mask_preview_images(box_of(0, 0, 1, 1, 3, 3), "box_mask", {}),
            ValueMap{});
  EXPECT_TRUE(
      log.contains("Controller._generate_mask_preview_images: Error generating preview images - "));
}

}  // namespace
}  // namespace vx

// Workflow editing, the availability rules of result operations and the
// synchronisation of the workflow's result operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/controller_op_fakes.h"
#include "controller/op_availability.h"
#include "core/errors.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::ControllerOpsTest;
using test::LogCapture;
using Keys = std::vector<std::string>;

// Passed to the controller as its capture reader. The tests put captures straight into the state,
// so a call that did try to read a file would raise a RuntimeError and fail the test.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("unexpected read");
}

// Keeps the order and any repeated keys, so comparing the result checks the position and number of
// the entries as well as their presence.
Keys op_keys(const Workflow& wf) {
  Keys keys;
  for (const ResultOperationConfig& e : wf.result_operations) keys.push_back(e.op);
  return keys;
}

// Each row gives a requirement, the measurement types present and the expected answer. With all()
// every member must be present, with any() one is enough. A missing requirement and an empty list
// both allow the operation, even for any({}), where a plain search for a match would find none.
// The order of the types does not matter: {"SPC", "CLR"} is met by {"CLR", "SPC"}.
TEST(OperationAvailability, MeasurementRule) {
  using RM = RequiredMeasurements;
  struct Case {
    std::optional<RM> required;
    Keys types;
    bool allowed;
  } cases[] = {
      {std::nullopt, {}, true},
      {RM::all({}), {}, true},
      {RM::any({}), {"PSD"}, true},
      {RM::all({"PSD"}), {}, false},
      {RM::all({"PSD"}), {"PSD", "CLR"}, true},
      {RM::all({"SPC", "CLR"}), {"SPC"}, false},
      {RM::all({"SPC", "CLR"}), {"CLR", "SPC"}, true},
      {RM::any({"PMT", "PSL", "PML", "NPQ"}), {"PSL"}, true},
      {RM::any({"PMT", "PSL", "PML", "NPQ"}), {"PSD", "CLR"}, false},
      {RM::any({"PMT", "PSL", "PML", "NPQ"}), {}, false},
      {RM::all({"psd"}), {"PSD"}, false},  // exact text
      // A member that is a list needs all of its codes.
      {RM::any({Keys{"SPC", "CLR"}, "CHL"}), {"SPC"}, false},
      {RM::any({Keys{"SPC", "CLR"}, "CHL"}), {"CLR", "SPC"}, true},
      {RM::any({Keys{"SPC", "CLR"}, "CHL"}), {"CHL"}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The rows have no names, so the index in the message is what identifies a failing one.
    EXPECT_EQ(check_measurement_requirements(cases[i].required, cases[i].types), cases[i].allowed)
        << "case " << i;
  }
}

// An operation is allowed when at least one pattern matches at least one key of the mask chain:
// {"hsv_mask", "*crop"} passes on "box_crop" through its second pattern. No patterns, whether
// absent or an empty list, means no condition. "*" therefore differs from an empty list, since it
// needs some mask step to match. "[x]" read as a character class would match just "x", so that row
// passes because a key equal to the pattern text also counts.
TEST(OperationAvailability, MaskRule) {
  struct Case {
    std::optional<Keys> patterns;
    Keys chain;
    bool allowed;
  } cases[] = {
      {std::nullopt, {}, true},
      {Keys{}, {}, true},
      {Keys{"*"}, {}, false},
      {Keys{"*"}, {"threshold_mask"}, true},
      {Keys{"blob_analysis"}, {"threshold_mask", "blob_analysis"}, true},
      {Keys{"blob_analysis"}, {"threshold_mask"}, false},
      {Keys{"BLOB_*"}, {"blob_analysis"}, true},  // letter case ignored
      {Keys{"*_roi"}, {"threshold_mask", "box_roi"}, true},
      {Keys{"box_ro?"}, {"box_roi"}, true},
      {Keys{"[ab]uto_roi"}, {"auto_roi"}, true},
      {Keys{"[!a]uto_roi"}, {"auto_roi"}, false},
      {Keys{"[x]"}, {"[x]"}, true},  // equal to the pattern
      {Keys{"hsv_mask", "*crop"}, {"box_crop"}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(check_mask_requirements(cases[i].patterns, cases[i].chain), cases[i].allowed)
        << "case " << i;
  }
}

// Adds a controller and a counter of workflow_result_operations_changed signals to the shared
// fixture. Tests compare the counter before and after a call to see whether listeners would have
// been told about it.
class ControllerWorkflow : public ControllerOpsTest {
 protected:
  void SetUp() override {
    ControllerOpsTest::SetUp();
    // The connection has no receiver object, so the lambda runs directly inside the emit. The
    // counter is up to date as soon as the controller call returns, with no event loop needed.
    QObject::connect(&controller.events, &UIEventBus::workflow_result_operations_changed,
                     [this] { ++changes; });
  }
  // The workflow as it is now, and an edit the way the interface makes one.
  std::shared_ptr<const Workflow> current() const { return controller.state.current_workflow(); }
  template <class F>
  void edit(F&& f) {
    // current() hands out a const workflow, so tests make their changes through this call, whose
    // callable receives a mutable Workflow.
    controller._edit_workflow(std::forward<F>(f));
  }
  Controller controller{no_reader};
  int changes = 0;
};

// The keys are those whose measurement rule accepts the capture and whose mask rule accepts the
// workflow's chain. The test varies one of the two inputs at a time.
TEST_F(ControllerWorkflow, AvailableKeysFollowTheCaptureAndTheChainInRegistryOrder) {
  Workflow wf = new_workflow("wf");
  EXPECT_FALSE(controller._get_available_op_keys(wf));  // no capture: logged, none

  controller.state.set_current_capture(test::small_capture({"PSD"}));
  EXPECT_EQ(controller._get_available_op_keys(wf), (Keys{"generic.plain", "photosynthesis.fv_fm"}));
  // One blob_analysis step lets in both mask-dependent operations. They appear between the two
  // keys that were there already, not at the end, because the result follows the registry and not
  // the time at which a key became available.
  wf.mask_operations.push_back(mask_op("blob_analysis"));
  EXPECT_EQ(
      controller._get_available_op_keys(wf),
      (Keys{"generic.plain", "generic.with_blob", "generic.with_mask", "photosynthesis.fv_fm"}));

  // wf still has its blob_analysis step, so the differences come from the measurements alone:
  // without PSD photosynthesis.fv_fm goes, while photosynthesis.light and spectral.ndvi come in.
  controller.state.set_current_capture(test::small_capture({"CLR", "PMT", "SPC"}));
  EXPECT_EQ(controller._get_available_op_keys(wf),
            (Keys{"generic.plain", "generic.with_blob", "generic.with_mask", "photosynthesis.light",
                  "spectral.ndvi"}));
  // A capture without measurements allows only operations without
  // measurement requirements.
  controller.state.set_current_capture(std::make_shared<CaptureSet>("empty"));
  // A fresh workflow is used because wf still has a mask step, which would also admit the
  // operations that depend on the mask chain.
  EXPECT_EQ(controller._get_available_op_keys(new_workflow("x")), (Keys{"generic.plain"}));
}

TEST_F(ControllerWorkflow, NewAndSetWorkflow) {
  const std::shared_ptr<const Workflow> wf = controller.new_empty_workflow();
  EXPECT_EQ(wf->title, "untitled");
  // The returned pointer is the current workflow itself, unlike set_workflow below, which makes a
  // copy current.
  EXPECT_EQ(controller.state.current_workflow(), wf);
  EXPECT_TRUE(wf->mask_operations.empty());
  EXPECT_TRUE(wf->enabled_operations_cache.empty());  // no capture yet

  // With a capture, the record is seeded; the result operations stay as given.
  controller.state.update([](AppStateFields& f) {
    // The phase is not derived in this update, so the ERROR phase expected further down has to
    // come from set_workflow.
    f.current_capture = test::small_capture({"PSD"});
    f.current_file = "/data/HDR_plant.INF";
    f.status = StatusNote::failure("old");
  });
  auto loaded = std::make_shared<Workflow>(new_workflow("from file"));
  // spectral.ndvi is not available for a PSD capture, and the two entries are not in registry
  // order. Both facts must survive set_workflow, which fills the cache but neither prunes nor
  // sorts the list.
  loaded->result_operations = {result_op("spectral.ndvi"), result_op("generic.plain")};
  controller.set_workflow(loaded);
  // A copy is made current: the given workflow stays as it was.
  EXPECT_NE(current(), loaded);
  EXPECT_TRUE(loaded->enabled_operations_cache.empty());
  EXPECT_EQ(current()->enabled_operations_cache, (Keys{"generic.plain", "photosynthesis.fv_fm"}));
  EXPECT_EQ(op_keys(*current()), (Keys{"spectral.ndvi", "generic.plain"}));
  // Making a workflow current says nothing of its own: the note shown stays
  // (a failed capture load is not taken back by the empty workflow made
  // after it), and the phase follows.
  EXPECT_EQ(controller.state.error(), "old");
  EXPECT_EQ(controller.state.phase(), Phase::ERROR);
  // Replaces the error with a success note. With a file and a workflow set and no error left, the
  // next set_workflow derives READY.
  controller.state.show(StatusNote::success("Loaded"));
  controller.set_workflow(loaded);
  EXPECT_EQ(controller.state.message(), "Loaded");
  EXPECT_EQ(controller.state.phase(), Phase::READY);
  // Making a workflow current does not emit the result operations signal, even though the list
  // differs from that of the previous workflow.
  EXPECT_EQ(changes, 0);
}

// Negative indices count from the end, so with two steps the valid range is -2 to 1. Both editing
// calls need a current workflow and throw a RuntimeError without one.
TEST_F(ControllerWorkflow, MaskStepsAreAppendedAndEditedInPlace) {
  EXPECT_THROW(controller.add_mask_op("box_mask"), RuntimeError);
  // EXPECT_THROW checks the type alone, so the text is checked with an explicit catch. FAIL()
  // covers the case where nothing is thrown.
  try {
    controller.update_mask_param(0, "x", 1);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No workflow loaded");
  }
  controller.new_empty_workflow("wf");
  // The chain is still empty, so even -1 has no step to refer to.
  EXPECT_THROW(controller.update_mask_param(-1, "x", 1), IndexError);
  controller.add_mask_op("box_mask", ParamMap{{"x", 1}});
  controller.add_mask_op("box_mask", ParamMap{{"x", 2}});
  // -1 is the second step here. It gains "y" and keeps "x" = 2, while the next call overwrites "x"
  // of the first step, from 1 to 7.
  controller.update_mask_param(-1, "y", 5);
  controller.update_mask_param(0, "x", 7);
  ASSERT_EQ(current()->mask_operations.size(), 2u);
  EXPECT_EQ(current()->mask_operations[0].params, (ParamMap{{"x", 7}}));
  EXPECT_EQ(current()->mask_operations[1].params, (ParamMap{{"x", 2}, {"y", 5}}));
  // 2 and -3 are the nearest indices outside the range on either side.
  EXPECT_THROW(controller.update_mask_param(2, "x", 1), IndexError);
  EXPECT_THROW(controller.update_mask_param(-3, "x", 1), IndexError);
}

// The workflow is made before there is a capture, so its cache of enabled operations starts empty.
// The three operations available later all count as new, which is why the log says 3 enabled, was
// 0.
TEST_F(ControllerWorkflow, TheFirstUpdateAddsEveryAvailableOperationWithItsDefaults) {
  controller.new_empty_workflow("wf");
  {
    // The block ends this log capture before the second one starts. Without a capture the call
    // logs and returns instead of throwing.
    LogCapture log;
    controller.handle_mask_dependencies();  // no capture
    EXPECT_TRUE(log.has("DEBUG", "handle_mask_dependencies: No workflow or capture, skipping"));
  }
  controller.state.set_current_capture(test::small_capture({"PSD"}));
  edit([](Workflow& w) { w.mask_operations.push_back(mask_op("threshold_mask")); });
  LogCapture log;
  controller.handle_mask_dependencies();
  EXPECT_EQ(op_keys(*current()),
            (Keys{"generic.plain", "generic.with_mask", "photosynthesis.fv_fm"}));
  EXPECT_TRUE(current()->result_operations[0].params.empty());
  // The parameters come from the operation's own defaults. generic.plain has none, so its entry
  // has an empty map and its log line has a different wording.
  EXPECT_EQ(current()->result_operations[1].params, (ParamMap{{"bins", 10}}));
  EXPECT_EQ(current()->result_operations[2].params, (ParamMap{{"low", 0.5}, {"label", "x"}}));
  EXPECT_TRUE(log.has("INFO", "Updated workflow result operations: 3 enabled (was 0)"));
  EXPECT_TRUE(
      log.has("DEBUG", "Auto-added newly available operation generic.plain with no parameters"));
  EXPECT_TRUE(log.has("DEBUG",
                      "Auto-added newly available operation photosynthesis.fv_fm with 2 default "
                      "parameters"));
  // Three operations were added but one signal was sent: the update is announced as a whole.
  EXPECT_EQ(changes, 1);
}

// Follows one list through a user edit, a removal, two losses of availability and a return. An
// operation that the user removed and one that the rules dropped are treated differently when they
// become available again.
TEST_F(ControllerWorkflow, UpdatesKeepEditsDropTheUnavailableAndNeverBringBackRemovedOnes) {
  controller.new_empty_workflow("wf");
  controller.state.set_current_capture(test::small_capture({"PSD"}));
  edit([](Workflow& w) { w.mask_operations.push_back(mask_op("threshold_mask")); });
  controller.handle_mask_dependencies();
  // The first update filled the list in registry order, so index 1 is generic.with_mask.
  edit([](Workflow& w) { w.result_operations[1].params["bins"] = 64; });  // the user's edit

  // The user unticks fv_fm; it stays available and does not come back.
  controller.sync_result_operations_to_workflow({"generic.with_mask", "generic.plain"});
  // The earlier update and the sync have already sent signals; counting from zero isolates the
  // calls that follow.
  changes = 0;
  controller.handle_mask_dependencies();
  EXPECT_EQ(op_keys(*current()), (Keys{"generic.with_mask", "generic.plain"}));  // user order kept
  EXPECT_EQ(changes, 0);

  // Without a mask step the "*" operation goes, edits and all.
  edit([](Workflow& w) { w.mask_operations.clear(); });
  controller.handle_mask_dependencies();
  EXPECT_EQ(op_keys(*current()), (Keys{"generic.plain"}));
  EXPECT_EQ(changes, 1);
  // A capture without PSD makes fv_fm unavailable too.
  controller.state.set_current_capture(test::small_capture({"CLR"}));
  // photosynthesis.fv_fm is no longer in the list, so losing it changes nothing there and no
  // signal is sent: the count stays at 1.
  controller.handle_mask_dependencies();
  EXPECT_EQ(changes, 1);

  // Both become available again: the dropped one returns with its defaults,
  // the one the user removed stays out.
  controller.state.set_current_capture(test::small_capture({"PSD"}));
  edit([](Workflow& w) { w.mask_operations.push_back(mask_op("box_mask")); });
  controller.handle_mask_dependencies();
  // The user's removal outlasts the time in which photosynthesis.fv_fm was unavailable. The
  // returning generic.with_mask is added after the entry that stayed.
  EXPECT_EQ(op_keys(*current()), (Keys{"generic.plain", "generic.with_mask"}));
  // The user's value 64 went with the dropped entry, so bins is back at 10.
  EXPECT_EQ(current()->result_operations[1].params, (ParamMap{{"bins", 10}}));
  EXPECT_EQ(changes, 2);
}

TEST_F(ControllerWorkflow, AnUnchangedSetOfKeysKeepsTheListAsItIs) {
  controller.new_empty_workflow("wf");
  controller.state.set_current_capture(test::small_capture({"PSD"}));
  // Sets the cache to exactly the keys that a PSD capture allows without mask steps, so the update
  // finds no difference.
  edit([](Workflow& w) { w.enabled_operations_cache = {"generic.plain", "photosynthesis.fv_fm"}; });
  edit([](Workflow& w) {
    // The list is out of registry order and has one key twice. Rebuilding it from the available
    // keys would lose the order, the repeat and the edited "low".
    w.result_operations = {result_op("photosynthesis.fv_fm", {{"low", 0.1}}),
                           result_op("generic.plain"), result_op("photosynthesis.fv_fm")};
  });
  LogCapture log;
  controller.handle_mask_dependencies();
  EXPECT_EQ(op_keys(*current()),
            (Keys{"photosynthesis.fv_fm", "generic.plain", "photosynthesis.fv_fm"}));
  EXPECT_EQ(current()->result_operations[0].params, (ParamMap{{"low", 0.1}}));
  // The 2 counts enabled keys, not entries: the list itself has three.
  EXPECT_TRUE(log.has("DEBUG", "No change in workflow result operations (2 enabled)"));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(current()->enabled_operations_cache, (Keys{"generic.plain", "photosynthesis.fv_fm"}));

  // A failing rule propagates and leaves the workflow unchanged.
  test::set_mask_rule_failure(true);
  EXPECT_THROW(controller.handle_mask_dependencies(), RuntimeError);
  EXPECT_EQ(op_keys(*current()),
            (Keys{"photosynthesis.fv_fm", "generic.plain", "photosynthesis.fv_fm"}));
}

// The given keys become the whole list, in their order and with repeats. A key already in the
// workflow keeps its parameters, another one gets its defaults. Availability is not consulted:
// this test sets no capture, yet the entries are kept.
TEST_F(ControllerWorkflow, SyncRewritesTheResultOperationsInTheGivenOrder) {
  {
    LogCapture log;
    // Unlike the mask step calls, a sync without a workflow logs an error instead of throwing, and
    // sends no signal.
    controller.sync_result_operations_to_workflow({"generic.plain"});
    EXPECT_TRUE(
        log.has("ERROR", "Error syncing result operations to workflow: No workflow loaded"));
    EXPECT_EQ(changes, 0);
  }
  controller.new_empty_workflow("wf");
  edit([](Workflow& w) {
    w.result_operations = {result_op("generic.with_mask", {{"bins", 3}}),
                           result_op("photosynthesis.fv_fm", {{"low", 0.2}})};
  });
  LogCapture log;
  controller.sync_result_operations_to_workflow(
      {"photosynthesis.fv_fm", "no.such", "generic.plain", "photosynthesis.fv_fm"});
  EXPECT_EQ(op_keys(*current()),
            (Keys{"photosynthesis.fv_fm", "no.such", "generic.plain", "photosynthesis.fv_fm"}));
  EXPECT_EQ(current()->result_operations[0].params, (ParamMap{{"low", 0.2}}));
  // An unknown key is kept as an entry with no parameters. The failed lookup of its defaults costs
  // a warning and does not stop the keys after it.
  EXPECT_TRUE(current()->result_operations[1].params.empty());
  // Both entries for the repeated key get the parameters of the one existing entry, so "low" is
  // 0.2 at index 0 and at index 3.
  EXPECT_EQ(current()->result_operations[3].params, (ParamMap{{"low", 0.2}}));
  EXPECT_TRUE(log.has("WARNING",
                      "Could not get default parameters for no.such: Unknown result operation: "
                      "no.such"));
  EXPECT_TRUE(log.has("INFO", "Synced 4 result operations to workflow"));
  EXPECT_EQ(changes, 1);

  // Chosen again after being dropped: the defaults.
  controller.sync_result_operations_to_workflow({"generic.with_mask"});
  // An empty list is a valid choice and clears the result operations.
  controller.sync_result_operations_to_workflow({});
  controller.sync_result_operations_to_workflow({"photosynthesis.fv_fm"});
  EXPECT_EQ(current()->result_operations[0].params, (ParamMap{{"low", 0.5}, {"label", "x"}}));
  // One signal from the first sync and one from each of the three after it, including the one that
  // emptied the list.
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace vx

// Capture loading, workflow files, result generation, the watcher switches
// and the inspection operations of the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_reader.h"
#include "capture/registry.h"
#include "controller/controller.h"
#include "controller/controller_fakes.h"
#include "controller/controller_op_fakes.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "support/capture_writer.h"
#include "support/fake_measurements.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

// Captures of this binary load through the stand-ins of the instrument's
// types; photographs through the test's colour-image measurement.
VX_TEST_SETUP_HOOK(install_fake_capture_types) {
  vx::set_measurement_registration_hook(vx::test::register_fake_measurements);
  vx::set_color_image_measurement_factory(vx::test::fake_color_image_measurement);
}

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::ControllerOpsTest;
using test::LogCapture;
using test::SyntheticCapture;
using test::TempDir;

// An induction capture "HDR_<name>.INF" with one 6 x 8 PSD frame.
fs::path write_psd_capture(const fs::path& dir, const std::string& name = "E1P1N1",
                           bool with_frames = true) {
  SyntheticCapture c;
  c.name = name;
  c.set("TimeStamp", "45292.5").size(6, 8).set("DkOjipMeasDone", "1");
  // Without frames the header still says through DkOjipMeasDone that PSD was measured, but no DAT
  // file backs it. AFailedLoadChainsTheErrorTexts uses this to get the "Missing DAT files" error
  // out of the real reader.
  if (with_frames) c.add_frames("PSD", {test::constant_frame(6, 8, 100)});
  return c.write(dir);
}

// Fixture for loads that go through the real reader and real files. Since dir is declared before
// controller it is destroyed after it, so the files outlast the controller that read them.
class ControllerLoading : public ControllerOpsTest {
 protected:
  void SetUp() override {
    ControllerOpsTest::SetUp();
    // Counts emissions of the signal, not operations: a load that fills in two result operations
    // still has to raise changes by one. The base SetUp runs first, and the lambda writes into the
    // fixture, which also owns the sender.
    QObject::connect(&controller.events, &UIEventBus::workflow_result_operations_changed,
                     [this] { ++changes; });
  }
  TempDir dir;
  Controller controller;  // the program's capture reader
  int changes = 0;
};

// Follows one load from the header file to the state: the capture takes its name from the file, a
// workflow is created with that name as title, its result operations are announced and the phase
// becomes READY. No mode has been set here, and that counts like analysis mode for creating the
// workflow.
TEST_F(ControllerLoading, AHeaderFileLoadsAndGetsAWorkflowNamedAfterIt) {
  const fs::path hdr = write_psd_capture(dir.path());
  controller.state.set_current_file(hdr);
  LogCapture log;
  controller.load_capture_from_file(hdr);
  const AppStateFields f = controller.state.snapshot();
  ASSERT_TRUE(f.current_capture);
  EXPECT_EQ(f.current_capture->name(), "E1P1N1");
  EXPECT_EQ(f.status.message(), "Loaded capture: E1P1N1 with 1 measurements");
  EXPECT_FALSE(f.status.error());
  ASSERT_TRUE(f.current_workflow);
  EXPECT_EQ(f.current_workflow->title, "E1P1N1");
  EXPECT_EQ(f.current_workflow->result_operations.size(), 2u);  // plain, fv_fm
  // Creating the workflow and filling its result operations must reach listeners as a single
  // change. A second emission would make this 2.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(f.phase, Phase::READY);
  EXPECT_TRUE(
      log.has("INFO", "Controller.load_capture_from_file: Loading capture from " + path_text(hdr)));
  EXPECT_TRUE(log.has("INFO", "Loading using standard capture loader: " + path_text(hdr)));
}

TEST_F(ControllerLoading, PhotographSuffixesInAnyLetterCaseLoadAsPhotographs) {
  cv::Mat bgr(4, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  // The picture is encoded under the lower-case name and only then renamed, so the upper-case
  // suffix is first met by the load under test and not by the image writer.
  ASSERT_TRUE(cv::imwrite(path_text(dir / "scan.tiff"), bgr));
  fs::rename(dir / "scan.tiff", dir / "scan.TIFF");
  LogCapture log;
  controller.load_capture_from_file(dir / "scan.TIFF");
  const std::shared_ptr<const CaptureSet> capture = controller.state.current_capture();
  ASSERT_TRUE(capture) << controller.state.error().value_or("");
  EXPECT_EQ(capture->name(), "scan");
  EXPECT_EQ(capture->get_measurement_types(), std::vector<std::string>{"CLR"});
  // A photograph has no instrument header, so code that works on a loaded capture has to cope with
  // a null header().
  EXPECT_FALSE(capture->header());
  EXPECT_TRUE(log.has("INFO", "Loading as image file: " + path_text(dir / "scan.TIFF")));

  // Any other suffix goes to the capture reader.
  std::vector<fs::path> read;
  // This second controller gets a reader that only notes the path it was given. A path in read
  // therefore proves that the load took the reader branch, and the upper-case .TIFF above never
  // reached this list because it belongs to the other controller.
  Controller recording([&](const fs::path& p) -> std::shared_ptr<CaptureSet> {
    read.push_back(p);
    return test::small_capture();
  });
  recording.load_capture_from_file(dir / "HDR_x.inf");
  recording.load_capture_from_file(dir / "notes.txt");
  EXPECT_EQ(read, (std::vector<fs::path>{dir / "HDR_x.inf", dir / "notes.txt"}));
}

// Checks the whole chain of a failure: the reader's cause is wrapped with the path, then with the
// "Failed to load capture: " prefix for the state, while the log line has its own prefix. The text
// is compared in full, so a change to one layer shows up here.
TEST_F(ControllerLoading, AFailedLoadChainsTheErrorTexts) {
  const fs::path hdr = write_psd_capture(dir.path(), "E1P1N1", /*with_frames=*/false);
  // An older capture and a success message are put in place first. The checks below can then show
  // that a failed load removes both, and does not leave the old capture on screen beside the new
  // error.
  controller.state.update([&](AppStateFields& f) {
    f.current_capture = test::small_capture();
    f.status = StatusNote::success("before");
  });
  LogCapture log;
  controller.load_capture_from_file(hdr);
  const AppStateFields f = controller.state.snapshot();
  EXPECT_FALSE(f.current_capture);
  const std::string cause =
      "Missing DAT files for measurements: ['PSD']. Expected files like: ['PSD_E1P1N1*.DAT'] in "
      "directory: " +
      path_text(dir.path());
  EXPECT_EQ(f.status.error(),
            "Failed to load capture: Failed to load capture from " + path_text(hdr) + ": " + cause);
  EXPECT_FALSE(f.status.message());
  EXPECT_EQ(f.phase, Phase::ERROR);
  EXPECT_TRUE(log.has("ERROR", "Capture loading failed: Failed to load capture from " +
                                   path_text(hdr) + ": " + cause));
  EXPECT_TRUE(controller.mask_result_cache().empty());

  // No path: no capture, "No file selected" in place of the earlier error.
  controller.load_capture_from_file(std::nullopt);
  // A missing path is treated as a plain notice and not as a failure: the earlier error is
  // replaced and the phase falls from ERROR back to IDLE.
  EXPECT_EQ(controller.state.message(), "No file selected");
  EXPECT_FALSE(controller.state.error());
  EXPECT_EQ(controller.state.phase(), Phase::IDLE);

  // A failure while applying the loaded capture.
  controller._on_capture_load_success(Controller::CaptureLoadResult{nullptr, hdr});
  // The handler is called directly with a null capture, a result the reader path above does not
  // produce. The handler does not let the failure escape but stores it in the state, with "Error
  // processing loaded capture: " between the usual prefix and the cause.
  EXPECT_EQ(controller.state.error(),
            "Failed to load capture: Error processing loaded capture: The load result holds no "
            "capture");
}

TEST_F(ControllerLoading, TheWorkflowIsCreatedAndUpdatedOnlyInAnalysisModeOrNoMode) {
  const fs::path hdr = write_psd_capture(dir.path());
  for (const char* mode : {"batch", "watcher"}) {
    // Resetting before each pass keeps the second mode from seeing the capture of the first, so
    // the capture found after the load must come from this pass.
    controller.state.reset_system_state();
    controller.state.set_processing_mode(std::string(mode));
    changes = 0;
    controller.load_capture_from_file(hdr);
    EXPECT_TRUE(controller.state.current_capture()) << mode;
    EXPECT_FALSE(controller.state.current_workflow()) << mode;
    // With no workflow created there are no operations to announce, so listeners hear nothing in
    // these modes even though the capture itself is replaced.
    EXPECT_EQ(changes, 0) << mode;
  }

  // In analysis mode an existing workflow stays, with its steps, and the
  // step cache is emptied.
  controller.state.set_processing_mode(std::string("analysis"));
  auto wf = std::make_shared<Workflow>(new_workflow("mine"));
  wf->mask_operations.push_back(mask_op("threshold_mask", {{"level", 1}}));
  controller.set_workflow(wf);
  const std::shared_ptr<const Workflow> mine = controller.state.current_workflow();
  // Computes step 0 on the capture that the watcher pass left in the state, so that there is a
  // result for the next load to drop. Results of a step belong to the capture they were computed
  // on, and keeping them across a load would show masks of the old capture on the new one.
  ASSERT_TRUE(controller.get_mask_result(0));
  controller.load_capture_from_file(hdr);
  ASSERT_TRUE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.current_workflow()->title, "mine");
  // Loading a new capture must not touch the user's steps: only the cached results go, and the
  // threshold step with level 1 is still there to be run again.
  EXPECT_EQ(controller.state.current_workflow()->mask_operations, mine->mask_operations);
  EXPECT_TRUE(controller.mask_result_cache().empty());
}

TEST_F(ControllerLoading, MaskLossIsWarnedBeforeReadingAndWhenReplacing) {
  const fs::path hdr = write_psd_capture(dir.path(), "E2P1N1");
  // Batch mode keeps the load from creating a workflow, so this test deals with the capture's
  // masks alone.
  controller.state.set_processing_mode(std::string("batch"));
  // Three entries in all: two on PSD, one on CLR.
  CaptureSet::Measurements ms;
  // The expected count is the sum over the measurements: 2 on PSD and 1 on CLR give 3. The uneven
  // split matters, because counting measurements or taking the deepest stack would both give 2.
  for (const auto& [code, entries] : {std::pair<std::string, int>{"PSD", 2}, {"CLR", 1}}) {
    auto m = std::make_shared<test::FakeMeasurement>(code);
    for (int i = 0; i < entries; ++i) m->add_mask("step", test::box_of(0, 0, 1, 1));
    ms[code] = m;
  }
  controller.state.set_current_capture(std::make_shared<CaptureSet>("old", nullptr, ms));

  LogCapture log;
  controller.load_capture_from_file(hdr);
  // The first warning comes before the file is read, so it can name the new capture only by its
  // path.
  EXPECT_TRUE(log.has("WARNING",
                      "MASK LOSS WARNING: load_capture_from_file() called while 3 "
                      "masks are applied! Current: old, Loading: " +
                          path_text(hdr)));
  // By the second warning the file has been read, so both captures appear by name. The count is
  // still 3, which means it is taken from the old capture before the replacement goes in.
  EXPECT_TRUE(log.has("WARNING",
                      "MASK LOSS WARNING: _on_capture_load_success() replacing capture with 3 "
                      "masks! Old: old, New: E2P1N1"));
}

TEST_F(ControllerLoading, AutoSelectionAsksTheFirstPanelOfferingIt) {
  // A panel takes part in auto-selection only if offers_auto_select_default_image() returns true.
  // The controller asks for this ability, so the base FakePanel, which is used for the status bar
  // here, is passed over.
  struct MeasurementsPanel : test::FakePanel {
    using FakePanel::FakePanel;
    bool offers_auto_select_default_image() const override { return true; }
    void auto_select_default_image() override { ++selections; }
    int selections = 0;
  };
  test::FakePanel status("StatusBarPanel", test::kStatusPath);
  controller.register_panel(&status);
  {
    LogCapture log;
    controller._trigger_auto_selection();
    // Having panels registered is not enough: with only the status bar present, the search ends in
    // a warning and not in an exception.
    EXPECT_TRUE(log.has("WARNING",
                        "Controller._trigger_auto_selection: No measurements panel "
                        "found"));
  }
  MeasurementsPanel images("MeasurementsImagesPanel", test::kAnalysisPath);
  controller.register_panel(&images);
  controller._trigger_auto_selection();
  // The status panel is still registered ahead of this one, so a count of 1 shows that the search
  // moves past panels without the offer and calls the first one that makes it, once.
  EXPECT_EQ(images.selections, 1);
  controller.unregister_panel(&images);
}

// ---------------------------------------------------------- Workflow files

class ControllerWorkflowFiles : public ControllerOpsTest {
 protected:
  void SetUp() override {
    ControllerOpsTest::SetUp();
    controller.register_panel(&status);
  }
  TempDir dir;
  // The tests on this fixture put captures straight into the state. The reader throws, so a load
  // that slips in by mistake ends in the error "unexpected read" and cannot pass unnoticed with
  // some default capture.
  Controller controller{[](const fs::path&) -> std::shared_ptr<CaptureSet> {
    throw RuntimeError("unexpected read");
  }};
  test::FakePanel status{"StatusBarPanel", test::kStatusPath};
};

TEST_F(ControllerWorkflowFiles, SaveAndLoadRoundTrip) {
  // Saving without a workflow reports through the return value and the state, and must stop before
  // the file is opened: an empty none.yaml would look like a saved workflow.
  EXPECT_FALSE(controller.save_workflow_to_file(dir / "none.yaml"));
  EXPECT_EQ(controller.state.error(), "No workflow to save");
  EXPECT_FALSE(fs::exists(dir / "none.yaml"));

  auto wf = std::make_shared<Workflow>(new_workflow("Plants"));
  wf->mask_operations = {mask_op("threshold_mask", {{"level", 12}}),
                         mask_op("box_mask", {{"x", 1}, {"w", 3}})};
  wf->result_operations = {result_op("photosynthesis.fv_fm", {{"low", 0.25}}),
                           result_op("generic.plain")};
  controller.set_workflow(wf);
  const fs::path file = dir / "sub" / "plants.yaml";
  // The folder is made here because saving does not create missing parents, as the end of this
  // test checks.
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(controller.save_workflow_to_file(file));
  EXPECT_EQ(controller.state.message(), "Workflow saved to plants.yaml");

  // The capture, the computed mask result and the old error give the load something to clear. On a
  // fresh controller the checks for an empty cache and no error would pass without proving much.
  controller.state.set_current_capture(test::small_capture());
  controller.get_mask_result(1);
  controller.state.show(StatusNote::failure("old"));
  const Workflow saved = *wf;
  const std::shared_ptr<const Workflow> replaced = controller.state.current_workflow();
  LogCapture log;
  ASSERT_TRUE(controller.load_workflow_from_file(file));
  const std::shared_ptr<const Workflow> loaded = controller.state.current_workflow();
  // Loading has to put a new object into the state and not overwrite the old one in place. Equal
  // contents would hide the difference, so the pointers are compared first.
  ASSERT_NE(loaded, replaced);
  EXPECT_EQ(*loaded, saved);  // title, steps and result operations with parameters
  // The state lets go of the replaced workflow; whoever still holds it
  // (a run on a worker) keeps it whole.
  EXPECT_EQ(*replaced, saved);
  EXPECT_TRUE(controller.mask_result_cache().empty());
  EXPECT_EQ(controller.state.message(), "Workflow loaded from plants.yaml");
  EXPECT_FALSE(controller.state.error());
  // The list has three names although the workflow has two result operations, and it is in
  // alphabetical order, not in the order of the file. It is therefore not a copy of
  // result_operations: generic.with_mask is listed without being used.
  EXPECT_EQ(
      loaded->enabled_operations_cache,
      (std::vector<std::string>{"generic.plain", "generic.with_mask", "photosynthesis.fv_fm"}));
  EXPECT_TRUE(log.has("INFO",
                      "load_workflow_from_file: Clearing existing workflow and masks before "
                      "loading"));
  // A successful load does not ask the status panel to refresh, while each failed load in the next
  // test does. The refresh count tells the two paths apart.
  EXPECT_EQ(status.refreshes, 0);

  // Saving into a missing folder fails with the system's text.
  EXPECT_FALSE(controller.save_workflow_to_file(dir / "missing" / "x.yaml"));
  // Searching backwards with rfind from position 0 can match only at the very start, so this is a
  // test for a prefix. The rest of the message comes from the system and is left open, since its
  // wording depends on the platform.
  EXPECT_EQ(controller.state.error()->rfind("Failed to save workflow: ", 0), 0u);
}

// A load must be complete before the state changes. Each file below fails at a different point,
// and after each one the state must still hold the very same workflow object, with its one step.
TEST_F(ControllerWorkflowFiles, AFailedLoadKeepsTheCurrentWorkflowWhole) {
  auto wf = std::make_shared<Workflow>(new_workflow("mine"));
  wf->mask_operations = {mask_op("threshold_mask")};
  controller.set_workflow(wf);
  const std::shared_ptr<const Workflow> kept = controller.state.current_workflow();
  // The files cover an empty document, a list where a mapping is needed, a mapping where
  // mask_operations needs a list, and a valid mapping that lacks a workflow's keys. The name
  // missing.yaml in the loop is never written, which covers the file that cannot be opened.
  test::write_file(dir / "empty.yaml", "");
  test::write_file(dir / "list.yaml", "- a\n- b\n");
  test::write_file(dir / "bad.yaml", "title: x\nmask_operations: {op: 1}\n");
  test::write_file(dir / "other.yaml", "steps: [threshold_mask]\nname: mine\n");
  int refreshes = 0;
  for (const char* name : {"missing.yaml", "empty.yaml", "list.yaml", "bad.yaml", "other.yaml"}) {
    EXPECT_FALSE(controller.load_workflow_from_file(dir / name)) << name;
    EXPECT_EQ(controller.state.error()->rfind("Failed to load workflow: ", 0), 0u) << name;
    EXPECT_EQ(controller.state.current_workflow(), kept);
    EXPECT_EQ(kept->mask_operations.size(), 1u) << name;
    // The expected count rises by one in each pass, so a failure that refreshes twice or not at
    // all is caught at the file that caused it and not only in the total.
    EXPECT_EQ(status.refreshes, ++refreshes);
  }
}

TEST_F(ControllerWorkflowFiles, ClearExportAndImport) {
  // Clearing when there is no workflow does nothing visible: no message and no refresh. The
  // refresh count of 1 at the end of the test therefore belongs to the second clear alone.
  controller.clear_workflow();
  EXPECT_FALSE(controller.state.message());
  EXPECT_EQ(status.refreshes, 0);
  // Export and import report failures by throwing, unlike save_workflow_to_file and
  // load_workflow_from_file, which return false and put the text into the state. A caller
  // switching between the pairs has to change its error handling too.
  EXPECT_THROW(controller.export_workflow_yaml(dir / "x.yaml"), RuntimeError);

  auto wf = std::make_shared<Workflow>(new_workflow("mine"));
  wf->mask_operations = {mask_op("threshold_mask")};
  controller.set_workflow(wf);
  controller.export_workflow_yaml(dir / "out.yml");
  EXPECT_EQ(controller.state.message(), "Exported out.yml");
  EXPECT_THROW(controller.export_workflow_yaml(dir / "missing" / "x.yaml"), Error);

  const std::shared_ptr<const Workflow> imported = controller.import_workflow_yaml(dir / "out.yml");
  // Import both installs the workflow and returns it, and the two are the same object. The caller
  // gets a const pointer, so changes still have to go through the controller.
  EXPECT_EQ(controller.state.current_workflow(), imported);
  EXPECT_EQ(*imported, *wf);
  EXPECT_EQ(wf->mask_operations.size(), 1u);  // importing leaves the old steps alone
  EXPECT_THROW(controller.import_workflow_yaml(dir / "missing.yaml"), FileNotFoundError);

  controller.clear_workflow();
  EXPECT_FALSE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.message(), "Workflow cleared");
  EXPECT_EQ(status.refreshes, 1);
}

// ------------------------------------------------------- Result generation

class ControllerResults : public ControllerWorkflowFiles {};

TEST_F(ControllerResults, NoCaptureOrNoWorkflowFailsWithoutWritingAnything) {
  struct Case {
    bool capture;
    std::string error;
  } cases[] = {{false, "No capture loaded"}, {true, "No workflow loaded"}};
  // The cases build on each other: in the first both capture and workflow are missing and the
  // capture is the one reported, which fixes the order of the checks. The second adds only the
  // capture, so the run gets as far as the missing workflow.
  for (const Case& c : cases) {
    if (c.capture) controller.state.set_current_capture(test::small_capture());
    LogCapture log;
    try {
      controller.generate_results_v2(path_text(dir / "out"));
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The exception carries the bare cause, while the state carries it behind "Results generation
    // failed: ". Code that shows e.what() as well as the state's error would show two different
    // texts.
    EXPECT_EQ(controller.state.error(), "Results generation failed: " + c.error);
    EXPECT_TRUE(log.has("INFO", "=== STARTING RESULTS GENERATION V2 ==="));
    EXPECT_TRUE(log.has("INFO", "Save folder: " + path_text(dir / "out")));
    EXPECT_TRUE(log.contains("Controller.generate_results_v2: Error generating results - " +
                             c.error + " "));
    // Both checks come before the save folder is created, so a refused run leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST_F(ControllerResults, ARunWritesAResultsFolderAndStoresTheResults) {
  controller.state.set_current_capture(test::small_capture());
  auto wf = std::make_shared<Workflow>(new_workflow("run"));
  wf->mask_operations = {mask_op("threshold_mask", {{"level", 40}})};
  wf->result_operations = {result_op("generic.plain")};
  controller.set_workflow(wf);
  controller.state.show(StatusNote::failure("old"));

  std::vector<std::string> progress;
  const fs::path out = dir / "new" / "folders";
  LogCapture log;
  ASSERT_TRUE(controller.generate_results_v2(path_text(out),
                                             [&](const std::string& m) { progress.push_back(m); }));
  const AppStateFields f = controller.state.snapshot();
  EXPECT_FALSE(f.status.error());
  ASSERT_TRUE(f.last_saved_results_folder);
  const fs::path folder = *f.last_saved_results_folder;
  EXPECT_EQ(folder.parent_path(), out);
  EXPECT_TRUE(fs::is_directory(folder));
  // The run makes its own subfolder below the given path. Only what follows the first 15
  // characters of its name is compared, which is an underscore and the name of the capture,
  // "plant".
  EXPECT_EQ(folder.filename().string().substr(15), "_plant");
  EXPECT_TRUE(fs::exists(folder / "workflow.yaml"));
  // The bundle of a run holds the records of the operations that failed.
  ASSERT_TRUE(f.last_results);
  EXPECT_TRUE(f.last_results->empty());
  EXPECT_FALSE(progress.empty());
  EXPECT_TRUE(log.has("INFO", "Executing workflow with 1 mask operations and 1 result operations"));
  EXPECT_TRUE(log.has("INFO", "Results saved to: " + path_text(folder)));

  // A cancelled run leaves the state as it was.
  controller.state.show(StatusNote::failure("kept"));
  CancelToken cancel;
  // The token is set before the run starts, so the run has to notice it by itself without any help
  // from timing.
  cancel.set();
  EXPECT_THROW(controller.generate_results_v2(path_text(out), {}, &cancel), CancelledError);
  // Cancelling is not a failure: the error shown before, the last folder and the last results all
  // stay. The caller learns of it only through CancelledError.
  EXPECT_EQ(controller.state.error(), "kept");
  EXPECT_EQ(controller.state.last_saved_results_folder(), f.last_saved_results_folder);
  EXPECT_TRUE(controller.state.last_results());

  // Cancellation is the typed error only: a failure whose text merely
  // mentions it is a failure like any other.
  controller._edit_workflow([](Workflow& w) {
    w.mask_operations = {mask_op("failing_mask", {{"message", "Stopped: CANCELLED BY USER"}})};
  });
  log.clear();
  EXPECT_THROW(controller.generate_results_v2(path_text(out)), RuntimeError);
  // The text would fool a check that searches the message for "cancelled", so the run has to end
  // as an ordinary failure, with the state's error replaced.
  EXPECT_EQ(controller.state.error(), "Results generation failed: Stopped: CANCELLED BY USER");
  EXPECT_FALSE(log.has("INFO", "Controller.generate_results_v2: Operation cancelled by user"));
  // Other failures are recorded; memory that runs out in words.
  controller._edit_workflow([](Workflow& w) { w.mask_operations = {mask_op("failing_mask")}; });
  EXPECT_THROW(controller.generate_results_v2(path_text(out)), RuntimeError);
  EXPECT_EQ(controller.state.error(), "Results generation failed: step failed");
  controller._edit_workflow([](Workflow& w) {
    w.mask_operations = {mask_op("failing_mask", {{"starve", true}})};
  });
  log.clear();
  // The original exception type still reaches the caller. The state gets the words "out of memory"
  // because the what() text of std::bad_alloc is up to the library and tells a user little.
  EXPECT_THROW(controller.generate_results_v2(path_text(out)), std::bad_alloc);
  EXPECT_EQ(controller.state.error(), "Results generation failed: out of memory");
  EXPECT_TRUE(
      log.contains("Controller.generate_results_v2: Error generating results - out of memory "));
}

// The run on a worker reads its own copy while the interface edits the
// workflow; what the region operation kept is merged into the edited one.
TEST_F(ControllerResults, ARunKeepsItsCopyAndItsRegionParametersAreMergedAfterwards) {
  controller.state.set_current_capture(test::small_capture());
  auto wf = std::make_shared<Workflow>(new_workflow("run"));
  wf->mask_operations = {mask_op("threshold_mask", {{"level", 40}}),
                         mask_op("auto_roi", {{"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}})};
  wf->result_operations = {result_op("generic.plain")};
  controller.set_workflow(wf);

  // The two promises fix the order of the threads: the worker signals that the region step has
  // begun, then waits until the edit is done. As set_value() may be called once per promise, the
  // workflow must run exactly one region step; a second call would throw.
  std::promise<void> region_started;
  std::promise<void> edited;
  std::shared_future<void> edited_done = edited.get_future().share();
  set_region_run_hooks_for_testing(RegionRunHooks{.worker =
                                                      [&](const RegionTask& task) {
                                                        region_started.set_value();
                                                        edited_done.wait();
                                                        return _region_worker(task);
                                                      },
                                                  .processor_count = std::nullopt});
  Controller::ResultsRun run;
  // The main thread must not touch run until join(), since the worker writes it without a lock. No
  // fatal assertion may stand between here and the removal of the hooks: an early return would
  // destroy a thread that can still be joined, which ends the program.
  std::thread worker([&] { run = controller._run_results(path_text(dir / "out")); });
  region_started.get_future().wait();
  // The edit comes after the region step has started, so the run has long taken its copy with
  // level 40. Edited earlier, the copy might already hold 41 and the test would prove nothing.
  controller.update_mask_param(0, "level", 41);
  edited.set_value();
  worker.join();
  // The hook refers to the promises on this stack frame, so it has to be taken out before they go.
  // Otherwise a later region step would call into dead objects.
  set_region_run_hooks_for_testing(std::nullopt);

  ASSERT_TRUE(run.success);
  // The results folder holds the workflow the run started with.
  const Workflow written = Workflow::from_dict(
      load_yaml(fs::path(*controller.state.last_saved_results_folder()) / "workflow.yaml"));
  // The edit to 41 happened before this file was checked but after the run had started, so 40
  // shows that the run wrote its own copy and not the live workflow.
  EXPECT_EQ(written.mask_operations[0].params.at("level"), Value(40));
  EXPECT_TRUE(written.mask_operations[1].params.count("_saved_regions"));
  // Nothing of the run reached the live workflow before the merge.
  EXPECT_EQ(controller.state.current_workflow()->mask_operations[0].params.at("level"), Value(41));
  EXPECT_FALSE(
      controller.state.current_workflow()->mask_operations[1].params.count("_saved_regions"));

  ASSERT_TRUE(run.region_step_writes);
  // The merge carries over only what the region step stored: "_saved_regions" appears in step 1,
  // while level in step 0 stays at the user's 41. Copying the run's whole workflow back would undo
  // that edit and set it to 40 again.
  controller._merge_results_run(run);
  // The reference points into the workflow held by the state, not into the temporary pointer
  // returned by the call. Nothing may replace the workflow before merged has been used for the
  // last time.
  const ParamMap& merged = controller.state.current_workflow()->mask_operations[1].params;
  EXPECT_EQ(merged.at("_saved_regions"), Value(ValueList{Value("1")}));
  EXPECT_EQ(controller.state.current_workflow()->mask_operations[0].params.at("level"), Value(41));
}

// A folder standing where the workflow file goes makes that write fail.
TEST_F(ControllerResults, FilesThatCouldNotBeWrittenAreAFailureNotASave) {
  controller.state.set_current_capture(test::small_capture());
  auto wf = std::make_shared<Workflow>(new_workflow("run"));
  wf->result_operations = {result_op("generic.plain")};
  controller.set_workflow(wf);
  const fs::path out = dir / "out";
  // The progress callback serves as a way into the middle of the run: when it is called the run's
  // folder exists, and a folder named workflow.yaml is put where the file should go. Further calls
  // do no harm, since create_directories accepts a folder that is already there.
  const auto block = [&](const std::string&) {
    for (const fs::directory_entry& e : fs::directory_iterator(out)) {
      fs::create_directories(e.path() / "workflow.yaml");
    }
  };
  LogCapture log;
  // Files that cannot be written give false and not an exception, because the computation itself
  // succeeded. The folder and the results are stored all the same, so the user can reach what was
  // written.
  EXPECT_FALSE(controller.generate_results_v2(path_text(out), block));
  const AppStateFields f = controller.state.snapshot();
  ASSERT_TRUE(f.last_saved_results_folder);
  const std::string folder = *f.last_saved_results_folder;
  EXPECT_TRUE(f.last_results);
  ASSERT_TRUE(f.status.error());
  EXPECT_EQ(f.status.error()->rfind("Results generation failed: 1 file(s) could not be written (" +
                                        path_text(fs::path(folder) / "workflow.yaml") + ": ",
                                    0),
            0u)
      << *f.status.error();
  EXPECT_NE(f.status.error()->find("); see result_summary.txt in " + folder), std::string::npos);
  EXPECT_FALSE(log.has("INFO", "=== RESULTS GENERATION V2 COMPLETED ==="));

  // The summary itself not written: the message does not send the user to it.
  fs::remove_all(out);
  // This walks over everything below out, so the first run's folder had to be deleted beforehand:
  // its result_summary.txt is a regular file, and making a folder of that name would fail there.
  const auto block_summary = [&](const std::string&) {
    for (const fs::directory_entry& e : fs::directory_iterator(out)) {
      fs::create_directories(e.path() / "result_summary.txt");
    }
  };
  EXPECT_FALSE(controller.generate_results_v2(path_text(out), block_summary));
  const std::optional<std::string> error = controller.state.error();
  const std::string second = *controller.state.last_saved_results_folder();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Results generation failed: 1 file(s) could not be written (" +
                             path_text(fs::path(second) / "result_summary.txt") + ": ",
                         0),
            0u)
      << *error;
  const std::string tail = ") in " + second;
  // Compares the end of the message. The min() keeps the start position from wrapping around when
  // the message is shorter than the tail: a message of 20 characters against a tail of 40 starts
  // at 20 - 20 = 0 and simply fails to match.
  EXPECT_EQ(error->substr(error->size() - std::min(error->size(), tail.size())), tail) << *error;
  EXPECT_EQ(error->find("see result_summary.txt"), std::string::npos) << *error;
  EXPECT_TRUE(log.has("ERROR", "Executor: 1 file(s) could not be written"));
}

// A full disk: every file a run writes is counted as not written, and the
// first ten of them are named.
TEST_F(ControllerResults, EveryFileNotWrittenIsCountedAndTheFirstTenNamed) {
  // Eleven measurements of one image each, the workflow and the summary.
  controller.state.set_current_capture(test::small_capture(
      {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF", "GGG", "HHH", "III", "JJJ", "KKK"}));
  auto wf = std::make_shared<Workflow>(new_workflow("run"));
  wf->result_operations = {result_op("generic.plain")};
  controller.set_workflow(wf);
  // A run without a limit shows which files a run of this capture writes. The limited run below is
  // measured against that list, so the test need not know the file names.
  ASSERT_TRUE(controller.generate_results_v2(path_text(dir / "whole")));
  const fs::path whole = *controller.state.last_saved_results_folder();
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(whole)) {
    // An empty file is written under any limit.
    if (e.is_regular_file() && e.file_size() > 1) {
      // Paths are kept relative to the run's folder because the second run writes into a different
      // one, and only the part below it is the same in both.
      files.push_back(path_text(e.path().lexically_relative(whole)));
    }
  }
  // More than ten files are needed for the message to leave names out. It also keeps files.size()
  // - 10 further down from wrapping around, since size_t has no negative values.
  ASSERT_GT(files.size(), 10u);

  // Starts as true so that the check for false can pass only if the limited run really took place
  // and reported the failure.
  bool ok = true;
  test::with_file_size_limit(1,
                             [&] { ok = controller.generate_results_v2(path_text(dir / "full")); });
  EXPECT_FALSE(ok);
  const std::string error = controller.state.error().value_or("");
  EXPECT_EQ(error.rfind("Results generation failed: " + std::to_string(files.size()) +
                            " file(s) could not be written (",
                        0),
            0u)
      << error;
  // With 13 files, for example, the message has to give 13 as the count, name 10 of them and end
  // the list with " and 3 more". The names are counted without regard to which ten are chosen.
  size_t named = 0;
  for (const std::string& f : files) {
    if (error.find(f) != std::string::npos) ++named;
  }
  EXPECT_EQ(named, 10u) << error;
  EXPECT_NE(error.find(" and " + std::to_string(files.size() - 10) + " more) in "),
            std::string::npos)
      << error;
}

TEST_F(ControllerResults, ARunCopyHoldsTheChosenOperationsWithoutParameters) {
  Workflow base = new_workflow("base");
  base.mask_operations = {mask_op("threshold_mask", {{"level", 3}})};
  base.result_operations = {result_op("generic.plain", {{"a", 1}})};
  LogCapture log;
  const Workflow copy =
      controller._prepare_workflow_for_execution(base, {"generic.plain", "x.y", "generic.plain"});
  // Keys are taken as they come: the repeated "generic.plain" gives two operations and "x.y" is
  // not checked against the known ones, so 3 keys give 3 operations. An unknown name only shows up
  // when it is run.
  ASSERT_EQ(copy.result_operations.size(), 3u);
  EXPECT_TRUE(copy.result_operations[0].params.empty());
  EXPECT_EQ(copy.mask_operations, base.mask_operations);
  // The parameter a = 1 is missing from the copy but must survive in the base workflow, which is
  // the one the user goes on editing.
  EXPECT_EQ(base.result_operations[0].params, (ParamMap{{"a", 1}}));
  EXPECT_TRUE(log.has("INFO", "Controller: Created 3 result operations from 3 selected keys"));
  EXPECT_TRUE(log.has("DEBUG",
                      "Controller: Selected operation keys: ['generic.plain', 'x.y', "
                      "'generic.plain']"));
  // An empty selection means no result operations at all. It does not fall back to those of the
  // base workflow, so the run applies the masks and nothing more.
  EXPECT_TRUE(controller._prepare_workflow_for_execution(base, {}).result_operations.empty());
  EXPECT_TRUE(log.has("INFO", "No operations selected - workflow will only apply masks"));
}

// ------------------------------------------------------------- Watcher

TEST_F(ControllerWorkflowFiles, WatcherSwitchesKeepTheFlagTheMessageAndThePhase) {
  const char* incomplete = "Watcher not configured: set input_dir, output_dir, workflow_yaml_path";
  try {
    controller.start_watcher();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), incomplete);
  }
  EXPECT_FALSE(controller.is_watcher_running());
  EXPECT_FALSE(controller.state.message());

  // An empty output folder is accepted when configuring and refused only by start_watcher(), so
  // settings can be filled in step by step.
  controller.configure_watcher(path_text(dir / "in"), "", path_text(dir / "wf.yaml"), 5);
  EXPECT_EQ(controller.state.message(), "Watcher configured");
  EXPECT_EQ(controller.state.watcher_config().poll_seconds, 5.0);
  EXPECT_THROW(controller.start_watcher(), RuntimeError);
  // A start refused for incomplete settings changes nothing, so the message of the last successful
  // call stays.
  EXPECT_EQ(controller.state.message(), "Watcher configured");

  controller.stop_watcher();  // none running
  EXPECT_EQ(controller.state.message(), "Watcher stopped");
  EXPECT_FALSE(controller.is_watcher_running());
  EXPECT_EQ(controller.state.phase(), Phase::IDLE);

  // The input folder and the workflow file have to exist before the start. The output folder is
  // left out on purpose, as the start creates it, which is checked below.
  fs::create_directories(dir / "in");
  save_yaml(dir / "wf.yaml", new_workflow("watch").to_dict());
  controller.configure_watcher(path_text(dir / "in"), path_text(dir / "out"),
                               path_text(dir / "wf.yaml"), 0.05);
  controller.start_watcher();
  EXPECT_TRUE(controller.is_watcher_running());
  EXPECT_EQ(controller.state.message(), "Watcher started");
  EXPECT_EQ(controller.state.phase(), Phase::WATCHING);
  EXPECT_TRUE(fs::is_directory(dir / "out"));
  // Starting twice is allowed and does not need a stop in between. One stop_watcher() further down
  // is then enough to end the watching.
  controller.start_watcher();  // replaces the running one
  EXPECT_EQ(controller.state.message(), "Watcher started");

  // New settings wait for the next start.
  controller.configure_watcher("a", "b", "c");
  // The new settings name files that are not there, yet the watcher keeps running: it works with
  // what it read at its start and does not look at the configuration again until the next one.
  EXPECT_TRUE(controller.is_watcher_running());
  EXPECT_EQ(controller.state.phase(), Phase::WATCHING);
  // A stop says so in place of an earlier failure.
  controller.state.show(StatusNote::failure("old"));
  // An error in the status outranks a running watcher when the phase is worked out, so the phase
  // alone does not tell whether a watcher runs; is_watcher_running() does.
  EXPECT_EQ(controller.state.phase(), Phase::ERROR);
  controller.stop_watcher();
  EXPECT_FALSE(controller.is_watcher_running());
  EXPECT_EQ(controller.state.message(), "Watcher stopped");
  EXPECT_FALSE(controller.state.error());
  EXPECT_EQ(controller.state.phase(), Phase::IDLE);

  // A workflow file that cannot be read: the error reaches the caller, the
  // state says stopped.
  controller.state.show(StatusNote{});
  // Both folders are valid here and only the workflow file is missing, so the start gets past the
  // check for complete settings and fails on reading the file.
  controller.configure_watcher(path_text(dir / "in"), path_text(dir / "out"),
                               path_text(dir / "nope.yaml"), 0.05);
  EXPECT_THROW(controller.start_watcher(), FileNotFoundError);
  EXPECT_FALSE(controller.is_watcher_running());
  // Unlike the start refused for incomplete settings, this one has got far enough to change the
  // message, so it has to leave "Watcher stopped" and the phase IDLE and not a trace of a
  // half-made start.
  EXPECT_EQ(controller.state.message(), "Watcher stopped");
  EXPECT_EQ(controller.state.phase(), Phase::IDLE);
}

// ------------------------------------------ Image display and inspection

TEST_F(ControllerWorkflowFiles, ShowingAnImageEmitsItWithoutOverlay) {
  struct Shown {
    QString context, name;
    Image image;
    bool overlay;
  };
  std::vector<Shown> shown;
  QObject::connect(
      &controller.events, &UIEventBus::image_selected,
      [&](const QString& c, const QString& n, const Image& i, const std::optional<Image>& o) {
        shown.push_back({c, n, i, o.has_value()});
      });
  const Image picture = Image::zeros(2, 3, DType::Float32);
  // This call has no way to pass an image name, so the signal carries "Unknown" and the whole text
  // as context. The second call names the image and its context apart.
  controller.show_image_in_viewer(picture, "Raw Images > PSD");
  controller.show_image_in_viewer_without_refresh(picture, "Raw Images", "PSD", "F0");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].context, "Raw Images > PSD");
  EXPECT_EQ(shown[0].name, "Unknown");
  // The signal hands on the same pixel buffer and not a copy, so showing a large image costs
  // little, but a receiver that wrote to it would change the source.
  EXPECT_TRUE(shown[0].image.shares_buffer_with(picture));
  EXPECT_FALSE(shown[0].overlay);
  EXPECT_EQ(shown[1].name, "F0");
  EXPECT_EQ(controller.state.message(), "Displaying: Raw Images");
}

TEST_F(ControllerWorkflowFiles, IntermediateResultsOfMaskStepsAndResultOperations) {
  {
    LogCapture log;
    // Without a capture the step cannot be computed, and the cause is logged while the caller just
    // gets an empty result.
    EXPECT_FALSE(controller.generate_mask_intermediate_results(0));
    EXPECT_TRUE(log.has("ERROR",
                        "Controller.generate_mask_intermediate_results: Error generating mask "
                        "intermediate results - No capture loaded"));
  }
  controller.state.set_current_capture(test::small_capture({"PSD", "CLR"}));
  auto wf = std::make_shared<Workflow>(new_workflow("wf"));
  wf->mask_operations = {mask_op("threshold_mask", {{"level", 40}}),
                         mask_op("box_mask", {{"x", 7}, {"y", 5}})};
  wf->result_operations = {result_op("generic.plain"), result_op("no.such")};
  controller.set_workflow(wf);
  {
    LogCapture log;
    // Index 2 is one past the end of both lists. That is answered with an empty result and no log
    // entry, unlike the missing capture above, so callers cannot tell the two apart from the
    // return value.
    EXPECT_FALSE(controller.generate_mask_intermediate_results(2));
    EXPECT_FALSE(controller.generate_operation_intermediate_results(2));
    EXPECT_FALSE(log.contains("Controller.generate"));
  }
  const auto first = controller.generate_mask_intermediate_results(0);
  ASSERT_TRUE(first);
  // Seven pixels pass level 40, which agrees with the values 41 to 47; the pixel with 47 is looked
  // up below at row 5, column 7.
  EXPECT_EQ(cv::countNonZero(first->mask.mat()), 7);
  EXPECT_EQ(first->mask_operation.op, "threshold_mask");
  ASSERT_EQ(first->masked_images.size(), 2u);
  EXPECT_EQ(first->masked_images.at("CLR").at("F0").at(0, 0), 0.0);
  EXPECT_EQ(first->masked_images.at("CLR").at("F0").at(5, 7), 47.0);
  // Intermediate results are computed for the caller alone. They must not fill the step cache that
  // get_mask_result() uses.
  EXPECT_TRUE(controller.mask_result_cache().empty());

  const auto op = controller.generate_operation_intermediate_results(0);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->operation_config.op, "generic.plain");
  // Only one pixel is left, against the seven that passed the first step, so both steps were
  // applied before the operation ran. It is the one at x 7, y 5, where the box begins and the
  // value 47 passes the threshold.
  EXPECT_EQ(op->operation_result.metrics->at("generic.plain.pixels"), Value(1));
  EXPECT_EQ(op->masked_capture_used->name(), "plant_masked");

  LogCapture log;
  // The unknown operation did no harm at index 0, because only the requested one is looked up.
  // Asked for itself, it is logged and gives an empty result.
  EXPECT_FALSE(controller.generate_operation_intermediate_results(1));
  EXPECT_TRUE(log.has("ERROR",
                      "Controller.generate_operation_intermediate_results: Error generating "
                      "operation intermediate results - Unknown result operation: no.such"));
}

TEST_F(ControllerWorkflowFiles, AMaskedCaptureForOneMaskIndex) {
  // 20 x 20 values: 7 in the top five rows (masked away by entry 0), 42 and
  // one 24.4 below, so that the masked image has mean 31.456.
  cv::Mat values(20, 20, CV_64F, cv::Scalar(42.0));
  values.rowRange(0, 5) = 7.0;
  // This one odd value makes the mean need rounding. With 42 everywhere it would be exactly 300 *
  // 42 / 400 = 31.5, and the two decimals in the log line would go untested.
  values.at<double>(19, 19) = 24.4;
  ImageSet images;
  images["F0"] = Image(values, DType::Float64);
  auto psd = std::make_shared<test::FakeMeasurement>("PSD", images);
  cv::Mat keep = cv::Mat::ones(20, 20, CV_8U);
  keep.rowRange(0, 5) = 0;
  psd->add_mask("rows", Image(keep, DType::Bool));
  // The second mask keeps nothing, so it shows up if more than the requested entry is applied: the
  // pixel at row 6, column 0 would then be 0 and not 42.
  psd->add_mask("none", Image::zeros(20, 20, DType::Bool));
  auto clr = std::make_shared<test::FakeMeasurement>("CLR", images);
  const CaptureSet source("plant7", nullptr, CaptureSet::Measurements{{"PSD", psd}, {"CLR", clr}});

  LogCapture log;
  const std::shared_ptr<CaptureSet> masked = controller._create_masked_capture_for_index(source, 0);
  EXPECT_EQ(masked->name(), "plant7_mask_0");
  // The masked measurement must be a new object, while CLR, which has no mask at this index, is
  // passed on as the same pointer. The resulting set therefore shares part of its data with the
  // source.
  EXPECT_NE(masked->measurements().at("PSD"), source.measurements().at("PSD"));
  EXPECT_EQ(masked->measurements().at("CLR"), source.measurements().at("CLR"));
  EXPECT_EQ(masked->get_image("PSD", "F0")->at(0, 0), 0.0);
  EXPECT_EQ(masked->get_image("PSD", "F0")->at(6, 0), 42.0);
  EXPECT_EQ(psd->images().at("F0").at(0, 0), 7.0);  // the source is unchanged
  EXPECT_TRUE(log.has("INFO", "Creating masked capture for mask index 0"));
  EXPECT_TRUE(log.has("INFO", "MASK DEBUG: Processing measurement PSD with 2 masks for index 0"));
  // The top five rows give 5 * 20 = 100 zeros. The other 300 pixels sum to 299 * 42 + 24.4 =
  // 12582.4, and divided by all 400 pixels that is 31.456, logged as 31.46. The mean counts the
  // masked pixels too; over the 300 kept ones it would be about 41.94.
  EXPECT_TRUE(log.has("INFO",
                      "MASK DEBUG: PSD.F0 AFTER masking - Mean: 31.46, Zero pixels: "
                      "100/400 (25.0%)"));
  EXPECT_TRUE(log.has("WARNING",
                      "MASK DEBUG: Measurement CLR has no mask at index 0, using "
                      "original"));
  // The count covers every measurement in the new set, including CLR, whose images did not change.
  EXPECT_TRUE(log.has("INFO", "Created masked capture with 2 measurements with updated images"));

  // Beyond every stack: the same measurement objects.
  log.clear();
  // Index 5 lies beyond PSD's two entries as well. That is no error: a set is still returned, and
  // its measurements are the unmasked originals, so only the warning tells that nothing was
  // masked.
  const std::shared_ptr<CaptureSet> beyond = controller._create_masked_capture_for_index(source, 5);
  EXPECT_EQ(beyond->measurements().at("PSD"), source.measurements().at("PSD"));
  EXPECT_TRUE(log.has("WARNING",
                      "MASK DEBUG: Measurement PSD has no mask at index 5, using "
                      "original"));
}

}  // namespace
}  // namespace vx

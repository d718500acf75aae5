// The controller's core with fake panels and a fake viewer: panel modes,
// refreshes, the two resets, the navigation setters and pick mode.
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_fakes.h"
#include "core/errors.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::FakePanel;
using test::FakeViewer;
using test::LogCapture;

// A reader that is never expected to run.
std::shared_ptr<CaptureSet> no_reader(const fs::path& p) {
  // Any test that makes the controller read a capture fails with the path in the error text. Tests
  // that need a capture put one into the state directly.
  throw RuntimeError("unexpected read of " + p.string());
}

// A capture of one 200 x 400 image per measurement, with `masks[i]` mask
// entries on measurement i.
std::shared_ptr<const CaptureSet> capture_with_masks(std::vector<int> masks, int rows = 200,
                                                     int cols = 400) {
  // The keys are "M0", "M1" and so on, in the order of `masks`. An empty vector gives a capture
  // without measurements.
  CaptureSet::Measurements ms;
  for (size_t i = 0; i < masks.size(); ++i) {
    ImageSet images;
    images["F0"] = Image::zeros(rows, cols, DType::UInt16);
    auto m = std::make_shared<test::FakeMeasurement>("M" + std::to_string(i), images);
    // Only the number of entries counts here, so they share one step name and hold all-false
    // masks. For masks {2, 1}, M0 gets two entries and M1 one, three in the whole capture.
    for (int k = 0; k < masks[i]; ++k) m->add_mask("step", Image::zeros(rows, cols, DType::Bool));
    ms["M" + std::to_string(i)] = m;
  }
  return std::make_shared<CaptureSet>("plant", nullptr, std::move(ms));
}

// The mode is found by looking for a package name with a dot on both sides anywhere in the path.
// "verdexa.ui.analysis_mode" therefore gives "all", because its trailing dot is absent, and a path
// that matches nothing, even an empty one, gives "all" too.
TEST(ControllerPanels, ModeFollowsTheModulePath) {
  struct Case {
    const char* path;
    const char* mode;
  } cases[] = {
      {"verdexa.ui.analysis_mode.panels.masks_browser", "analysis"},
      {"verdexa.ui.batchprocessing_mode.batch_panel", "batch"},
      {"verdexa.ui.filewatcher_mode.watch_page", "watcher"},
      {"verdexa.ui.status_line", "all"},
      // The batch test comes first.
      {"x.batchprocessing_mode.y.analysis_mode.z", "batch"},
      // The dots belong to the tested text.
      {"analysis_mode.panels.data_browser", "all"},
      {"verdexa.ui.analysis_mode", "all"},
      {"", "all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Controller::get_panel_mode(FakePanel("P", c.path)), c.mode) << c.path;
  }
}

// The controller keeps plain pointers in registration order and does not filter duplicates, so a
// panel registered twice appears twice in the list and is visited twice in a walk.
TEST(ControllerPanels, RegistrationListsPanelsInOrderAndUnregisters) {
  Controller controller(no_reader);
  FakePanel status("StatusBarPanel", test::kStatusPath);
  FakePanel batch("BatchModeWidget", test::kBatchPath);
  LogCapture log;
  controller.register_panel(&status);
  controller.register_panel(&batch);
  controller.register_panel(&status);
  EXPECT_TRUE(log.has("INFO", "Controller.register_panel: Registering panel BatchModeWidget"));
  EXPECT_TRUE(
      log.has("DEBUG", "Controller.register_panel: Panel BatchModeWidget detected as mode: batch"));
  EXPECT_EQ(controller.registered_panels(), (std::vector<IPanel*>{&status, &batch, &status}));

  // Registered twice, refreshed twice.
  controller.refresh_all_panels();
  // No processing mode is set, so the walk runs as "analysis". The status panel belongs to every
  // mode and is refreshed once per entry, while the batch panel is skipped.
  EXPECT_EQ(status.refreshes, 2);

  // One call drops both entries of the panel, the first and the third, so the next walk leaves its
  // count at 2.
  controller.unregister_panel(&status);
  EXPECT_EQ(controller.registered_panels(), (std::vector<IPanel*>{&batch}));
  controller.refresh_all_panels();
  EXPECT_EQ(status.refreshes, 2);
}

TEST(ControllerPanels, RegistryAccessForwardsAndRaisesTheRegistrysError) {
  Controller controller(no_reader);
  LogCapture log;
  // A try block is used because EXPECT_THROW would check only the type, and the exact text of the
  // registry's error matters here.
  try {
    controller.get_mask_operation_class("no_such_mask");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown mask operation: no_such_mask");
  }
  EXPECT_THROW(controller.get_result_operation_info("no.such"), ValueError);
  EXPECT_EQ(controller.get_mask_operations_list().size(),
            controller.get_mask_operation_infos().size());
  // A failed lookup is left to the caller: the controller adds no log line under its own name and
  // puts no message into the state.
  EXPECT_FALSE(log.contains("Controller."));
  EXPECT_FALSE(controller.state.message());
}

// The six analysis panels, the batch window and the status line, in the
// order the main window builds them.
struct ProgramPanels {
  // The order of the names is the registration order, and so the order of the refresh walk. Tests
  // rely on it when they address a panel by index.
  ProgramPanels() {
    for (const char* name :
         {"PipelineTabsPanel", "DataBrowserPanel", "MasksBrowserPanel", "OperationsBrowserPanel",
          "MeasurementsImagesPanel", "ResultsBrowserPanel"}) {
      analysis.push_back(std::make_unique<FakePanel>(name, test::kAnalysisPath));
    }
  }
  // Registers eight panels: six for analysis, one for batch and one for every mode. The counts in
  // the expected log lines rest on these numbers.
  void register_all(Controller& c) {
    for (auto& p : analysis) c.register_panel(p.get());
    c.register_panel(&batch);
    c.register_panel(&status);
  }
  // One count per analysis panel in registration order, so a test can compare the whole group with
  // a single vector.
  std::vector<int> analysis_refreshes() const {
    std::vector<int> out;
    for (const auto& p : analysis) out.push_back(p->refreshes);
    return out;
  }
  // Each panel has its own allocation because the controller stores its address, which must not
  // move when the vector grows.
  std::vector<std::unique_ptr<FakePanel>> analysis;
  FakePanel batch{"BatchModeWidget", test::kBatchPath};
  FakePanel status{"StatusBarPanel", test::kStatusPath};
};

// Of the eight panels, analysis mode refreshes six plus the status line and skips the batch
// window, which gives 7 and 1. Batch mode gives 2 and 6. Watcher mode has no panel of its own
// here, so only the status line is refreshed, 1 and 7.
TEST(ControllerRefresh, RefreshesThePanelsOfTheCurrentModeAndTheAllPanels) {
  struct Case {
    std::optional<std::string> mode;
    // Expected refreshes per panel; the analysis number holds for each of the six.
    int analysis, batch, status;
    std::string count_line;
  } cases[] = {
      {std::nullopt, 1, 0, 1, "Refreshed 7 panels, skipped 1 for mode 'analysis'"},
      {"", 1, 0, 1, "Refreshed 7 panels, skipped 1 for mode 'analysis'"},
      {"analysis", 1, 0, 1, "Refreshed 7 panels, skipped 1 for mode 'analysis'"},
      {"batch", 0, 1, 1, "Refreshed 2 panels, skipped 6 for mode 'batch'"},
      {"watcher", 0, 0, 1, "Refreshed 1 panels, skipped 7 for mode 'watcher'"},
  };
  for (const Case& c : cases) {
    Controller controller(no_reader);
    ProgramPanels panels;
    panels.register_all(controller);
    controller.state.set_processing_mode(c.mode);
    LogCapture log;
    controller.refresh_all_panels();
    // Mirrors the controller's rule that an unset mode and an empty one both count as "analysis".
    const std::string mode = c.mode && !c.mode->empty() ? *c.mode : "analysis";
    EXPECT_EQ(panels.analysis_refreshes(), std::vector<int>(6, c.analysis)) << mode;
    EXPECT_EQ(panels.batch.refreshes, c.batch) << mode;
    EXPECT_EQ(panels.status.refreshes, c.status) << mode;
    EXPECT_TRUE(log.has("INFO", c.count_line)) << mode;
    EXPECT_TRUE(log.has("DEBUG", "Refreshing panels for mode: " + mode));
    if (mode == "batch") {
      EXPECT_TRUE(log.has("DEBUG", "Refreshing BatchModeWidget (mode: batch)"));
      EXPECT_TRUE(log.has("DEBUG",
                          "Skipping MasksBrowserPanel (panel mode: analysis, current: "
                          "batch)"));
    }
  }
}

// Two different outcomes: a panel that cannot refresh is logged and passed over, while an
// exception from a refresh leaves the walk at once and reaches the caller.
TEST(ControllerRefresh, APanelWithoutRefreshIsReportedAndAFailingRefreshStopsTheWalk) {
  Controller controller(no_reader);
  FakePanel plain("PlainWidget", test::kAnalysisPath);
  plain.refreshable = false;
  FakePanel failing("MasksBrowserPanel", test::kAnalysisPath);
  FakePanel status("StatusBarPanel", test::kStatusPath);
  controller.register_panel(&plain);
  controller.register_panel(&failing);
  controller.register_panel(&status);

  {
    // The inner block ends this capture before the second walk. Its "Refreshed 2 panels" line
    // would otherwise break the check that the failing walk logs no such line.
    LogCapture log;
    controller.refresh_all_panels();
    EXPECT_TRUE(log.has("WARNING", "Panel PlainWidget has no refresh method"));
    // Three panels are registered, but the one without a refresh counts neither as refreshed nor
    // as skipped.
    EXPECT_TRUE(log.has("INFO", "Refreshed 2 panels, skipped 0 for mode 'analysis'"));
    EXPECT_EQ(plain.refreshes, 0);
  }

  // The failing panel sits between the other two, so the status count shows whether the walk went
  // on past the exception.
  failing.on_refresh = [] { throw RuntimeError("widget gone"); };
  LogCapture log;
  EXPECT_THROW(controller.refresh_all_panels(), RuntimeError);
  EXPECT_EQ(status.refreshes, 1);  // the walk stopped before the status line
  // The summary line is written after the walk and so is absent when a refresh throws. The lines
  // for single panels start with "Refreshing" and do not match this text.
  EXPECT_FALSE(log.contains("Refreshed "));
}

// The status refresh reaches each panel whose class name is "StatusBarPanel", whereas the refresh
// by name stops at the first match in registration order.
TEST(ControllerRefresh, StatusLinesAndSinglePanelsByClassName) {
  Controller controller(no_reader);
  FakePanel status1("StatusBarPanel", test::kStatusPath);
  FakePanel masks1("MasksBrowserPanel", test::kAnalysisPath);
  FakePanel masks2("MasksBrowserPanel", test::kAnalysisPath);
  FakePanel status2("StatusBarPanel", test::kStatusPath);
  for (FakePanel* p : {&status1, &masks1, &masks2, &status2}) controller.register_panel(p);

  LogCapture log;
  controller.refresh_only_status();
  EXPECT_EQ(status1.refreshes, 1);
  EXPECT_EQ(status2.refreshes, 1);
  EXPECT_EQ(masks1.refreshes, 0);
  EXPECT_TRUE(log.has("DEBUG", "Refreshing status panel StatusBarPanel"));

  controller.refresh_specific_panel("MasksBrowserPanel");
  EXPECT_EQ(masks1.refreshes, 1);
  EXPECT_EQ(masks2.refreshes, 0);
  EXPECT_TRUE(log.has("DEBUG", "Refreshing specific panel MasksBrowserPanel"));

  // Names are compared with their case, so the lower-case spelling finds nothing. That is a
  // warning, not an error.
  controller.refresh_specific_panel("statusbarpanel");
  EXPECT_TRUE(log.has("WARNING", "Panel statusbarpanel not found among registered panels"));
  EXPECT_EQ(status1.refreshes, 1);
}

// Widgets may be touched only on the interface thread, so a call from another thread is queued
// there and returns before any panel is refreshed.
TEST(ControllerRefresh, ARefreshAskedForOnAWorkerRunsLaterOnTheInterfaceThread) {
  Controller controller(no_reader);
  FakePanel status("StatusBarPanel", test::kStatusPath);
  FakePanel masks("MasksBrowserPanel", test::kAnalysisPath);
  controller.register_panel(&status);
  controller.register_panel(&masks);
  masks.on_refresh = [] { throw RuntimeError("widget gone"); };

  LogCapture log;
  // An exception leaving the thread function would end the program, so the failing walk also
  // proves that nothing is thrown back into the worker.
  std::thread worker([&] {
    controller.refresh_only_status();
    controller.refresh_all_panels();  // fails on the interface thread, logged there
  });
  // Joining does not run the event loop, so the queued refreshes are still waiting afterwards and
  // the count must be 0.
  worker.join();
  EXPECT_EQ(status.refreshes, 0);

  // The masks panel is the last one the queued calls reach. Once it has run, the status panel has
  // been refreshed twice, by the status call and by the full walk, which comes to it first.
  test::process_events_until([&] { return masks.refreshes == 1; });
  ASSERT_EQ(status.refreshes, 2);
  EXPECT_EQ(status.refresh_threads[0], QThread::currentThread());
  EXPECT_EQ(status.refresh_threads[1], QThread::currentThread());
  ASSERT_EQ(masks.refreshes, 1);
  EXPECT_EQ(masks.refresh_threads[0], QThread::currentThread());
  // The caller has long returned when the queued walk fails, so the error can only be logged,
  // under the name of the method that was asked for.
  EXPECT_TRUE(log.has("ERROR", "Controller.refresh_all_panels: widget gone"));
}

TEST(ControllerReset, KeepsFolderFileAndBatchFieldsAndClearsTheRest) {
  Controller controller(no_reader);
  // Gives the fields values that differ from their cleared state, so the checks below can tell a
  // field that was reset from one that was kept.
  controller.state.update([](AppStateFields& f) {
    f.processing_mode = "analysis";
    f.current_folder = "/data";
    f.current_file = "/data/HDR_E1P1N1.INF";
    f.current_workflow = std::make_shared<Workflow>(new_workflow("wf"));
    // The capture has a measurement but no mask entries, which is why the reset must not log a
    // mask loss warning.
    f.current_capture = capture_with_masks({0});
    f.batch_file_list = std::vector<fs::path>{"/data/HDR_a.INF"};
    f.batch_input_folder = "/data";
    f.batch_output_folder = "/out";
    f.pipeline_step = 1;
    f.preview_step_index = 0;
    f.current_mask_operation = "threshold_mask";
    f.mask_operation_params = ValueMap{{"level", 3}};
    f.preview_mask = Image::zeros(2, 2, DType::Bool);
    // An empty map is still a present value, as are the empty results below. Afterwards these
    // fields must be absent, not merely empty.
    f.preview_mask_images = ValueMap{};
    f.show_mask_preview = true;
    f.last_results = BundleResults{};
    f.last_saved_results_folder = "/out/r";
    f.selected_image_context = "Raw Images";
    f.selected_image_name = "F0";
    f.status = StatusNote::failure("old");
    f.watcher_running = true;
    f.pick_mode.active = true;
    f.phase = Phase::ERROR;
  });
  LogCapture log;
  // This reset keeps the mode, the folder and the file. A mode change goes further and clears the
  // folder and file as well.
  controller.reset_system_state();
  const AppStateFields f = controller.state.snapshot();
  EXPECT_FALSE(f.current_workflow);
  EXPECT_FALSE(f.current_capture);
  EXPECT_FALSE(f.pipeline_step);
  EXPECT_FALSE(f.preview_step_index);
  EXPECT_FALSE(f.current_mask_operation);
  EXPECT_TRUE(f.mask_operation_params.empty());
  EXPECT_FALSE(f.preview_mask);
  EXPECT_FALSE(f.preview_mask_images);
  EXPECT_FALSE(f.show_mask_preview);
  EXPECT_FALSE(f.last_results);
  EXPECT_FALSE(f.last_saved_results_folder);
  EXPECT_FALSE(f.selected_image_context);
  EXPECT_FALSE(f.selected_image_name);
  EXPECT_FALSE(f.status.error());
  EXPECT_EQ(f.status.message(), "System state reset - ready for new file/folder");
  // Kept:
  EXPECT_EQ(f.processing_mode, "analysis");
  EXPECT_EQ(f.current_folder, fs::path("/data"));
  EXPECT_EQ(f.current_file, fs::path("/data/HDR_E1P1N1.INF"));
  EXPECT_TRUE(f.batch_file_list);
  EXPECT_EQ(f.batch_input_folder, fs::path("/data"));
  EXPECT_EQ(f.batch_output_folder, fs::path("/out"));
  EXPECT_TRUE(f.watcher_running);
  // The plain reset leaves a running pick alone; ending it is part of the mode change, not of this
  // call.
  EXPECT_TRUE(f.pick_mode.active);
  EXPECT_EQ(f.phase, Phase::WATCHING);  // derived: the earlier failure went
  EXPECT_TRUE(controller.mask_result_cache().empty());
  EXPECT_TRUE(log.has("INFO", "Controller.reset_system_state: Resetting system state..."));
  EXPECT_TRUE(log.has("INFO", "Controller.reset_system_state: System state reset completed"));
  EXPECT_FALSE(log.contains("MASK LOSS WARNING"));
}

// The warning counts the mask entries over the whole capture: 2 on the first measurement and 1 on
// the second make 3.
TEST(ControllerReset, WarnsOfTheMasksItDrops) {
  Controller controller(no_reader);
  controller.state.set_current_capture(capture_with_masks({2, 1}));
  LogCapture log;
  controller.reset_system_state();
  EXPECT_TRUE(log.has("WARNING",
                      "MASK LOSS WARNING: reset_system_state() clearing capture with 3 applied "
                      "masks!"));
}

// The order is: clear the record, emit system_reset, refresh the panels, and only then store the
// new mode. The refresh therefore still goes to the panels of the old mode, which must draw an
// already empty state.
TEST(ControllerNavigation, AModeChangeResetsTheStateAndRefreshesTheOldModeFirst) {
  Controller controller(no_reader);
  ProgramPanels panels;
  panels.register_all(controller);
  controller.state.update([](AppStateFields& f) {
    f.processing_mode = "analysis";
    f.current_capture = capture_with_masks({0});
    f.current_workflow = std::make_shared<Workflow>(new_workflow("wf"));
    f.current_folder = "/data";
    f.current_file = "/data/HDR_E1P1N1.INF";
    f.status = StatusNote::failure("old");
  });
  std::vector<std::string> order;
  QObject::connect(&controller.events, &UIEventBus::system_reset,
                   [&] { order.push_back("system_reset"); });
  // The hook records the mode as the panel sees it during its refresh, which shows that the new
  // mode has not been stored yet.
  panels.analysis[0]->on_refresh = [&] {
    order.push_back("refresh:" + controller.state.processing_mode().value_or(""));
  };

  controller.set_processing_mode("batch");
  // The panels of the mode being left redraw the cleared state.
  EXPECT_EQ(order, (std::vector<std::string>{"system_reset", "refresh:analysis"}));
  EXPECT_EQ(panels.batch.refreshes, 0);
  const AppStateFields f = controller.state.snapshot();
  EXPECT_FALSE(f.current_capture);
  EXPECT_FALSE(f.current_workflow);
  EXPECT_FALSE(f.current_folder);
  EXPECT_FALSE(f.current_file);
  EXPECT_FALSE(f.status.error());
  EXPECT_EQ(f.processing_mode, "batch");
  EXPECT_EQ(f.status.message(), "Processing mode set: batch");
  EXPECT_EQ(f.phase, Phase::IDLE);

  // The same mode again resets all the same.
  controller.state.set_current_folder(fs::path("/again"));
  // Setting the current mode again is not a shortcut that does nothing: the folder set just before
  // is lost.
  controller.set_processing_mode("batch");
  EXPECT_FALSE(controller.state.current_folder());

  // A failing refresh leaves the old mode in place, the message unset.
  panels.batch.on_refresh = [] { throw RuntimeError("broken"); };
  // The mode is still "batch", so the batch panel is the one that gets refreshed and throws. The
  // record is cleared by then and carries the reset's message, but the steps after the refresh do
  // not run.
  EXPECT_THROW(controller.set_processing_mode("analysis"), RuntimeError);
  EXPECT_EQ(controller.state.processing_mode(), "batch");
  EXPECT_EQ(controller.state.message(), "System state has been reset.");
}

// The steps build on each other: each call starts from the folder, file and workflow left by the
// one before.
TEST(ControllerNavigation, FolderFileAndPipelineStep) {
  Controller controller(no_reader);
  FakePanel status("StatusBarPanel", test::kStatusPath);
  FakePanel masks("MasksBrowserPanel", test::kAnalysisPath);
  controller.register_panel(&status);
  controller.register_panel(&masks);

  // A file and an error are put in place first, because choosing a folder must drop both.
  controller.state.set_current_file(fs::path("/old/HDR_x.INF"));
  controller.state.show(StatusNote::failure("old"));
  controller.set_current_folder("/data/run 1");
  EXPECT_EQ(controller.state.message(), "Folder set: /data/run 1 \"No file selected\"");
  EXPECT_EQ(controller.state.current_folder(), fs::path("/data/run 1"));
  EXPECT_FALSE(controller.state.current_file());
  EXPECT_FALSE(controller.state.error());
  EXPECT_EQ(controller.state.phase(), Phase::IDLE);

  // First file: nothing reset; a workflow makes the phase READY.
  controller.state.set_current_workflow(std::make_shared<Workflow>(new_workflow("wf")));
  // Choosing the folder cleared the file, so there is no earlier file to replace and the folder
  // and workflow survive.
  controller.set_current_file(fs::path("/data/run 1/HDR_A.INF"));
  EXPECT_EQ(controller.state.message(), "File set: HDR_A.INF");
  EXPECT_EQ(controller.state.current_folder(), fs::path("/data/run 1"));
  EXPECT_EQ(controller.state.phase(), Phase::READY);
  // The same file again resets nothing.
  controller.set_current_file(fs::path("/data/run 1/HDR_A.INF"));
  EXPECT_TRUE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.phase(), Phase::READY);
  // Another file resets the record first.
  controller.set_current_file(fs::path("/data/run 1/HDR_B.INF"));
  EXPECT_FALSE(controller.state.current_folder());
  EXPECT_FALSE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.message(), "File set: HDR_B.INF");
  EXPECT_EQ(controller.state.phase(), Phase::IDLE);
  // No file while one is current: reset and "No file selected".
  controller.state.set_current_workflow(std::make_shared<Workflow>(new_workflow("wf")));
  // Going from a file to none counts as a change of file, so the workflow set just before is
  // cleared as well.
  controller.set_current_file(std::nullopt);
  EXPECT_FALSE(controller.state.current_file());
  EXPECT_FALSE(controller.state.current_workflow());
  EXPECT_EQ(controller.state.message(), "No file selected");

  LogCapture log;
  controller.set_pipeline_step(1);
  EXPECT_EQ(controller.state.pipeline_step(), 1);
  EXPECT_EQ(controller.state.message(), "No file selected");
  // The count covers the whole test, so it also shows that the folder and file setters refreshed
  // no panel. The pipeline step refreshes the status line alone and leaves the message as it was.
  EXPECT_EQ(status.refreshes, 1);
  EXPECT_EQ(masks.refreshes, 0);
  EXPECT_TRUE(log.has("INFO", "Controller.set_pipeline_step: Setting pipeline step to 1"));
}

// ------------------------------------------------------------- Pick mode

struct PickCall {
  // Holds copies of the callback's arguments, since those arrive as references and are examined
  // after the call has ended.
  std::string key;
  PickInteraction interaction;
  PickGeometry pick;
};

// Three panels around one fake viewer. Only `viewer_panel` exposes the viewer, which sets it
// apart: entering pick mode disables the other two and leaves it usable.
class ControllerPick : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_panel.viewer = &viewer;
    for (FakePanel* p : {&masks, &viewer_panel, &status}) controller.register_panel(p);
    QObject::connect(&controller.events, &UIEventBus::pick_mode_changed,
                     [this](bool on) { pick_signals.push_back(on); });
  }
  // Builds a callback that appends to `picks`, so an empty list means the callback was not run. It
  // refers to the fixture and must not outlive it.
  PickCallback recorder() {
    return [this](const std::string& key, const PickInteraction& i, const PickGeometry& g) {
      picks.push_back({key, i, g});
    };
  }

  Controller controller{no_reader};
  FakeViewer viewer;
  FakePanel masks{"MasksBrowserPanel", test::kAnalysisPath};
  FakePanel viewer_panel{"ResultsBrowserPanel", test::kAnalysisPath};
  FakePanel status{"StatusBarPanel", test::kStatusPath};
  std::vector<bool> pick_signals;
  std::vector<PickCall> picks;
};

// Pixel rectangles come in as left, top, width and height, and leave as centre and size divided by
// the image's 400 columns and 200 rows.
TEST_F(ControllerPick, EnteringAndLeavingWithRectanglesCallsBackWithTheNormalisedPick) {
  controller.state.set_current_capture(capture_with_masks({0}, 200, 400));
  const PickInteraction rects("rects", "Regions", "Draw rectangles");
  LogCapture log;
  controller.enter_pick_mode(rects, "multi_box_roi", recorder(), 2);
  EXPECT_TRUE(log.has("INFO", "Controller.enter_pick_mode: mode=rects op=multi_box_roi"));
  const PickModeState on = controller.state.pick_mode();
  EXPECT_TRUE(on.active);
  EXPECT_EQ(on.operation_key, "multi_box_roi");
  ASSERT_TRUE(on.interaction);
  EXPECT_EQ(*on.interaction, rects);
  // The tool is chosen before the cursor and the focus are set, and the comparison checks this
  // order.
  EXPECT_EQ(viewer.calls, (std::vector<std::string>{"tool:rects", "pick_cursor", "focus"}));
  EXPECT_EQ(masks.enabled_calls, std::vector<bool>{false});
  EXPECT_TRUE(viewer_panel.enabled_calls.empty());
  EXPECT_EQ(status.enabled_calls, std::vector<bool>{false});
  EXPECT_EQ(pick_signals, std::vector<bool>{true});

  viewer.calls.clear();
  // Leaving enables each panel, even the viewer's own, which entering had not disabled. It
  // therefore shows one call where the masks panel shows two.
  controller.exit_pick_mode(std::vector<ViewerRect>{{10, 20, 30, 40}, {0, 0, 100, 50}});
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_EQ(viewer.calls,
            (std::vector<std::string>{"clear_all_rois", "tool:pan_zoom", "restore_cursor"}));
  EXPECT_EQ(masks.enabled_calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(viewer_panel.enabled_calls, std::vector<bool>{true});
  EXPECT_EQ(pick_signals, (std::vector<bool>{true, false}));
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].key, "multi_box_roi");
  EXPECT_EQ(picks[0].interaction, rects);
  // First rectangle: centre x is (10 + 30 / 2) / 400 = 0.0625 and centre y is (20 + 40 / 2) / 200
  // = 0.2, with width 30 / 400 = 0.075 and height 40 / 200 = 0.2. Second: 50 / 400 and 25 / 200
  // both give 0.125.
  EXPECT_EQ(std::get<PickRects>(picks[0].pick),
            (PickRects{{{0.0625, 0.2, 0.075, 0.2}, {0.125, 0.125, 0.25, 0.25}}}));
}

// The callback needs both a geometry and a mode that can be converted. Cancelling gives no
// geometry, circle and polygon have no conversion, and an unknown mode such as "ellipse" falls
// back to the pan and zoom tool.
TEST_F(ControllerPick, ToolsPerModeAndEndingsWithoutCallback) {
  struct Case {
    const char* mode;
    const char* tool;
    std::optional<ViewerGeometry> geometry;
  } cases[] = {
      {"rect", "rectangle", std::nullopt},  // cancelled
      {"point", "point", std::nullopt},
      {"points", "points", std::nullopt},
      {"circle", "circle", ViewerRect{1, 1, 2, 2}},  // no conversion for circles
      {"polygon", "polygon", std::vector<ViewerPoint>{{1, 1}, {5, 1}, {3, 4}}},
      {"ellipse", "pan_zoom", std::nullopt},
  };
  for (const Case& c : cases) {
    viewer.calls.clear();
    controller.enter_pick_mode(PickInteraction(c.mode, "", ""), "op", recorder());
    EXPECT_EQ(viewer.calls.front(), std::string("tool:") + c.tool) << c.mode;
    controller.exit_pick_mode(c.geometry);
    EXPECT_FALSE(controller.state.pick_mode().active);
  }
  EXPECT_TRUE(picks.empty());

  // Leaving while inactive still restores everything.
  viewer.calls.clear();
  pick_signals.clear();
  controller.exit_pick_mode();
  EXPECT_EQ(viewer.calls,
            (std::vector<std::string>{"clear_all_rois", "tool:pan_zoom", "restore_cursor"}));
  EXPECT_EQ(pick_signals, std::vector<bool>{false});
  EXPECT_EQ(masks.enabled_calls.back(), true);
}

// Dividing by a size of 1 x 1 leaves the pixel position unchanged, so the point (3, 4) comes back
// as 3.0 and 4.0, outside the usual range of 0 to 1. The pick carries no pixel value.
TEST_F(ControllerPick, WithoutACaptureTheImageSizeIsOneByOne) {
  controller.enter_pick_mode(PickInteraction("point", "", ""), "op", recorder());
  controller.exit_pick_mode(ViewerPoint{3, 4});
  ASSERT_EQ(picks.size(), 1u);
  const PickPoint p = std::get<PickPoint>(picks[0].pick);
  EXPECT_EQ(p.x_norm, 3.0);
  EXPECT_EQ(p.y_norm, 4.0);
  EXPECT_TRUE(p.value.is_null());
}

// Pick mode is ended before the geometry is converted and the callback is called. An exception
// from either reaches the caller, but the panels are usable again by then.
TEST_F(ControllerPick, FailuresReachTheCallerAfterPickModeEnded) {
  // Geometry of the wrong kind.
  controller.enter_pick_mode(PickInteraction("rects", "", ""), "op", recorder());
  EXPECT_THROW(controller.exit_pick_mode(ViewerPoint{1, 1}), TypeError);
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_EQ(masks.enabled_calls.back(), true);

  // A capture without an image size.
  controller.state.set_current_capture(std::make_shared<CaptureSet>("empty"));
  controller.enter_pick_mode(PickInteraction("rect", "", ""), "op", recorder());
  EXPECT_THROW(controller.exit_pick_mode(ViewerRect{0, 0, 1, 1}), ValueError);
  EXPECT_FALSE(controller.state.pick_mode().active);

  // A failing callback.
  controller.state.set_current_capture(nullptr);
  controller.enter_pick_mode(PickInteraction("rect", "", ""), "op",
                             [](const std::string&, const PickInteraction&, const PickGeometry&) {
                               throw RuntimeError("callback failed");
                             });
  EXPECT_THROW(controller.exit_pick_mode(ViewerRect{0, 0, 1, 1}), RuntimeError);
  EXPECT_FALSE(controller.state.pick_mode().active);
  // The first two attempts fail before their callback is reached, and the third uses its own
  // callback instead of the recorder.
  EXPECT_TRUE(picks.empty());
}

// The mode change leaves the pick without a geometry, so the viewer and panels are restored but
// the callback is not run.
TEST_F(ControllerPick, AModeChangeEndsAPickAsEscapeDoes) {
  controller.enter_pick_mode(PickInteraction("rects", "", ""), "op", recorder());
  // Dropping what entering recorded lets the checks below see only the calls made by the mode
  // change.
  viewer.calls.clear();
  masks.enabled_calls.clear();
  status.enabled_calls.clear();
  controller.set_processing_mode("batch");
  EXPECT_FALSE(controller.state.pick_mode().active);
  EXPECT_EQ(pick_signals, (std::vector<bool>{true, false}));
  EXPECT_EQ(viewer.calls,
            (std::vector<std::string>{"clear_all_rois", "tool:pan_zoom", "restore_cursor"}));
  // The panels the pick disabled are usable on either page.
  EXPECT_EQ(masks.enabled_calls, std::vector<bool>{true});
  EXPECT_EQ(status.enabled_calls, std::vector<bool>{true});
  EXPECT_TRUE(picks.empty());
  EXPECT_EQ(controller.state.message(), "Processing mode set: batch");

  // Without a pick the change touches neither the viewer nor the panels.
  viewer.calls.clear();
  // A mode change leaves pick mode only if one is active, unlike a direct call of exit_pick_mode,
  // which restores the viewer and panels either way.
  controller.set_processing_mode("analysis");
  EXPECT_TRUE(viewer.calls.empty());
  EXPECT_EQ(masks.enabled_calls, std::vector<bool>{true});
  EXPECT_EQ(pick_signals, (std::vector<bool>{true, false}));
}

// A panel can expose no viewer member, a member that holds nothing, or a real viewer. The search
// stops at the first panel with the member and does not go on to a later one that has a viewer.
TEST(ControllerPickViewer, TheFirstPanelExposingAViewerWinsEvenWhenItHoldsNone) {
  Controller controller(no_reader);
  FakeViewer viewer;
  FakePanel plain("MasksBrowserPanel", test::kAnalysisPath);
  FakePanel empty_member("ResultsBrowserPanel", test::kAnalysisPath);
  // The typed null pointer makes the panel expose the member while holding no viewer, which
  // differs from leaving it unset as in `plain`.
  empty_member.viewer = static_cast<IImageViewer*>(nullptr);
  FakePanel with_viewer("OtherViewerPanel", test::kAnalysisPath);
  with_viewer.viewer = &viewer;
  // With no panel registered the result is nullopt, while a null pointer inside the result means
  // that a panel has the member but no viewer.
  EXPECT_EQ(controller._get_image_viewer(), std::nullopt);
  for (FakePanel* p : {&plain, &empty_member, &with_viewer}) controller.register_panel(p);
  // The fatal check comes first because the next line dereferences the optional.
  ASSERT_TRUE(controller._get_image_viewer());
  EXPECT_EQ(*controller._get_image_viewer(), nullptr);

  // Entering skips the viewer; both panels exposing the member stay enabled.
  controller.enter_pick_mode(PickInteraction("rect", "", ""), "op", {});
  EXPECT_TRUE(viewer.calls.empty());
  EXPECT_EQ(plain.enabled_calls, std::vector<bool>{false});
  EXPECT_TRUE(empty_member.enabled_calls.empty());
  EXPECT_TRUE(with_viewer.enabled_calls.empty());
  controller.exit_pick_mode(ViewerRect{0, 0, 1, 1});  // no callback: nothing more
  // The viewer panels are enabled on leaving although entering did not disable them, and a missing
  // viewer does not stop this.
  EXPECT_EQ(with_viewer.enabled_calls, std::vector<bool>{true});
}

TEST(ControllerPickGeometry, ConvertsViewerPixelsToNormalisedPicks) {
  // The shape is rows, then columns, so x is divided by the second number and y by the first.
  const std::pair<int64_t, int64_t> shape{200, 400};
  // Centre x is (-10 + 20 / 2) / 400 = 0 and centre y is (0 + 20 / 2) / 200 = 0.05. A rectangle
  // that starts left of the image is not cut off.
  EXPECT_EQ(std::get<PickRect>(
                *Controller::_qt_geometry_to_pick("rect", ViewerRect{-10, 0, 20, 20}, shape)),
            (PickRect{0.0, 0.05, 0.05, 0.1}));
  // Points are divided directly, without a centre: 100 / 400 and 50 / 200 both give 0.25, and the
  // lower right corner becomes (1, 1).
  EXPECT_EQ(
      std::get<PickPoints>(*Controller::_qt_geometry_to_pick(
                               "points", std::vector<ViewerPoint>{{100, 50}, {400, 200}}, shape))
          .points,
      (std::vector<PickXY>{{0.25, 0.25}, {1.0, 1.0}}));
  // An empty list of rectangles is a valid pick with no entries, not a missing result.
  EXPECT_TRUE(std::get<PickRects>(
                  *Controller::_qt_geometry_to_pick("rects", std::vector<ViewerRect>{}, shape))
                  .rects.empty());
  // Beyond the image and negative sizes are kept.
  EXPECT_EQ(std::get<PickRect>(
                *Controller::_qt_geometry_to_pick("rect", ViewerRect{390, 190, -20, 40}, shape)),
            (PickRect{380.0 / 400, 210.0 / 200, -20.0 / 400, 40.0 / 200}));
  // Unequal small sides show which one is used: x is divided by the 7 columns, not by the 3 rows.
  EXPECT_EQ(
      std::get<PickPoint>(*Controller::_qt_geometry_to_pick("point", ViewerPoint{1, 2}, {3, 7}))
          .x_norm,
      1.0 / 7);

  // A side of zero gives no result at all, so there is no division by zero.
  EXPECT_FALSE(Controller::_qt_geometry_to_pick("rect", ViewerRect{0, 0, 1, 1}, {0, 400}));
  EXPECT_FALSE(Controller::_qt_geometry_to_pick("rect", ViewerRect{0, 0, 1, 1}, {200, 0}));
  EXPECT_FALSE(Controller::_qt_geometry_to_pick("circle", ViewerRect{0, 0, 1, 1}, shape));
  EXPECT_FALSE(Controller::_qt_geometry_to_pick("polygon", std::vector<ViewerPoint>{}, shape));
  // A geometry of the wrong kind for a supported mode is an error, not an empty result, and a list
  // does not stand in for a single point even when it is empty.
  EXPECT_THROW(Controller::_qt_geometry_to_pick("points", ViewerPoint{1, 1}, shape), TypeError);
  EXPECT_THROW(Controller::_qt_geometry_to_pick("point", std::vector<ViewerPoint>{}, shape),
               TypeError);
}

}  // namespace
}  // namespace vx

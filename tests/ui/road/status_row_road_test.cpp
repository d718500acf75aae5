// The status row of the real main window after each step that writes it,
// each step taken after a failure: the row shows the step's own outcome,
// its badge too, and nothing of the failure before it. Dialogs are
// answered by the fake prompter; background runs are made synchronous.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "support/induction_builders.h"
#include "support/test_hooks.h"
#include "ui/panels/batch/batch_panel.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/road/road_window.h"
#include "ui/shell/app_window.h"
#include "ui/shell/status_line.h"
#include "workflow/workflow.h"

// Registers the program's measurements at test setup, then drives the real main window and
// compares the status row and badge as drawn with expected texts. The first fixture writes one
// loadable capture, two broken ones and paths that cannot be used into a temporary folder, and its
// helpers click through panels after queuing the prompter's answers. A table of cases runs in one
// window, so the order matters: a case starts from the workflow, capture and page its predecessors
// left. The second fixture stores a save location first and opens a new window per case, since
// that outcome appears at start.
VX_TEST_SETUP_HOOK(install_status_row_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;

// The row's text is compared as UTF-8 bytes, so the cross mark is part of the prefix that failure
// notes must start with.
const std::string kError = "\u274C ERROR: ";
// This is the name shown in preview and add notes; the chooser's data and the removal note use the
// key auto_mask instead.
const std::string kAutoMask = "Automatic Segmentation (Otsu)";

// Keeps typed pointers to the window's panels next to the paths of good and unusable input. The
// constructor only prepares files; SetUp opens the window and leaves the capture folder listed
// with nothing loaded by the fixture itself.
class StatusRowRoad : public test::road::RoadWindowTest {
 protected:
  StatusRowRoad() {
    // The path members are declared at the end of the class but are already initialised here,
    // because members are built before the constructor body runs and the base's temporary folder
    // before them.
    fs::create_directories(captures);
    fs::create_directories(results);
    test::road::dark_capture("E1P1N1").write(captures);
    // Two captures without their frame files: each load fails.
    for (const char* name : {"E1P2N1", "E1P3N1"}) {
      const test::InductionCapture broken = test::road::dark_capture(name);
      // The capture is written whole before its frame file is removed, so the header stays behind:
      // the capture is still listed and fails only when it is loaded.
      broken.write(captures);
      fs::remove(broken.frame_path(captures));
    }
    // A regular file stands at this path, so no file or folder can be made below it. That gives
    // both save failures a cause that does not depend on permissions.
    std::ofstream(blocker) << "a file where a folder is wanted\n";
    // The top level is a list of two items instead of the mapping a saved workflow has, so the
    // text is valid YAML but fails to load as a workflow.
    std::ofstream(broken_workflow) << "- a\n- b\n";
    save_yaml(good_workflow, new_workflow("Plants").to_dict());
  }
  // The window is opened here and not in the constructor because fatal assertions need a function
  // that returns void.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_window());
    tabs = qobject_cast<PipelineTabsPanel*>(window->pipeline_panel);
    images = qobject_cast<MeasurementsImagesPanel*>(window->measurements_images_panel);
    batch = qobject_cast<BatchModeWidget*>(window->batch_mode_widget);
    // A cast gives null when the panel has another type, so the pointers are checked before the
    // next lines read through them.
    ASSERT_TRUE(tabs && images && batch);
    data = tabs->data_panel;
    masks = qobject_cast<MasksBrowserPanel*>(tabs->masks_panel);
    ASSERT_TRUE(data && masks);
    ops = qobject_cast<OperationsBrowserPanel*>(masks->operations_panel);
    ASSERT_TRUE(ops);
    // The answer must be queued before the click, because the click handler asks for the folder
    // before mouseClick returns.
    prompter.folders.push_back(QString::fromStdString(path_text(captures)));
    QTest::mouseClick(data->browse_button, Qt::LeftButton);
    // The count takes in the two captures without frames: listing the folder does not reject them.
    ASSERT_EQ(data->file_list->count(), 3);
  }

  std::string badge() const { return window->status_panel->phase_label->text().toStdString(); }
  std::string row() const { return window->status_panel->status_label->text().toStdString(); }

  // ---- The user's steps

  void click_capture(const std::string& name) {
    QListWidget* list = data->file_list;
    // The first row whose text contains the name is clicked, so a name must not be part of another
    // capture's name.
    for (int i = 0; i < list->count(); ++i) {
      if (!list->item(i)->text().contains(QString::fromStdString(name))) continue;
      // An item view receives its mouse events on the viewport, and visualItemRect is given in the
      // viewport's coordinates.
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                        list->visualItemRect(list->item(i)).center());
      return;
    }
    ADD_FAILURE() << "no capture " << name << " in the list";
  }
  void load_the_good_capture() {
    click_capture("E1P1N1");
    ASSERT_TRUE(controller.state.current_capture());
    // Waiting runs the event loop, so pending thumbnails can be drawn, for at most 60 seconds.
    // Later steps then start with no drawing left over from the load.
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::road::thumbnails_drawn(*images); }, 60000));
  }
  // The page of mode `index`, the work in progress given up.
  void open_page(int index) {
    // Yes answers the question about giving up the work in progress, which would otherwise find no
    // answer queued.
    prompter.answers.push_back(QMessageBox::Yes);
    QTabBar* bar = window->main_tab_widget->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  }
  void open_the_mask_tab() {
    QTabBar* bar = tabs->tab_widget->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
  }
  void choose_the_automatic_mask() {
    open_the_mask_tab();
    QComboBox* chooser = masks->mask_operation_combobox;
    // The entry is found by its data and not its position. When it is already current, setting it
    // again emits no change signal, so repeated calls leave the chooser as it is.
    chooser->setCurrentIndex(chooser->findData(QString("auto_mask")));
  }
  // Sets the folder through the dialog first and generates second. The same path serves the
  // success and the failure; the folder passed in decides which.
  void save_results_into(const fs::path& folder) {
    prompter.folders.push_back(QString::fromStdString(path_text(folder)));
    QTest::mouseClick(ops->browse_folder_btn, Qt::LeftButton);
    QTest::mouseClick(ops->generate_results_btn, Qt::LeftButton);
  }
  void load_batch_workflow(const fs::path& file) {
    prompter.files.push_back(QString::fromStdString(path_text(file)));
    QTest::mouseClick(batch->batch_load_workflow_btn, Qt::LeftButton);
  }
  // The x of the last mask step's tab in the measurement images.
  void close_the_last_mask_tab() {
    // The last entry is read next, which is undefined for an empty container, so a missing mask
    // step stops here.
    ASSERT_FALSE(images->mask_tab_indices.empty());
    // The signal is emitted directly with the tab's index, which stands in for a click on the
    // small close button.
    emit images->main_tab_widget->tabCloseRequested(images->mask_tab_indices.rbegin()->first);
  }

  // ---- The failures shown before a step; each is checked to be on show

  void fail_to_save_the_workflow() {
    prompter.files.push_back(QString::fromStdString(path_text(blocker / "plan.yaml")));
    QTest::mouseClick(masks->workflow_steps->save_workflow_btn, Qt::LeftButton);
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // row with this prefix and npos otherwise. The reason after the prefix is left open.
    ASSERT_EQ(row().rfind(kError + "Failed to save workflow: ", 0), 0u) << row();
  }
  void fail_to_save_all_results() {
    // The folder itself is accepted by the browse step; the failure comes when results are
    // generated, as the prefix below shows.
    save_results_into(blocker / "results");
    ASSERT_EQ(row().rfind(kError + "Results generation failed: ", 0), 0u) << row();
  }
  void fail_to_load(const std::string& name) {
    click_capture(name);
    ASSERT_EQ(row().rfind(kError + "Failed to load capture: ", 0), 0u) << row();
  }
  void fail_to_load_a_batch_workflow() {
    load_batch_workflow(broken_workflow);
    ASSERT_EQ(row().rfind(kError + "Failed to load workflow: ", 0), 0u) << row();
  }

  const fs::path captures = dir.path() / "plants";
  const fs::path results = dir.path() / "analysis";
  const fs::path blocker = dir.path() / "not_a_folder";
  const fs::path broken_workflow = dir.path() / "broken.yaml";
  const fs::path good_workflow = dir.path() / "plants.yaml";
  PipelineTabsPanel* tabs = nullptr;
  MeasurementsImagesPanel* images = nullptr;
  BatchModeWidget* batch = nullptr;
  DataBrowserPanel* data = nullptr;
  MasksBrowserPanel* masks = nullptr;
  OperationsBrowserPanel* ops = nullptr;
};

// Each row: what is done first, the outcome shown then (a failure, or a
// success before a failing step), the step, and the badge and the start of
// the row drawn after it. Nothing of the earlier outcome stays; a success
// shows no "ERROR".
TEST_F(StatusRowRoad, EveryStepShowsItsOwnOutcomeAfterAFailure) {
  ASSERT_NO_FATAL_FAILURE(load_the_good_capture());
  using Step = std::function<void()>;
  const Step nothing = [] {};
  const Step save_failed = [&] { fail_to_save_the_workflow(); };
  const Step results_failed = [&] { fail_to_save_all_results(); };
  const Step preview = [&] { QTest::mouseClick(masks->preview_button, Qt::LeftButton); };
  const Step add = [&] { QTest::mouseClick(masks->add_mask_to_workflow_button, Qt::LeftButton); };
  const Step reset = [&] { QTest::mouseClick(masks->reset_button, Qt::LeftButton); };
  const Step choose = [&] { choose_the_automatic_mask(); };
  // Steps that call the controller directly use this to have the row drawn before it is read.
  const Step drawn = [&] { controller.refresh_only_status(); };
  const std::string preview_note = "Showing mask preview: " + kAutoMask;
  const std::string added_note =
      "Applied '" + kAutoMask + "' mask to workflow, ready for next operation";
  const std::string reset_note = "Parameters reset to defaults, preview cleared";
  struct Case {
    const char* what;
    // Runs before the earlier outcome is produced, so whatever it writes to the row is replaced by
    // that outcome.
    Step prepare;
    Step before;  // what the row shows when the step begins: a failure, or a success
    Step step;
    std::string badge;
    std::string note;  // the start of the row
  };
  // The mask cases build on one another. The third adds a mask and the fourth removes it as Mask
  // 1; the fifth adds it again, the sixth fails to add a second, and the ninth removes the
  // remaining one, again as Mask 1. Moving or dropping one of them changes what the others find.
  // Likewise, the batch cases at the end need the page opened by the case before them.
  const std::vector<Case> cases = {
      {"a mask preview after a failed workflow save", choose, save_failed, preview, "READY",
       preview_note},
      {"a mask preview after a failed Save All Results", choose, results_failed, preview, "READY",
       preview_note},
      {"Add to Workflow after a failed workflow save", choose, save_failed, add, "READY",
       added_note},
      {"a mask step removed after a failed Save All Results", nothing, results_failed,
       [&] { close_the_last_mask_tab(); }, "READY", "Removed mask operation: Mask 1: auto_mask"},
      {"Add to Workflow after a failed Save All Results", choose, results_failed, add, "READY",
       added_note},
      // A second automatic mask over the first leaves no pixel.
      {"a failed Add to Workflow after a mask preview", choose, preview, add, "ERROR",
       kError + "Failed to add mask to workflow: No pixels remained after Otsu thresholding. "},
      {"a parameter reset after a failed workflow save", choose, save_failed, reset, "READY",
       reset_note},
      {"a parameter reset after a failed Save All Results", choose, results_failed, reset, "READY",
       reset_note},
      {"a mask step removed after a failed workflow save", nothing, save_failed,
       [&] { close_the_last_mask_tab(); }, "READY", "Removed mask operation: Mask 1: auto_mask"},
      {"the mask preview switched on after a failed Save All Results", nothing, results_failed,
       [&] {
         controller.toggle_mask_preview(true);
         drawn();
       },
       "READY", "Mask preview enabled"},
      {"an image put on the viewer after a failed workflow save", nothing, save_failed,
       [&] {
         // The blank image has the capture's own size, 24 by 32.
         controller.show_image_in_viewer(
             Image::zeros(test::road::kRows, test::road::kCols, DType::Float32), "Raw Images");
         drawn();
       },
       "READY", "Displaying: Raw Images"},
      {"the results saved after a failed workflow save", nothing, save_failed,
       [&] { save_results_into(results); }, "READY", "Results saved to: " + path_text(results)},
      {"the workflow cleared after a failed workflow save", nothing, save_failed,
       [&] { controller.clear_workflow(); }, "READY", "Workflow cleared"},
      {"the watcher set up after a failed Save All Results", nothing, results_failed,
       [&] {
         controller.configure_watcher("in", "out", "plan.yaml");
         drawn();
       },
       "READY", "Watcher configured"},
      {"the watcher stopped after a failed workflow save", nothing, save_failed,
       [&] {
         controller.stop_watcher();
         drawn();
       },
       "READY", "Watcher stopped"},
      {"a capture loaded after a failed load", nothing, [&] { fail_to_load("E1P2N1"); },
       [&] { load_the_good_capture(); }, "READY", "Loaded capture: E1P1N1 with 1 measurements"},
      {"a second failed load in a row", nothing, [&] { fail_to_load("E1P2N1"); },
       [&] { click_capture("E1P3N1"); }, "ERROR",
       kError + "Failed to load capture: Failed to load capture from " +
           path_text(captures / "HDR_E1P3N1.INF") + ": "},
      {"no file chosen after a failed load", nothing, [&] { fail_to_load("E1P2N1"); },
       [&] {
         // An empty optional means that no file was chosen, which must replace the old failure
         // with a plain note.
         controller.load_capture_from_file(std::nullopt);
         drawn();
       },
       "READY", "No file selected"},
      {"the data folder chosen after a failed load", nothing, [&] { fail_to_load("E1P3N1"); },
       [&] {
         // The same folder is chosen again, so the captures stay available. The badge falls back
         // to IDLE, and the next case loads the good capture again before it goes on.
         prompter.folders.push_back(QString::fromStdString(path_text(captures)));
         QTest::mouseClick(data->browse_button, Qt::LeftButton);
       },
       "IDLE", "Folder set: " + path_text(captures)},
      {"the batch page opened after a failed workflow save",
       [&] { ASSERT_NO_FATAL_FAILURE(load_the_good_capture()); }, save_failed,
       [&] { open_page(1); }, "IDLE", "Processing mode set: batch"},
      {"the batch workflow cleared after a failed batch workflow load",
       [&] { load_batch_workflow(good_workflow); }, [&] { fail_to_load_a_batch_workflow(); },
       [&] { controller.clear_workflow(); }, "IDLE", "Workflow cleared"},
      {"the batch input folder chosen after a failed batch workflow load", nothing,
       [&] { fail_to_load_a_batch_workflow(); },
       [&] {
         prompter.folders.push_back(QString::fromStdString(path_text(captures)));
         QTest::mouseClick(batch->batch_browse_button, Qt::LeftButton);
       },
       "IDLE", "Batch input folder set: " + path_text(captures)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed preparation ends the test, since later cases would start from the wrong state. The
    // checks on the row do not stop it, so one wrong note still lets the remaining cases report.
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    ASSERT_NO_FATAL_FAILURE(c.before());
    // Keeps the part before the first separator, because the workflow name and mode after it may
    // rightly stay. After two failed loads this part names E1P2N1 while the new row names E1P3N1,
    // so their shared opening words do not count as a leftover. An empty part would be found at
    // position 0 and fail the check.
    const std::string earlier = row().substr(0, row().find(" | "));
    c.step();
    const std::string shown = row();
    EXPECT_EQ(badge(), c.badge) << shown;
    EXPECT_EQ(shown.rfind(c.note, 0), 0u) << shown;
    EXPECT_EQ(shown.find(earlier), std::string::npos) << shown;
    if (c.badge != "ERROR") {
      EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
    }
  }
}

// A stored save location the window does not use at start is said in the
// status row, with why; one it uses says nothing.
class StartRow : public test::road::RoadWindowTest {
 protected:
  std::string ops_field_text() const {
    auto* tabs = qobject_cast<PipelineTabsPanel*>(window->pipeline_panel);
    auto* masks = tabs ? qobject_cast<MasksBrowserPanel*>(tabs->masks_panel) : nullptr;
    auto* ops = masks ? qobject_cast<OperationsBrowserPanel*>(masks->operations_panel) : nullptr;
    // The fallback text equals no expected value, so a missing panel shows up as a failed
    // comparison and not as a null access.
    return ops ? ops->results_folder_line_edit->text().toStdString() : "<no operations panel>";
  }
};

TEST_F(StartRow, AStoredSaveLocationNotUsedIsSaidAtStart) {
  struct Case {
    const char* what;
    Value stored;
    std::string badge;
    std::string row;
  };
  // The full path comes last, so it also shows that the errors of the two windows before it do not
  // carry over through the shared controller.
  const std::vector<Case> cases = {
      {"a relative folder", Value("results"), "ERROR",
       kError + "Stored save location not used: the stored folder is not a full path: results | "
                "Ready | Workflow: New Workflow | Analysis Mode"},
      {"not a text", Value(42), "ERROR", kError + "Stored save location not used: "},
      {"a full path", Value(path_text(dir.path())), "IDLE",
       "Processing mode set: analysis | Workflow: New Workflow | Analysis Mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(config_set("default_results_folder", c.stored));
    // The old window goes before the new one is built, so two never share the controller; on the
    // first pass there is none to destroy. The setting is stored beforehand because the window
    // takes it up while starting.
    window.reset();
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(window->status_panel->phase_label->text().toStdString(), c.badge);
    const std::string row = window->status_panel->status_label->text().toStdString();
    // Only the start is compared: for the number 42 the expected text ends before the reason,
    // while the relative folder's row is spelled out up to the mode.
    EXPECT_EQ(row.rfind(c.row, 0), 0u) << row;
    // The field stays empty for a location not used.
    EXPECT_EQ(ops_field_text(), c.badge == "ERROR" ? "" : path_text(dir.path()));
  }
}

}  // namespace
}  // namespace vx

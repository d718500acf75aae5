// The mask panel's preview, adding to the workflow, reset, refresh, the
// current-workflow list and the workflow files.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QSignalSpy>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "core/paths.h"
#include "core/ui_kit.h"
#include "mask_panel_fixture.h"
#include "support/temp_dir.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/qt_bindings.h"
#include "ui/shell/status_line.h"
#include "ui/widgets/labeled_sliders.h"
#include "workflow/workflow.h"

namespace vx::test {
namespace {

using Strings = std::vector<std::string>;

struct ListRow {
  std::string text;
  bool gray = false;
  bool operator==(const ListRow&) const = default;
};

std::vector<ListRow> list_rows(QListWidget* list) {
  std::vector<ListRow> rows;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    EXPECT_EQ(item->flags(), Qt::NoItemFlags) << i;
    rows.push_back({item->text().toStdString(), item->foreground().color() == QColor(Qt::gray)});
  }
  return rows;
}

std::shared_ptr<const Workflow> workflow(const std::string& title, const Strings& masks,
                                         const Strings& results = {}) {
  auto wf = std::make_shared<Workflow>(new_workflow(title));
  for (const std::string& m : masks) wf->mask_operations.push_back(mask_op(m));
  for (const std::string& r : results) wf->result_operations.push_back(result_op(r));
  return wf;
}

// ---- The workflow list

TEST_F(MaskPanelTest, WorkflowListRows) {
  make();
  const std::vector<ListRow> none{{"No workflow loaded", true},
                                  {"Mask Operations:"},
                                  {"  (No mask operations added)", true},
                                  {"Result Operations:"},
                                  {"  (No result operations added)", true}};
  EXPECT_EQ(list_rows(panel->workflow_steps->workflow_masks_list), none);

  controller.state.set_current_workflow(workflow("untitled", {}));
  panel->_update_workflow_display();
  std::vector<ListRow> empty = none;
  empty[0] = {"Workflow: untitled"};
  EXPECT_EQ(list_rows(panel->workflow_steps->workflow_masks_list), empty);
  EXPECT_EQ(panel->workflow_steps->workflow_masks_list->item(0)->foreground().color(),
            QColor(132, 173, 140));

  // Steps by their display names, the keys in the tool tips; a key no
  // operation has is shown as it is.
  controller.state.set_current_workflow(
      workflow("Default Workflow", {"thresh_op", "box_crop"}, {"spectral.ndvi"}));
  emit controller.events.workflow_loaded();  // the list follows the bus
  emit controller.events.workflow_loaded();  // and never doubles
  const std::vector<ListRow> full{
      {"Workflow: Default Workflow"},  {"Mask Operations:"},
      {"  1. Threshold Segmentation"}, {"  2. box_crop"},
      {"Result Operations:"},          {"  1. NDVI (Normalized Difference Vegetation Index)"}};
  EXPECT_EQ(list_rows(panel->workflow_steps->workflow_masks_list), full);
  const std::vector<std::string> tips{"", "", "thresh_op", "box_crop", "", "spectral.ndvi"};
  for (int i = 0; i < panel->workflow_steps->workflow_masks_list->count(); ++i) {
    EXPECT_EQ(panel->workflow_steps->workflow_masks_list->item(i)->toolTip().toStdString(),
              tips[size_t(i)])
        << i;
  }
  EXPECT_EQ(panel->workflow_steps->workflow_masks_list->selectionMode(),
            QAbstractItemView::NoSelection);
}

// The colours drawn are the rows' own: the list's style sheet paints none
// over them (the green title, the grey "none added" rows, silver others).
TEST_F(MaskPanelTest, WorkflowListDrawsTheRowsColours) {
  make();
  controller.state.set_current_workflow(workflow("untitled", {}));
  panel->_update_workflow_display();
  panel->resize(420, 900);
  panel->show();
  QCoreApplication::processEvents();
  QListWidget* list = panel->workflow_steps->workflow_masks_list;
  const QImage picture = list->grab().toImage();
  const QColor back(QString::fromStdString(BrenlowColors::DARK_GRAY.hex()));
  const std::vector<std::pair<QColor, const char*>> inks{{QColor(132, 173, 140), "green"},
                                                         {QColor(Qt::gray), "gray"},
                                                         {QColor(204, 204, 204), "silver"}};
  // The ink of a row: its pixel farthest from the background, named by the
  // nearest of the three colours.
  auto ink_of = [&](int row) -> std::string {
    QRect r = list->visualItemRect(list->item(row));
    r.moveTopLeft(list->viewport()->mapTo(list, r.topLeft()));
    auto dist = [](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue());
    };
    QColor far = back;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = picture.pixelColor(x, y);
        if (dist(c, back) > dist(far, back)) far = c;
      }
    }
    const auto nearest = std::min_element(inks.begin(), inks.end(), [&](auto& a, auto& b) {
      return dist(far, a.first) < dist(far, b.first);
    });
    return nearest->second;
  };
  EXPECT_EQ(ink_of(0), "green");   // "Workflow: untitled"
  EXPECT_EQ(ink_of(1), "silver");  // "Mask Operations:"
  EXPECT_EQ(ink_of(2), "gray");    // "  (No mask operations added)"
  EXPECT_EQ(ink_of(4), "gray");    // "  (No result operations added)"
}

// ---- Adding to the workflow

TEST_F(MaskPanelTest, AddIsRefusedInOrder) {
  make();
  load_capture();
  controller.state.set_current_workflow(workflow("Plan", {"roi_op"}));
  panel->refresh();

  // Nothing chosen.
  panel->on_add_mask_clicked();
  EXPECT_EQ(prompter.boxes(), Strings{"warning: Error: No mask operation selected"});

  // An invalid form is told before the region rule, and nothing runs.
  choose("bounds_op");
  prompter.clear();
  const int previews = runs;
  panel->on_add_mask_clicked();
  EXPECT_EQ(prompter.boxes(),
            Strings{"warning: Parameter Validation Error: Parameter validation failed:\nlo: value "
                    "0 is below minimum 0.5\nsingle: value 0 is below allowed minimum 0.5"});
  EXPECT_EQ(runs, previews);

  // A second region operation is refused.
  prompter.clear();
  choose("roi_two");
  panel->on_add_mask_clicked();
  EXPECT_EQ(
      prompter.boxes(),
      Strings{"warning: ROI Conflict: Only one ROI operation is allowed per workflow.\nRemove "
              "the existing ROI operation before adding another."});
  EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);

  // A crop after the region operation is accepted.
  prompter.clear();
  choose("crop_op");
  panel->on_add_mask_clicked();
  EXPECT_TRUE(prompter.boxes().empty());
  EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 2u);

  // A step the registry does not know (a workflow read from a file) stops
  // the region check with a box, and nothing is added.
  controller.state.set_current_workflow(workflow("Plan", {"gone"}));
  choose("roi_two");
  prompter.clear();
  panel->on_add_mask_clicked();
  EXPECT_EQ(prompter.boxes(),
            Strings{"critical: Error: Failed to apply mask: Unknown mask operation: gone"});
  EXPECT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
}

TEST_F(MaskPanelTest, SuccessfulAddResetsThePanelAndAnnouncesTheStep) {
  make();
  QSignalSpy added(&controller.events, &UIEventBus::mask_operation_added);
  choose("thresh_op");
  ASSERT_TRUE(controller.state.show_mask_preview());
  panel->_set_param_value("level", 20);
  panel->_pick_accumulator["pick_op"] = PickAccumulatorEntry{{}, 2};
  controller.state.update([](AppStateFields& f) {
    f.selected_image_context = "Raw Images > PSD";
    f.selected_image_name = "F0";
  });
  panel->on_add_mask_clicked();

  const std::shared_ptr<const Workflow> wf = controller.state.current_workflow();
  ASSERT_EQ(wf->mask_operations.size(), 1u);
  EXPECT_EQ(wf->mask_operations[0].op, "thresh_op");
  EXPECT_EQ(wf->mask_operations[0].params.at("level"), Value(20));
  const AppStateFields st = controller.state.snapshot();
  EXPECT_EQ(st.status.message(),
            "Applied 'Threshold Segmentation' mask to workflow, ready for next "
            "operation");
  EXPECT_FALSE(st.current_mask_operation);
  EXPECT_FALSE(st.show_mask_preview);
  EXPECT_FALSE(st.preview_mask);
  EXPECT_FALSE(st.selected_image_context);
  EXPECT_FALSE(st.selected_image_name);
  EXPECT_EQ(panel->mask_operation_combobox->currentIndex(), 0);
  EXPECT_TRUE(panel->parameter_form->param_widgets.empty());
  EXPECT_TRUE(panel->parameter_form->params_group->isHidden());
  EXPECT_FALSE(panel->add_mask_to_workflow_button->isEnabled());
  EXPECT_TRUE(panel->_pick_accumulator.empty());
  EXPECT_EQ(panel->workflow_steps->workflow_masks_list->item(2)->text(),
            "  1. Threshold Segmentation");
  ASSERT_EQ(added.count(), 1);
  EXPECT_EQ(added[0][0].toInt(), 0);
  EXPECT_NE(added[0][1].value<std::shared_ptr<const CaptureSet>>(), nullptr);
}

TEST_F(MaskPanelTest, FailedAddKeepsTheForm) {
  make();
  QSignalSpy added(&controller.events, &UIEventBus::mask_operation_added);
  defer_runs = true;  // its preview would fail too; only the add runs here
  choose("fail_op");
  deferred.clear();
  panel->_preview_in_progress = false;
  defer_runs = false;
  panel->_set_param_value("level", 7);
  panel->on_add_mask_clicked();
  EXPECT_EQ(prompter.boxes(), Strings{"critical: Error: Failed to apply mask: step broke"});
  EXPECT_EQ(controller.state.message(), "Error applying 'Fail Op' mask: step broke");
  EXPECT_EQ(controller.state.error(), "Failed to add mask to workflow: step broke");
  EXPECT_EQ(panel->current_operation_key(), "fail_op");
  EXPECT_EQ(form().at("level"), Value(7));
  EXPECT_EQ(added.count(), 0);
  const std::shared_ptr<const Workflow> wf = controller.state.current_workflow();
  EXPECT_TRUE(!wf || wf->mask_operations.empty());
}

// ---- Preview

TEST_F(MaskPanelTest, PreviewShowsTheMaskAndFollowsItsRules) {
  make();
  choose("thresh_op");
  AppStateFields st = controller.state.snapshot();
  ASSERT_TRUE(st.preview_mask);
  EXPECT_TRUE(st.show_mask_preview);
  EXPECT_EQ(st.status.message(), "Showing mask preview: Threshold Segmentation");
  EXPECT_GE(viewer_panel.refreshes, 1);
  EXPECT_FALSE(panel->_preview_in_progress);

  // A visualisation image chosen: no preview, the overlay stays, and the
  // status row says why and which image to pick.
  controller.state.set_selected_image_name("Curve Visualisation");
  const int before = runs;
  panel->on_preview_clicked();
  EXPECT_EQ(runs, before);
  EXPECT_TRUE(controller.state.show_mask_preview());
  EXPECT_EQ(controller.state.message(),
            "Mask preview is not shown on curve visualisation images: select a data image (for "
            "example PSD/F0) in Measurements & Images.");
  controller.state.set_selected_image_name("F0");

  // The status text says what the viewer draws: the kept preview is not
  // drawn over a curve picture and is drawn again over a data image; the
  // hint goes once a data image is on show.
  const auto select = [&](const QString& name) {
    controller.state.set_selected_image_name(name.toStdString());
    emit controller.events.image_selected("Plant|PSD", name, Image(), std::nullopt);
  };
  const std::string hint =
      "Mask preview is not shown on curve visualisation images: select a data image (for "
      "example PSD/F0) in Measurements & Images.";
  controller.state.show(StatusNote::success("Showing mask preview: Threshold Segmentation"));
  select("Curve Visualisation");
  EXPECT_EQ(controller.state.message(), hint);
  select("F0");
  EXPECT_EQ(controller.state.message(), "Showing mask preview: Threshold Segmentation");
  controller.state.set_show_mask_preview(false);
  controller.state.show(StatusNote::success(hint));
  select("F0");
  EXPECT_EQ(controller.state.message().value_or(""), "");
  controller.state.show(StatusNote::success("Mask applied"));
  select("Curve Visualisation");
  EXPECT_EQ(controller.state.message(), "Mask applied");
  controller.state.set_show_mask_preview(true);
  controller.state.set_selected_image_name("F0");

  // A change while a preview runs is dropped; the running one is shown.
  defer_runs = true;
  panel->_set_param_value("level", 30);
  panel->on_preview_clicked();
  ASSERT_EQ(deferred.size(), 1u);
  panel->_set_param_value("level", 5);
  panel->on_preview_clicked();  // dropped
  EXPECT_EQ(deferred.size(), 1u);
  run_deferred();
  EXPECT_FALSE(panel->_preview_in_progress);
  const Image shown = *controller.state.preview_mask();
  EXPECT_EQ(cv::countNonZero(shown.mat()), 48 - 31);  // F0 > 30, not F0 > 5
  defer_runs = false;

  // No capture: the box; nothing chosen: only a log line.
  controller.state.set_current_capture(nullptr);
  panel->on_preview_clicked();
  EXPECT_EQ(prompter.boxes(), Strings{"warning: No Data: No capture set loaded. Please load data "
                                      "first."});
}

TEST_F(MaskPanelTest, PreviewFailuresClearThePreviewAndKeepTheForm) {
  make();
  choose("fail_op");
  EXPECT_EQ(prompter.boxes(), Strings{"warning: Error: Failed to preview mask: step broke"});
  EXPECT_FALSE(controller.state.show_mask_preview());
  EXPECT_FALSE(panel->_preview_in_progress);
  EXPECT_EQ(panel->current_operation_key(), "fail_op");

  // Invalid values: one box with both texts; the form stays as the user
  // left it and the stale preview goes.
  prompter.clear();
  choose("thresh_op");
  ASSERT_TRUE(controller.state.show_mask_preview());
  choose("bounds_op");
  EXPECT_EQ(prompter.boxes(),
            Strings{"warning: Parameter Validation Error: Parameter validation failed:\nlo: value "
                    "0 is below minimum 0.5\nsingle: value 0 is below allowed minimum 0.5"});
  EXPECT_EQ(panel->current_operation_key(), "bounds_op");
  EXPECT_EQ(panel->parameter_form->param_widgets.size(), 3u);
  EXPECT_FALSE(panel->parameter_form->params_group->isHidden());
  EXPECT_FALSE(controller.state.show_mask_preview());
  EXPECT_FALSE(controller.state.preview_mask());
}

TEST_F(MaskPanelTest, PreviewPutsTheOperationsStatusIntoTheInfoLabel) {
  make();
  load_capture(plant_capture({"CHL"}, 40, 40));
  choose("auto_mask");
  EXPECT_TRUE(prompter.boxes().empty());
  auto* info = widget<QLabel>("info_label");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->text().startsWith("Otsu threshold: ")) << info->text().toStdString();
  EXPECT_TRUE(info->text().endsWith(" | Channel: CHL/Chlfl")) << info->text().toStdString();
  // A screen reader reads the status with the label's fixed name.
  const auto spoken = [](QLabel* label) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
    return a ? a->text(QAccessible::Description) : QString("no interface");
  };
  EXPECT_EQ(spoken(info), info->text());

  // An operation without a status text leaves its label alone.
  choose("form_op");
  EXPECT_EQ(widget<QLabel>("info_label")->text(), "Ready");
  EXPECT_EQ(spoken(widget<QLabel>("info_label")), "Ready");
  EXPECT_TRUE(log.contains("Operation instance has no current_parameters attribute"));
}

// ---- Reset

TEST_F(MaskPanelTest, ResetPutsBackTheDeclaredDefaults) {
  make();
  choose("form_op");
  panel->_set_param_value("count", 99);
  panel->_set_param_value("hue_range", Value::list({1, 2}));
  panel->_pick_accumulator["form_op"] = PickAccumulatorEntry{{}, 1};
  panel->_pick_accumulator["pick_op"] = PickAccumulatorEntry{{}, 2};
  const int previews = runs;
  panel->on_reset_clicked();
  EXPECT_EQ(form().at("count"), Value(7));
  EXPECT_EQ(form().at("hue_range"), Value::list({10, 200}));
  // The class's own defaults, not the ones fitted to the capture.
  EXPECT_EQ(form().at("area"), Value::list({1, 5}));
  EXPECT_EQ(panel->_pick_accumulator.count("form_op"), 0u);
  EXPECT_EQ(panel->_pick_accumulator.count("pick_op"), 1u);
  EXPECT_FALSE(controller.state.show_mask_preview());
  EXPECT_EQ(controller.state.message(), "Parameters reset to defaults, preview cleared");
  EXPECT_EQ(runs, previews);
  EXPECT_EQ(panel->current_operation_key(), "form_op");

  // With nothing chosen it does nothing.
  panel->mask_operation_combobox->setCurrentIndex(0);
  controller.state.show(StatusNote::success("kept"));
  panel->on_reset_clicked();
  EXPECT_EQ(controller.state.message(), "kept");
}

// ---- Refresh

TEST_F(MaskPanelTest, RefreshSetsTheControlsFromTheState) {
  make();
  struct Case {
    bool capture;
    std::optional<std::string> remembered;  // state.current_mask_operation
    bool chooser, preview, add, reset, load, save;
  } cases[] = {
      {false, std::nullopt, false, false, false, false, false, false},
      {false, "thresh_op", false, false, false, false, false, false},  // nothing to choose
      {true, std::nullopt, true, false, false, false, true, true},
      {true, "thresh_op", true, true, true, true, true, true},
      {true, "clr_op", true, false, false, false, true, true},  // not for this capture
  };
  for (const Case& c : cases) {
    controller.state.set_current_capture(c.capture ? plant_capture() : nullptr);
    controller.state.set_current_mask_operation(c.remembered);
    panel->reset_mask_operations_panel();
    panel->refresh();
    const std::string what =
        std::string(c.capture ? "capture " : "no capture ") + c.remembered.value_or("-");
    EXPECT_EQ(panel->mask_operation_combobox->isEnabled(), c.chooser) << what;
    EXPECT_EQ(panel->preview_button->isEnabled(), c.preview) << what;
    EXPECT_EQ(panel->add_mask_to_workflow_button->isEnabled(), c.add) << what;
    EXPECT_EQ(panel->reset_button->isEnabled(), c.reset) << what;
    EXPECT_EQ(panel->workflow_steps->load_workflow_btn->isEnabled(), c.load) << what;
    EXPECT_EQ(panel->workflow_steps->save_workflow_btn->isEnabled(), c.save) << what;
    if (!c.capture) {
      EXPECT_EQ(panel->mask_operation_combobox->count(), 1) << what;
    }
  }
  EXPECT_TRUE(panel->parameter_form->param_widgets.empty());  // a refresh builds no form
  EXPECT_EQ(runs, 0);                                         // nor previews

  // "New Workflow" is made once.
  controller.state.set_current_workflow(nullptr);
  panel->refresh();
  const std::shared_ptr<const Workflow> made = controller.state.current_workflow();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->title, "New Workflow");
  panel->refresh();
  EXPECT_EQ(controller.state.current_workflow(), made);

  // A refresh of all panels reaches the mask panel only in the analysis mode.
  controller.state.set_current_workflow(nullptr);
  controller.state.set_processing_mode("batch");
  controller.refresh_all_panels();
  EXPECT_FALSE(controller.state.current_workflow());
  controller.state.set_processing_mode("analysis");
  controller.refresh_all_panels();
  EXPECT_TRUE(controller.state.current_workflow());

  // A refresh inside a refresh returns at once.
  panel->_refresh_in_progress = true;
  controller.state.set_current_workflow(nullptr);
  panel->refresh();
  EXPECT_FALSE(controller.state.current_workflow());
  panel->_refresh_in_progress = false;
}

TEST_F(MaskPanelTest, RefreshKeepsTheChoiceAndTheValues) {
  make();
  choose("form_op");
  panel->_set_param_value("count", 42);
  panel->_set_param_value("palette", "A");
  panel->_set_param_value("fraction", Value::list({0.3, 0.6}));
  QWidget* spin = widget<QSpinBox>("count");
  const int previews = runs;
  panel->refresh();
  EXPECT_EQ(panel->current_operation_key(), "form_op");
  EXPECT_EQ(widget<QSpinBox>("count"), spin);  // the same form
  EXPECT_EQ(form().at("count"), Value(42));
  EXPECT_EQ(form().at("palette"), Value("A"));
  EXPECT_EQ(form().at("fraction"), Value::list({0.3, 0.6}));
  EXPECT_EQ(runs, previews);
  EXPECT_FALSE(panel->mask_operation_combobox->signalsBlocked());

  // After the panel's reset nothing comes back through the kept state.
  panel->reset_mask_operations_panel();
  controller.state.set_current_mask_operation(std::nullopt);
  panel->refresh();
  EXPECT_EQ(panel->current_operation_key(), "");
}

// ---- Workflow files

class MaskPanelFileTest : public MaskPanelTest {
 protected:
  void SetUp() override {
    config_delete("default_results_folder");
    config_delete("use_native_dialogs");
    make();
    load_capture();
  }
  void TearDown() override {
    config_delete("default_results_folder");
    config_delete("use_native_dialogs");
  }
  TempDir dir;
};

TEST_F(MaskPanelFileTest, SaveWritesTheTickedOperations) {
  QSignalSpy save_requested(&controller.events, &UIEventBus::workflow_save_requested);
  // No workflow: the box, no chooser, nothing told.
  panel->on_save_workflow_clicked();
  EXPECT_EQ(prompter.boxes(), Strings{"warning: No Workflow: No workflow to save."});
  EXPECT_TRUE(prompter.calls.size() == 1);
  EXPECT_EQ(save_requested.count(), 0);

  controller.state.set_current_workflow(workflow("Default Workflow", {"thresh_op"}));
  // Cancelled: nothing told, nothing written. The dialog starts in the
  // results folder (the home folder when none is configured).
  prompter.clear();
  prompter.files = {""};
  panel->on_save_workflow_clicked();
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, "save");
  EXPECT_EQ(prompter.calls[0].title, "Save Workflow");
  EXPECT_EQ(prompter.calls[0].text, QDir::home().filePath("Default Workflow.yaml").toStdString());
  EXPECT_EQ(save_requested.count(), 0);

  // The result operations panel writes its ticks when asked, before the
  // file is written; a name without an extension gets ".yaml", so the
  // Load dialog's filter shows it.
  QObject::connect(
      &controller.events, &UIEventBus::workflow_save_requested, &controller.events, [&] {
        controller._edit_workflow(
            [](Workflow& w) { w.result_operations.push_back(result_op("spectral.ndvi")); });
      });
  const std::filesystem::path target = dir / "plan";
  prompter.files = {QString::fromStdString(target.string())};
  panel->on_save_workflow_clicked();
  EXPECT_EQ(save_requested.count(), 1);
  EXPECT_EQ(controller.state.message(), "Workflow saved to plan.yaml");
  EXPECT_FALSE(std::filesystem::exists(target));
  const std::string written = read_file(dir / "plan.yaml");
  EXPECT_NE(written.find("spectral.ndvi"), std::string::npos) << written;
  EXPECT_NE(written.find("thresh_op"), std::string::npos) << written;

  // The same name again: the dialog asked about "plan", not "plan.yaml",
  // so replacing it is asked here; declined, nothing is told or written.
  controller._edit_workflow([](Workflow& w) { w.title = "Changed"; });
  prompter.clear();
  prompter.files = {QString::fromStdString(target.string())};
  panel->on_save_workflow_clicked();
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[1].kind, "question");
  EXPECT_EQ(prompter.calls[1].text, "plan.yaml already exists.\nDo you want to replace it?");
  EXPECT_EQ(save_requested.count(), 1);
  EXPECT_EQ(read_file(dir / "plan.yaml"), written);
  // Accepted: replaced.
  prompter.answers = {QMessageBox::Yes};
  prompter.files = {QString::fromStdString(target.string())};
  panel->on_save_workflow_clicked();
  EXPECT_NE(read_file(dir / "plan.yaml").find("Changed"), std::string::npos);
  // Another extension is kept as typed.
  prompter.files = {QString::fromStdString((dir / "plan.yml").string())};
  panel->on_save_workflow_clicked();
  EXPECT_TRUE(std::filesystem::exists(dir / "plan.yml"));
  EXPECT_EQ(controller.state.message(), "Workflow saved to plan.yml");

  // Save and load start where the last workflow file went.
  prompter.clear();
  prompter.files = {"", ""};
  panel->on_save_workflow_clicked();
  panel->on_load_workflow_clicked();
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(
      prompter.calls[0].text,
      QDir(QString::fromStdString(dir.path().string())).filePath("Changed.yaml").toStdString());
  EXPECT_EQ(prompter.calls[1].kind, "open");
  EXPECT_EQ(prompter.calls[1].text, dir.path().string());

  // A failed write is told as such.
  prompter.clear();
  prompter.files = {QString::fromStdString((dir / "missing" / "folder" / "x.yaml").string())};
  panel->on_save_workflow_clicked();
  // The box names the file and why it was not written.
  const std::string cause = controller.state.error().value_or("");
  ASSERT_EQ(cause.rfind("Failed to save workflow: ", 0), 0u) << cause;
  EXPECT_EQ(prompter.boxes(),
            Strings{"warning: Save Failed: Failed to save workflow to x.yaml:\n" +
                    cause.substr(std::string("Failed to save workflow: ").size())});
  // A failed save moves neither dialog; a title names the file, not a folder.
  controller._edit_workflow([](Workflow& w) { w.title = "../runs/2024"; });
  prompter.clear();
  prompter.files = {"", ""};
  panel->on_save_workflow_clicked();
  panel->on_load_workflow_clicked();
  ASSERT_EQ(prompter.calls.size(), 2u);
  EXPECT_EQ(prompter.calls[0].text, (dir.path() / ".._runs_2024.yaml").string());
  EXPECT_EQ(prompter.calls[1].text, dir.path().string());
}

TEST_F(MaskPanelFileTest, LoadMakesTheFileCurrentOrKeepsTheWorkflow) {
  QSignalSpy loaded(&controller.events, &UIEventBus::workflow_loaded);
  // Cancelled: nothing happens. The chooser opens in the home folder, as
  // the platform's own dialog unless the configuration says otherwise.
  prompter.files = {""};
  panel->on_load_workflow_clicked();
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].title, "Load Workflow");
  EXPECT_EQ(prompter.calls[0].text, QDir::homePath().toStdString());
  EXPECT_FALSE(prompter.calls[0].options.testFlag(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(loaded.count(), 0);
  ASSERT_TRUE(config_set("use_native_dialogs", false));
  ASSERT_TRUE(config_set("default_results_folder", dir.path().string()));
  prompter.clear();
  prompter.files = {""};
  panel->on_load_workflow_clicked();
  EXPECT_TRUE(prompter.calls[0].options.testFlag(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(prompter.calls[0].text, dir.path().string());

  // A valid file: current, the chooser emptied, told once.
  const std::filesystem::path good = dir / "good.yaml";
  write_file(good,
             "title: Loaded\nmask_operations:\n- op: thresh_op\n  params:\n    level: 3\n"
             "result_operations: []\n");
  choose("thresh_op");
  prompter.files = {QString::fromStdString(good.string())};
  panel->on_load_workflow_clicked();
  EXPECT_EQ(controller.state.message(), "Workflow loaded from good.yaml");
  EXPECT_EQ(controller.state.current_workflow()->title, "Loaded");
  EXPECT_EQ(panel->mask_operation_combobox->currentIndex(), 0);
  EXPECT_TRUE(panel->parameter_form->param_widgets.empty());
  EXPECT_EQ(loaded.count(), 1);
  EXPECT_EQ(panel->workflow_steps->workflow_masks_list->item(0)->text(), "Workflow: Loaded");
  EXPECT_EQ(panel->workflow_steps->workflow_masks_list->item(2)->text(),
            "  1. Threshold Segmentation");

  // A file that is no workflow: the box, no event, the workflow as it was.
  const std::filesystem::path bad = dir / "bad.yaml";
  write_file(bad, "- a\n- b\n");
  const std::shared_ptr<const Workflow> before = controller.state.current_workflow();
  prompter.clear();
  prompter.files = {QString::fromStdString(bad.string())};
  panel->on_load_workflow_clicked();
  // The box names the file and why it is no workflow.
  EXPECT_EQ(prompter.boxes(),
            Strings{"warning: Load Failed: Failed to load workflow from bad.yaml:\n"
                    "expected a mapping at the top level of the YAML document, got "
                    "a list"});
  EXPECT_EQ(loaded.count(), 1);
  EXPECT_EQ(controller.state.current_workflow(), before);
  EXPECT_EQ(before->mask_operations.size(), 1u);
  EXPECT_NE(controller.state.error().value_or("").find("Failed to load workflow: "),
            std::string::npos);
  // A file gone by the time it is read: named, with the system's reason.
  prompter.clear();
  prompter.files = {QString::fromStdString((dir / "gone.yaml").string())};
  panel->on_load_workflow_clicked();
  ASSERT_EQ(prompter.boxes().size(), 1u);
  EXPECT_EQ(prompter.boxes()[0].rfind(
                "warning: Load Failed: Failed to load workflow from gone.yaml:\n", 0),
            0u)
      << prompter.boxes()[0];
  EXPECT_NE(prompter.boxes()[0].find("No such file"), std::string::npos) << prompter.boxes()[0];
}

// The status row follows every load and save, also when nothing else
// asks it to (no operation set aside).
TEST_F(MaskPanelTest, EachLoadAndSaveRefreshesTheStatusRow) {
  make(panel_test_modules(), [](Controller& c, QWidget* parent) -> QWidget* {
    return make_panel<OperationsBrowserPanel>(&c, parent);
  });
  std::unique_ptr<StatusBarPanel> status(make_panel<StatusBarPanel>(&controller, nullptr));
  load_capture(plant_capture({"PSD"}));
  emit controller.events.capture_loaded();
  panel->refresh();
  status->refresh();
  const auto shown = [&] { return status->status_label->text().toStdString(); };
  ASSERT_NE(shown().find("Workflow: New Workflow"), std::string::npos) << shown();

  TempDir dir;
  const auto load = [&](const std::string& name, const std::string& text) {
    write_file(dir / name, text);
    prompter.files = {QString::fromStdString((dir / name).string())};
    panel->on_load_workflow_clicked();
  };
  // The ops panel sets aside what a PSD capture cannot run, and says so.
  load("first.yaml",
       "title: First\nmask_operations: []\nresult_operations:\n"
       "- op: spectral.ndvi\n  params: {}\n");
  EXPECT_NE(shown().find("Workflow loaded from first.yaml; set aside"), std::string::npos)
      << shown();
  EXPECT_NE(shown().find("Workflow: First"), std::string::npos) << shown();
  // A mask-only workflow: nothing set aside, the row names it all the same.
  load("masks.yaml",
       "title: Masks Only\nmask_operations:\n- op: thresh_op\n  params: {}\n"
       "result_operations: []\n");
  EXPECT_EQ(shown().rfind("Workflow loaded from masks.yaml | ", 0), 0u) << shown();
  EXPECT_EQ(shown().find("set aside"), std::string::npos) << shown();
  EXPECT_NE(shown().find("Workflow: Masks Only"), std::string::npos) << shown();

  // A save is confirmed there, a failed one shows its error.
  prompter.files = {QString::fromStdString((dir / "kept.yaml").string())};
  panel->on_save_workflow_clicked();
  EXPECT_EQ(shown().rfind("Workflow saved to kept.yaml | ", 0), 0u) << shown();
  prompter.files = {QString::fromStdString((dir / "no" / "such" / "kept.yaml").string())};
  panel->on_save_workflow_clicked();
  EXPECT_EQ(shown().rfind("\u274c ERROR: Failed to save workflow: ", 0), 0u) << shown();
  // A failure is shown alone, without the message of an earlier success.
  EXPECT_EQ(shown().find("Workflow saved to"), std::string::npos) << shown();
  load("masks.yaml",
       "title: Masks Only\nmask_operations:\n- op: thresh_op\n  params: {}\n"
       "result_operations: []\n");
  ASSERT_EQ(shown().rfind("Workflow loaded from masks.yaml | ", 0), 0u) << shown();
  load("broken.yaml", "- a\n- b\n");
  EXPECT_EQ(shown().rfind("\u274c ERROR: Failed to load workflow: ", 0), 0u) << shown();
  EXPECT_EQ(shown().find("Workflow loaded from"), std::string::npos) << shown();
}

// A step that succeeds after one that failed shows its success alone, the
// badge too; one that fails after a success shows its failure alone.
TEST_F(MaskPanelTest, EachStepShowsItsOwnOutcomeInTheStatusRow) {
  make();
  std::unique_ptr<StatusBarPanel> status(make_panel<StatusBarPanel>(&controller, nullptr));
  load_capture(plant_capture({"PSD"}));
  controller.state.set_current_file(std::filesystem::path("/data/HDR_plant.INF"));
  panel->refresh();
  TempDir dir;
  write_file(dir / "good.yaml", "title: Good\nmask_operations: []\nresult_operations: []\n");
  write_file(dir / "broken.yaml", "- a\n- b\n");
  const std::string unwritable = path_text(dir / "no" / "such" / "bad.yaml");
  const auto save = [&](const std::string& path) {
    prompter.files = {QString::fromStdString(path)};
    panel->on_save_workflow_clicked();
  };
  const auto load = [&](const std::string& name) {
    prompter.files = {QString::fromStdString(path_text(dir / name))};
    panel->on_load_workflow_clicked();
  };
  struct Case {
    const char* what;
    std::function<void()> first;
    std::function<void()> then;
    std::string badge;
    std::string row_start;
    std::string not_shown;
  };
  const std::vector<Case> cases = {
      {"save failed, then saved", [&] { save(unwritable); },
       [&] { save(path_text(dir / "saved.yaml")); }, "READY", "Workflow saved to saved.yaml | ",
       "ERROR"},
      {"load failed, then loaded", [&] { load("broken.yaml"); }, [&] { load("good.yaml"); },
       "READY", "Workflow loaded from good.yaml | ", "ERROR"},
      {"save failed, then loaded", [&] { save(unwritable); }, [&] { load("good.yaml"); }, "READY",
       "Workflow loaded from good.yaml | ", "ERROR"},
      {"load failed, then saved", [&] { load("broken.yaml"); },
       [&] { save(path_text(dir / "saved.yaml")); }, "READY", "Workflow saved to saved.yaml | ",
       "ERROR"},
      {"saved, then save failed", [&] { save(path_text(dir / "saved.yaml")); },
       [&] { save(unwritable); }, "ERROR",
       "\u274c ERROR: Failed to save workflow: ", "Workflow saved to"},
      {"loaded, then load failed", [&] { load("good.yaml"); }, [&] { load("broken.yaml"); },
       "ERROR", "\u274c ERROR: Failed to load workflow: ", "Workflow loaded from"},
      {"previewed, then preview failed", [&] { choose("thresh_op"); }, [&] { choose("fail_op"); },
       "ERROR", "\u274c ERROR: Failed to preview mask: step broke | ", "Showing mask preview"},
      {"preview failed, then previewed", [&] { choose("fail_op"); }, [&] { choose("thresh_op"); },
       "READY", "Showing mask preview: Threshold Segmentation | ", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.first();
    c.then();
    const std::string shown = status->status_label->text().toStdString();
    EXPECT_EQ(status->phase_label->text().toStdString(), c.badge);
    EXPECT_EQ(shown.rfind(c.row_start, 0), 0u) << shown;
    EXPECT_EQ(shown.find(c.not_shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace vx::test

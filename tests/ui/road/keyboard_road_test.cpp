// The whole road by keyboard alone: the real main window, the controller
// and the executor, keys pressed where the keyboard sends them and no
// pointer event. A capture is loaded, a mask step chosen, a slider stepped
// and a check box ticked, the step added and removed again, an operation
// ticked and unticked and the results generated; then, on the batch page, a batch is set
// up and run. The fake prompter's dialogs take the activation as a
// platform's own dialog may, and leave no window active when they close.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "core/paths.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "support/induction_builders.h"
#include "support/test_hooks.h"
#include "ui/keyboard_walk.h"
#include "ui/panels/batch/batch_panel.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/road/road_window.h"
#include "ui/shell/app_window.h"
#include "workflow/workflow.h"

VX_TEST_SETUP_HOOK(install_keyboard_road_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::focus_in;
using test::press;
using test::tab_to;

// Counts the pointer's presses, releases and turns anywhere in the program.
class PointerWatch : public QObject {
 public:
  PointerWatch() { qApp->installEventFilter(this); }
  ~PointerWatch() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::TouchBegin: ++events; break;
      default: break;
    }
    return false;
  }
  int events = 0;
};

class KeyboardRoad : public test::road::RoadWindowTest {
 protected:
  KeyboardRoad() {
    fs::create_directories(capture_folder);
    fs::create_directories(results_folder);
    fs::create_directories(batch_folder);
    test::road::dark_capture("E1P1N1").write(capture_folder);
    test::road::dark_capture("E1P2N1").write(capture_folder);
    Workflow wf = new_workflow("Keyboard batch");
    wf.mask_operations.push_back(mask_op("auto_mask", {{"input_channel", Value("PSD/Fm")}}));
    wf.result_operations.push_back(result_op("photosynthesis.vj"));
    save_yaml(workflow_file, wf.to_dict());
  }
  void SetUp() override {
    prompter.dialogs_take_the_activation = true;
    ASSERT_NO_FATAL_FAILURE(open_window());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The welcome box comes (and goes) first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompter.calls.empty(); }, 5000));
    tabs = qobject_cast<PipelineTabsPanel*>(window->pipeline_panel);
    images = qobject_cast<MeasurementsImagesPanel*>(window->measurements_images_panel);
    page = qobject_cast<BatchModeWidget*>(window->batch_mode_widget);
    ASSERT_TRUE(tabs && images && page);
    data = tabs->data_panel;
    masks = qobject_cast<MasksBrowserPanel*>(tabs->masks_panel);
    ASSERT_TRUE(data && masks);
    ops = qobject_cast<OperationsBrowserPanel*>(masks->operations_panel);
    ASSERT_TRUE(ops);
  }

  // The window is active again and `control` has the focus, as after every
  // dialog and every background run.
  bool back_on(const QWidget* control) const {
    return QTest::qWaitFor(
        [&] { return QApplication::activeWindow() == window.get() && focus_in(control); }, 2000);
  }
  // Tabs to the button, presses Space and waits for the focus to come back.
  void press_button(QAbstractButton* button) {
    ASSERT_TRUE(tab_to(button)) << button->accessibleName().toStdString();
    ASSERT_TRUE(press(Qt::Key_Space));
    EXPECT_TRUE(back_on(button)) << "after " << button->accessibleName().toStdString();
  }
  // Arrows along the tabs of `bar` to the one at `index`.
  void turn_to_tab(QTabBar* bar, int index) {
    ASSERT_TRUE(tab_to(bar));
    for (int i = 0; i < 20 && bar->currentIndex() != index; ++i) {
      ASSERT_TRUE(press(bar->currentIndex() < index ? Qt::Key_Right : Qt::Key_Left));
    }
    ASSERT_EQ(bar->currentIndex(), index);
  }
  // Whether the list's row texts contain `text`.
  static bool has_row(const QListWidget* list, const QString& text) {
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->text().contains(text)) return true;
    }
    return false;
  }
  QWidget* form_control(const std::string& name) const {
    const auto it = masks->parameter_form->param_widgets.find(name);
    return it == masks->parameter_form->param_widgets.end() ? nullptr : it->second.widget.data();
  }

  // ---- The steps

  void load_the_capture() {
    prompter.folders.push_back(QString::fromStdString(path_text(capture_folder)));
    ASSERT_NO_FATAL_FAILURE(press_button(data->browse_button));
    ASSERT_EQ(data->file_list->count(), 2);
    ASSERT_TRUE(tab_to(data->file_list));
    ASSERT_TRUE(press(Qt::Key_Home));
    ASSERT_TRUE(press(Qt::Key_Return));
    ASSERT_TRUE(controller.state.current_capture());
    EXPECT_EQ(controller.state.current_capture()->name(), "E1P1N1");
    EXPECT_TRUE(back_on(data->file_list));
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::road::thumbnails_drawn(*images); }, 60000));
  }

  // The automatic mask, chosen in the chooser's list opened with F4.
  void choose_the_automatic_mask() {
    ASSERT_NO_FATAL_FAILURE(turn_to_tab(tabs->tab_widget->tabBar(), 1));
    QComboBox* chooser = masks->mask_operation_combobox;
    ASSERT_TRUE(tab_to(chooser));
    ASSERT_TRUE(press(Qt::Key_F4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return chooser->view()->isVisible(); }, 2000));
    for (int i = 0; i < chooser->count() &&
                    chooser->view()->currentIndex().data(Qt::UserRole).toString() != "auto_mask";
         ++i) {
      ASSERT_TRUE(press(Qt::Key_Down));
    }
    ASSERT_TRUE(press(Qt::Key_Return));
    ASSERT_EQ(masks->current_operation_key(), "auto_mask");
    EXPECT_TRUE(controller.state.preview_mask());
    EXPECT_TRUE(back_on(chooser)) << "after the choice and its preview";
  }

  // A slider step and a tick, each previewed; the focus stays put.
  void change_the_parameters() {
    QWidget* bias = form_control("threshold_bias");
    ASSERT_TRUE(bias);
    ASSERT_TRUE(tab_to(bias));
    const QWidget* slider = QApplication::focusWidget();
    ASSERT_TRUE(qobject_cast<const QAbstractSlider*>(slider));
    for (int step = 1; step <= 3; ++step) {
      SCOPED_TRACE(step);
      controller.state.update([](AppStateFields& f) { f.preview_mask.reset(); });
      ASSERT_TRUE(press(Qt::Key_Right));
      EXPECT_TRUE(controller.state.preview_mask()) << "a preview for the step";
      EXPECT_TRUE(back_on(slider));
    }
    EXPECT_NE(masks->collect_parameter_values().at("threshold_bias"), Value(0.0));

    QCheckBox* box = nullptr;
    for (const auto& [name, w] : masks->parameter_form->param_widgets) {
      if (!box) box = qobject_cast<QCheckBox*>(w.widget.data());
    }
    ASSERT_TRUE(box);
    const bool was = box->isChecked();
    ASSERT_TRUE(tab_to(box));
    controller.state.update([](AppStateFields& f) { f.preview_mask.reset(); });
    ASSERT_TRUE(press(Qt::Key_Space));
    EXPECT_NE(box->isChecked(), was);
    EXPECT_TRUE(controller.state.preview_mask());
    EXPECT_TRUE(back_on(box));
  }

  // The add clears the chooser and disables the button: the focus goes
  // back to the chooser.
  void add_the_step() {
    ASSERT_TRUE(tab_to(masks->add_mask_to_workflow_button));
    ASSERT_TRUE(press(Qt::Key_Space));
    ASSERT_EQ(controller.state.current_workflow()->mask_operations.size(), 1u);
    EXPECT_TRUE(back_on(masks->mask_operation_combobox));
  }

  // The step's x, the stop after the image tabs.
  void remove_the_step() {
    QTabBar* bar = images->main_tab_widget->tabBar();
    ASSERT_EQ(bar->count(), 2);
    ASSERT_NO_FATAL_FAILURE(turn_to_tab(bar, 1));
    ASSERT_TRUE(press(Qt::Key_Tab));
    QWidget* x = QApplication::focusWidget();
    ASSERT_TRUE(x);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(x);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->role(), QAccessible::Button);
    EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), "Remove mask step 1");
    ASSERT_TRUE(press(Qt::Key_Space));
    EXPECT_TRUE(controller.state.current_workflow()->mask_operations.empty());
    EXPECT_EQ(bar->count(), 1);
    EXPECT_TRUE(back_on(bar));
  }

  void generate_the_results() {
    QTreeWidget* tree = ops->operations_tree;
    ASSERT_TRUE(tab_to(tree));
    const auto current_key = [&] {
      QTreeWidgetItem* item = tree->currentItem();
      return item ? item->data(0, Qt::UserRole).toString() : QString();
    };
    int rows = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) ++rows;
    ASSERT_TRUE(press(Qt::Key_Home));
    for (int i = 0; i < 2 * rows && current_key() != "photosynthesis.vj"; ++i) {
      if (tree->currentItem() && tree->currentItem()->childCount() > 0 &&
          !tree->currentItem()->isExpanded()) {
        ASSERT_TRUE(press(Qt::Key_Right));  // opens the category
      }
      ASSERT_TRUE(press(Qt::Key_Down));
    }
    ASSERT_EQ(current_key(), "photosynthesis.vj");
    const auto ticked = [&] {
      const std::vector<std::string> keys = ops->get_checked_operations();
      return std::find(keys.begin(), keys.end(), "photosynthesis.vj") != keys.end();
    };
    const bool was = ticked();
    for (const bool now : {!was, was}) {
      ASSERT_TRUE(press(Qt::Key_Space));
      EXPECT_EQ(ticked(), now);
      EXPECT_TRUE(focus_in(tree));
    }
    if (!ticked()) {
      ASSERT_TRUE(press(Qt::Key_Space));
    }
    ASSERT_TRUE(ticked());

    // OK in the operation's parameter dialog: the keyboard is back on its
    // edit button.
    QTreeWidgetItem* row = ops->operation_item("photosynthesis.vj");
    ASSERT_TRUE(row);
    QToolButton* edit = OperationsBrowserPanel::edit_button_of(row);
    ASSERT_TRUE(edit);
    prompter.exec_result = QDialog::Accepted;
    ASSERT_NO_FATAL_FAILURE(press_button(edit));
    EXPECT_EQ(prompter.calls.back().kind, "exec");
    prompter.exec_result = QDialog::Rejected;

    prompter.folders.push_back(QString::fromStdString(path_text(results_folder)));
    ASSERT_NO_FATAL_FAILURE(press_button(ops->browse_folder_btn));
    prompter.calls.clear();
    ASSERT_NO_FATAL_FAILURE(press_button(ops->generate_results_btn));
    ASSERT_FALSE(prompter.calls.empty());
    EXPECT_EQ(prompter.calls.back().title, "Generation Complete") << prompter.calls.back().text;
    EXPECT_EQ(list_dir(results_folder).size(), 1u);
  }

  void run_a_batch() {
    prompter.answers.push_back(QMessageBox::Yes);  // "Confirm Mode Change"
    ASSERT_NO_FATAL_FAILURE(turn_to_tab(window->main_tab_widget->tabBar(), 1));
    ASSERT_EQ(window->main_tab_widget->currentWidget(), page);
    EXPECT_TRUE(back_on(window->main_tab_widget->tabBar()));

    prompter.folders.push_back(QString::fromStdString(path_text(capture_folder)));
    ASSERT_NO_FATAL_FAILURE(press_button(page->batch_browse_button));
    EXPECT_TRUE(has_row(page->batch_file_list, "HDR_E1P2N1.INF"));
    ASSERT_TRUE(tab_to(page->batch_select_all_checkbox));
    ASSERT_TRUE(press(Qt::Key_Space));
    EXPECT_EQ(page->batch_selection_count_label->text().toStdString(), "2/2 files selected");
    prompter.folders.push_back(QString::fromStdString(path_text(batch_folder)));
    ASSERT_NO_FATAL_FAILURE(press_button(page->batch_browse_results_btn));
    prompter.files.push_back(QString::fromStdString(path_text(workflow_file)));
    ASSERT_NO_FATAL_FAILURE(press_button(page->batch_load_workflow_btn));
    EXPECT_TRUE(has_row(page->batch_workflow_list, "Workflow: Keyboard batch"));

    prompter.calls.clear();
    ASSERT_NO_FATAL_FAILURE(press_button(page->batch_generate_btn));
    ASSERT_FALSE(prompter.calls.empty());
    EXPECT_EQ(prompter.calls.back().title, "Batch Complete") << prompter.calls.back().text;
    const std::vector<fs::path> runs = list_dir(batch_folder, "batch_results_*");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::exists(runs.front() / "batch_summary.txt"));
  }

  const fs::path capture_folder = dir.path() / "plants";
  const fs::path results_folder = dir.path() / "analysis";
  const fs::path batch_folder = dir.path() / "batches";
  const fs::path workflow_file = dir.path() / "keyboard.yaml";
  PipelineTabsPanel* tabs = nullptr;
  MeasurementsImagesPanel* images = nullptr;
  BatchModeWidget* page = nullptr;
  DataBrowserPanel* data = nullptr;
  MasksBrowserPanel* masks = nullptr;
  OperationsBrowserPanel* ops = nullptr;
};

TEST_F(KeyboardRoad, TheWholeRoadWithoutAPointerEvent) {
  PointerWatch pointer;
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  ASSERT_NO_FATAL_FAILURE(choose_the_automatic_mask());
  ASSERT_NO_FATAL_FAILURE(change_the_parameters());
  ASSERT_NO_FATAL_FAILURE(add_the_step());
  ASSERT_NO_FATAL_FAILURE(remove_the_step());
  ASSERT_NO_FATAL_FAILURE(generate_the_results());
  ASSERT_NO_FATAL_FAILURE(run_a_batch());
  EXPECT_EQ(pointer.events, 0);
}

// Tab leaves every list, table and tree of the analysis pages (a tree with
// buttons in its rows after them), and Shift+Tab does too.
TEST_F(KeyboardRoad, TabLeavesEveryListAndTable) {
  ASSERT_NO_FATAL_FAILURE(load_the_capture());
  std::vector<QAbstractItemView*> views;
  for (const int pipeline_page : {0, 1}) {
    tabs->tab_widget->setCurrentIndex(pipeline_page);
    for (QAbstractItemView* view : window->findChildren<QAbstractItemView*>()) {
      if (view->isVisible() && view->isEnabled() && (view->focusPolicy() & Qt::TabFocus) &&
          std::find(views.begin(), views.end(), view) == views.end()) {
        views.push_back(view);
      }
    }
  }
  // The captures, a metadata table, a thumbnail grid, the workflow and the
  // result operations.
  ASSERT_GE(views.size(), 5u);
  for (QAbstractItemView* view : views) {
    SCOPED_TRACE(view->accessibleName().toStdString());
    QWidget* page = tabs->tab_widget->widget(0)->isAncestorOf(view) ? tabs->tab_widget->widget(0)
                                                                    : tabs->tab_widget->widget(1);
    tabs->tab_widget->setCurrentWidget(page);
    for (const bool back : {false, true}) {
      view->setFocus();
      ASSERT_TRUE(focus_in(view));
      EXPECT_TRUE(test::tab_out_of(view, back)) << (back ? "Shift+Tab" : "Tab");
    }
  }
}

}  // namespace
}  // namespace vx

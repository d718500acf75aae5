// Runs one analysis through the real main window on the display it is
// given and saves a screenshot of each stage: a synthetic induction capture
// (dark- and light-adapted) is chosen in the data browser and loaded, an
// automatic threshold mask is previewed (its form also in a 1200 x 800
// window) and added, the ten induction result operations are ticked, the
// results are written, and a parameter map of the results folder is shown
// in the viewer (the program itself shows the maps only in the results
// folder; the driver hands one to the viewer the way the measurement
// images do). A second run, into a folder typed into the save location,
// cancelled at once, and the status row saying so; a workflow save that
// fails and the next one that succeeds, and the status row after it; one
// more failed save followed by a mask preview, and the row after that. Then
// the run's log in the log viewer,
// the File menu's dialogs (the configuration dialog without and with a
// password, its password prompt answered wrong and the box that refuses the
// entry, the product catalogue), the About box, the warning of a capture
// whose frame file is short, the viewer at its zoom bounds and a refused
// load. Last, a batch run of that workflow over six captures (one without
// its frame files) on the Batch Mode page: the page set up (the mouse over
// a ticked row, the keyboard on another), the run behind its progress
// overlay, the summary box; then the page with input and output folders of
// 191 characters; then a batch whose mask step cannot read its channel, its
// box and the page after it; a batch of captures that all lost their frame
// files; and a batch cancelled while its second capture is analysed.
//
//   road_driver OUT_DIR     (tools/road_screenshots.sh runs it under Xvfb)
//
// Folder dialogs are answered by the driver; message boxes are the
// program's own, photographed and then closed. Exit status 0 when every
// stage was reached.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/password_digest.h"
#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "sample_capture.h"
#include "ui/dialogs/log_dialog.h"
#include "ui/panels/batch/batch_panel.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/result_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/shell/app_window.h"
#include "ui/shell/busy_overlay.h"
#include "ui/shell/dark_theme.h"
#include "ui/shell/prompter.h"
#include "ui/shell/qtface_app.h"
#include "ui/shell/status_line.h"
#include "ui/viewer/image_canvas.h"
#include "workflow/workflow.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kInductionOperations = {
    "photosynthesis.vj",
    "photosynthesis.vi",
    "photosynthesis.delta_ro_param",
    "photosynthesis.perf_index_abs",
    "photosynthesis.perf_index_total",
    "photosynthesis.inv_f0_fi",
    "photosynthesis.inv_f0_fj",
    "photosynthesis.inv_fi_fm",
    "photosynthesis.ojip_dark_measurements_numerical_results",
    "photosynthesis.ojip_light_measurements_numerical_results"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The sample capture's dark-adapted induction with a light-adapted one of
// the same plants added to its header and a frame file of its own.
fs::path write_capture(const fs::path& folder, const std::string& name = "E1P1N1",
                       uint64_t seed = 1) {
  vx::sample::SampleOptions o;
  o.rows = 300;
  o.cols = 400;
  o.frames = 40;
  o.name = name;
  o.seed = seed;
  const vx::sample::SampleCapture sample(o);
  const fs::path header = sample.write(folder);

  const int frames = 6;  // the base frame and five light-adapted frames
  std::ofstream h(header, std::ios::binary | std::ios::app);
  const char* lines[] = {"LtOjipMeasDone=1", "LtOjipFrameFsp=1", "LtOjipFrameFmp=4",
                         "LtOjipFrames=5"};
  for (const char* line : lines) h << line << "\r\n";
  const int times_us[] = {100, 1000, 10000, 100000, 300000};
  for (int n = 0; n < 5; ++n) h << "LtOjipTimePoint" << n << '=' << times_us[n] << "\r\n";
  if (!h) fail("cannot extend " + header.string());

  std::ofstream dat(folder / ("PSL_" + o.name + ".DAT"), std::ios::binary);
  const double rise[] = {0.0, 0.15, 0.55, 0.9, 1.0, 0.97};
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < o.cols; ++c) {
      for (int r = 0; r < o.rows; ++r) {
        const vx::sample::Kinetics k = sample.kinetics(r, c);
        double v = k.f0;
        if (f > 0 && sample.is_plant(r, c)) {
          const double fs_level = 0.45 * k.fm;
          v = fs_level + (0.75 * k.fm - fs_level) * rise[f];
        }
        const auto u = static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0)));
        dat.put(static_cast<char>(u & 0xff));
        dat.put(static_cast<char>(u >> 8));
      }
    }
  }
  if (!dat) fail("cannot write the light-adapted frames");
  return header;
}

// Folder dialogs answered from a list; boxes and dialogs are the program's
// own, each photographed once it shows and then closed.
class DriverPrompter : public vx::Prompter {
 public:
  std::vector<QString> folders;
  std::vector<QString> files;  // answers of the file chooser
  std::vector<QString> texts;  // answers of text prompts; none left: cancelled
  // Runs on the program's own text prompt once it shows; none: `texts`
  // answer without a prompt.
  std::function<void(QInputDialog&)> on_text_prompt;
  std::function<void(const QString& title)> on_box;
  // Runs on a dialog once it shows; none: the dialog is closed at once.
  std::function<void(QDialog&)> on_dialog;
  std::vector<std::string> boxes;  // "title: text"

  QString get_existing_directory(QWidget*, const QString&, const QString&, bool) override {
    if (folders.empty()) return {};
    QString f = folders.front();
    folders.erase(folders.begin());
    return f;
  }
  QString open_file_name(QWidget*, const QString&, const QString&, const QString&,
                         QFileDialog::Options) override {
    if (files.empty()) return {};
    QString f = files.front();
    files.erase(files.begin());
    return f;
  }
  QString save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter, QFileDialog::Options options) override {
    return open_file_name(parent, caption, dir, filter, options);
  }
  // The road's questions (the change to the batch page) are answered yes.
  QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton) override {
    std::printf("question: %s: %s\n", title.toStdString().c_str(), text.toStdString().c_str());
    return QMessageBox::Yes;
  }
  void information(QWidget* parent, const QString& title, const QString& text) override {
    shown(title, text);
    vx::Prompter::information(parent, title, text);
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    shown(title, text);
    vx::Prompter::warning(parent, title, text);
  }
  void critical(QWidget* parent, const QString& title, const QString& text) override {
    shown(title, text);
    vx::Prompter::critical(parent, title, text);
  }
  std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                  QLineEdit::EchoMode echo) override {
    if (on_text_prompt) {
      QTimer::singleShot(600, [this] {
        if (auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget()))
          on_text_prompt(*d);
      });
      return vx::Prompter::get_text(parent, title, label, echo);
    }
    if (texts.empty()) return std::nullopt;
    QString t = texts.front();
    texts.erase(texts.begin());
    return t;
  }
  void about(QWidget* parent, const QString& title, const QString& text) override {
    shown(title, text);
    vx::Prompter::about(parent, title, text);
  }
  int exec(QDialog& dialog) override {
    if (on_dialog) {
      QTimer::singleShot(600, &dialog, [this, &dialog] { on_dialog(dialog); });
      return dialog.exec();
    }
    // The welcome picture: closed at once, it is not part of the road.
    QTimer::singleShot(0, &dialog, &QDialog::accept);
    return dialog.exec();
  }

 private:
  void shown(const QString& title, const QString& text) {
    boxes.push_back(title.toStdString() + ": " + text.toStdString());
    std::printf("box: %s\n", boxes.back().c_str());
    // Once the box is up: the picture, then its OK button.
    QTimer::singleShot(600, [this, title] {
      if (on_box) on_box(title);
      if (QWidget* box = QApplication::activeModalWidget()) {
        if (auto* mb = qobject_cast<QMessageBox*>(box)) mb->button(QMessageBox::Ok)->click();
      }
    });
  }
};

class Road {
 public:
  Road(vx::Controller& controller, vx::MainWindow& window, DriverPrompter& prompter, fs::path out)
      : controller_(controller), window_(window), prompter_(prompter), out_(std::move(out)) {}

  void run();
  void dialogs();
  // A second run cancelled at once, a failed workflow save and a good one.
  void cancelled_run_and_saves(vx::OperationsBrowserPanel* ops, vx::MasksBrowserPanel* masks,
                               const fs::path& work);
  // The shell's own boxes and the viewer's zoom bounds: the About box, the
  // warning of a capture whose frame file is short, the viewer zoomed in
  // and out as far as it goes, a refused load.
  void boxes_and_bounds(const fs::path& work);
  // The workflow of the analysis over six captures on the batch page.
  void batch(const fs::path& work);
  // The log viewer's tool tip of a record the parser cut.
  void cut_record_tool_tip(const fs::path& work);

 private:
  void file_menu(const QString& entry) {
    for (QAction* menu : window_.menuBar()->actions()) {
      if (menu->text() != "&File") continue;
      for (QAction* a : menu->menu()->actions()) {
        if (a->text() == entry) {
          a->trigger();
          return;
        }
      }
    }
    fail("no File menu entry " + entry.toStdString());
  }
  void shot(const std::string& name) {
    QTest::qWait(400);  // let the last change paint
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
    const fs::path file = out_ / (name + ".png");
    if (!picture.save(QString::fromStdString(file.string()))) fail("cannot save " + file.string());
    std::printf("screenshot: %s\n", file.string().c_str());
  }
  void wait_for(const std::function<bool()>& ready, const std::string& what, int ms = 60000) {
    if (!QTest::qWaitFor(ready, ms)) fail("timed out waiting for " + what);
  }
  bool idle(vx::BaseQtfacePanel* panel) const { return !panel->background_run_active(); }
  // The mouse over row `hovered` of a list, its keyboard focus on row
  // `focused`.
  static void point_at_rows(QListWidget* list, int hovered, int focused) {
    list->setFocus();
    list->setCurrentRow(focused);
    QTest::mouseMove(list->viewport(), list->visualItemRect(list->item(hovered)).center());
  }

  vx::Controller& controller_;
  vx::MainWindow& window_;
  DriverPrompter& prompter_;
  fs::path out_;
};

void Road::run() {
  using namespace vx;
  const fs::path work = out_ / "work";
  fs::remove_all(work);
  const fs::path capture_folder = work / "plants";
  const fs::path results_folder = work / "analysis";
  fs::create_directories(capture_folder);
  fs::create_directories(results_folder);
  write_capture(capture_folder);

  auto* tabs = qobject_cast<PipelineTabsPanel*>(window_.pipeline_panel);
  auto* images = qobject_cast<MeasurementsImagesPanel*>(window_.measurements_images_panel);
  auto* viewer = qobject_cast<ResultsBrowserPanel*>(window_.result_panel_panel);
  if (!tabs || !images || !viewer) fail("the main window lacks the analysis panels");
  DataBrowserPanel* data = tabs->data_panel;
  auto* masks = qobject_cast<MasksBrowserPanel*>(tabs->masks_panel);
  auto* ops = masks ? qobject_cast<OperationsBrowserPanel*>(masks->operations_panel) : nullptr;
  if (!masks || !ops) fail("the pipeline tabs lack the mask or operations panel");
  shot("00_start");

  // 1. The data folder and the capture.
  prompter_.folders.push_back(QString::fromStdString(capture_folder.string()));
  QTest::mouseClick(data->browse_button, Qt::LeftButton);
  wait_for([&] { return idle(data) && data->file_list->count() == 1; }, "the file list");
  QListWidgetItem* file = data->file_list->item(0);
  QTest::mouseClick(data->file_list->viewport(), Qt::LeftButton, {},
                    data->file_list->visualItemRect(file).center());
  wait_for([&] { return idle(data) && controller_.state.current_capture() != nullptr; },
           "the capture");
  wait_for(
      [&] {
        if (images->main_tabs.empty()) return false;
        for (const auto& [name, tab] : images->main_tabs) {
          for (const auto& [code, page] : tab->measurement_tabs) {
            if (page->pending_thumbnails() > 0) return false;
          }
        }
        return true;
      },
      "the thumbnails");
  // The frame in contrast, as a user looks at it.
  QTest::mouseClick(viewer->stretch_checkbox, Qt::LeftButton);
  shot("01_data_loaded");

  // 2. The automatic threshold mask: chosen, previewed, added.
  tabs->tab_widget->setCurrentIndex(1);
  QComboBox* chooser = masks->mask_operation_combobox;
  const int row = chooser->findData(QString("auto_mask"));
  if (row < 0) fail("no automatic segmentation in the mask chooser");
  chooser->setCurrentIndex(row);
  wait_for([&] { return idle(masks); }, "the mask preview");
  shot("02_mask_preview");
  // The same form in the window's least size: it scrolls on its own below
  // the chooser and its buttons.
  window_.showNormal();
  window_.resize(1200, 800);
  wait_for([&] { return window_.size() == QSize(1200, 800); }, "the 1200 x 800 window");
  shot("02_mask_form_1200x800");
  window_.showMaximized();
  wait_for([&] { return window_.width() > 1200; }, "the maximised window");
  QTest::mouseClick(masks->add_mask_to_workflow_button, Qt::LeftButton);
  wait_for(
      [&] {
        const auto wf = controller_.state.current_workflow();
        return idle(masks) && wf && wf->mask_operations.size() == 1;
      },
      "the mask step");
  QTest::mouseClick(viewer->stretch_checkbox, Qt::LeftButton);
  shot("03_mask_added");
  // The step's x, reached by Tab from the image tabs.
  QTabBar* image_tabs = images->main_tab_widget->tabBar();
  image_tabs->setFocus(Qt::TabFocusReason);
  QTest::keyClick(image_tabs, Qt::Key_Tab);
  if (QApplication::focusWidget() == image_tabs) fail("Tab did not reach the step's x");
  shot("03_remove_step_focused");

  // 3. Exactly the ten induction operations ticked, from the keyboard.
  QTreeWidget* tree = ops->operations_tree;
  const std::set<std::string> wanted(kInductionOperations.begin(), kInductionOperations.end());
  tree->setFocus();
  QTreeWidgetItem* first_wanted = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* category = tree->topLevelItem(i);
    for (int j = 0; j < category->childCount(); ++j) {
      QTreeWidgetItem* item = category->child(j);
      if (!(item->flags() & Qt::ItemIsEnabled)) continue;
      const bool want = wanted.count(item->data(0, Qt::UserRole).toString().toStdString()) > 0;
      if (want && !first_wanted) first_wanted = item;
      if ((item->checkState(0) == Qt::Checked) == want) continue;
      tree->setCurrentItem(item);
      QTest::keyClick(tree, Qt::Key_Space);
    }
  }
  if (ops->get_checked_operations().size() != wanted.size()) fail("not ten operations ticked");
  if (first_wanted) tree->scrollToItem(first_wanted, QAbstractItemView::PositionAtTop);
  prompter_.folders.push_back(QString::fromStdString(results_folder.string()));
  QTest::mouseClick(ops->browse_folder_btn, Qt::LeftButton);
  shot("04_operations_ticked");

  // 4. Generation and its summary box.
  QString box_title;
  prompter_.on_box = [&](const QString& title) {
    box_title = title;
    shot(title == "Generation Complete" ? "05_generation_summary" : "05_generation_failed");
  };
  QTest::mouseClick(ops->generate_results_btn, Qt::LeftButton);
  wait_for([&] { return !box_title.isEmpty() && idle(ops) && !QApplication::activeModalWidget(); },
           "the summary box", 300000);
  prompter_.on_box = nullptr;
  if (box_title != "Generation Complete")
    fail("the generation ended with " + box_title.toStdString());
  // The workflow, for the batch run at the end of the road.
  controller_.export_workflow_yaml(work / "induction_workflow.yaml");
  cancelled_run_and_saves(ops, masks, work);

  // 5. A parameter map of the results folder in the viewer.
  const std::optional<std::string> saved = controller_.state.last_saved_results_folder();
  if (!saved) fail("no results folder recorded");
  const fs::path map_file =
      fs::path(*saved) / "results" / "masked_results" / "E1P1N1_vj_colormap.png";
  cv::Mat bgr = cv::imread(map_file.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) fail("cannot read " + map_file.string());
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  emit controller_.events.image_selected("Results > PSD", "vj_colormap",
                                         vx::Image(rgb, vx::DType::UInt8), std::nullopt);
  shot("06_parameter_map");
  std::printf("results folder: %s\n", saved->c_str());

  // 6. The run's own log in the log viewer, from the Help menu.
  QAction* show_logs = nullptr;
  for (QAction* menu : window_.menuBar()->actions()) {
    for (QAction* a : menu->menu() ? menu->menu()->actions() : QList<QAction*>{})
      if (a->text() == "Show &Logs") show_logs = a;
  }
  if (!show_logs) fail("no Show Logs entry in the menus");
  show_logs->trigger();
  LogViewerWindow* logs = nullptr;
  wait_for(
      [&] {
        logs = window_.findChild<LogViewerWindow*>();
        return logs && logs->isVisible();
      },
      "the log viewer");
  if (logs->table->model()->rowCount() == 0) fail("the log viewer shows no records");
  shot("07_log_viewer");
  logs->close();
  cut_record_tool_tip(work);
  dialogs();
  boxes_and_bounds(work);
  batch(work);
}

void Road::cancelled_run_and_saves(vx::OperationsBrowserPanel* ops, vx::MasksBrowserPanel* masks,
                                   const fs::path& work) {
  using namespace vx;
  const auto row = [&] { return window_.status_panel->status_label->text().toStdString(); };
  // A folder typed into the save location and left with Tab; the run into
  // it cancelled as soon as its overlay shows.
  const fs::path second = work / "analysis_again";
  fs::create_directories(second);
  QLineEdit* field = ops->results_folder_line_edit;
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, QString::fromStdString(second.string()));
  QTest::keyClick(field, Qt::Key_Tab);
  if (field->text().toStdString() != second.string()) fail("the typed save location was refused");
  QString box_title;
  prompter_.on_box = [&](const QString& title) { box_title = title; };
  QTest::mouseClick(ops->generate_results_btn, Qt::LeftButton);
  auto* overlay = window_.findChild<CancellableProgressOverlay*>();
  if (!overlay || !overlay->cancel_btn) fail("no progress overlay for the second run");
  QTest::mouseClick(overlay->cancel_btn, Qt::LeftButton);
  wait_for([&] { return idle(ops) && !QApplication::activeModalWidget(); }, "the cancelled run",
           300000);
  prompter_.on_box = nullptr;
  if (!box_title.isEmpty()) fail("the cancelled run ended with " + box_title.toStdString());
  if (!row().starts_with("Results generation cancelled by user")) {
    fail("the status row after the cancel reads " + row());
  }
  shot("05_generation_cancelled");

  // Save Workflow into a folder that cannot be made, then into one that
  // can: the row shows the success alone.
  const fs::path blocker = work / "not_a_folder";
  { std::ofstream(blocker) << "a file where a folder was expected\n"; }
  prompter_.files.push_back(QString::fromStdString((blocker / "bad.yaml").string()));
  prompter_.files.push_back(QString::fromStdString((work / "good.yaml").string()));
  box_title.clear();
  prompter_.on_box = [&](const QString& title) { box_title = title; };
  QPushButton* save = masks->workflow_steps->save_workflow_btn;
  QTest::mouseClick(save, Qt::LeftButton);
  wait_for(
      [&] { return !box_title.isEmpty() && idle(masks) && !QApplication::activeModalWidget(); },
      "the failed save");
  prompter_.on_box = nullptr;
  if (box_title != "Save Failed") fail("the failed save ended with " + box_title.toStdString());
  QTest::mouseClick(save, Qt::LeftButton);
  wait_for([&] { return idle(masks) && row().starts_with("Workflow saved to good.yaml"); },
           "the good save");
  if (window_.status_panel->phase_label->text() == "ERROR") {
    fail("the badge still says ERROR after the good save");
  }
  shot("05_workflow_saved_after_failure");

  // Save Workflow fails again, then a mask preview: the row shows the
  // preview alone, the badge too.
  prompter_.files.push_back(QString::fromStdString((blocker / "again.yaml").string()));
  box_title.clear();
  prompter_.on_box = [&](const QString& title) { box_title = title; };
  QTest::mouseClick(save, Qt::LeftButton);
  wait_for(
      [&] { return !box_title.isEmpty() && idle(masks) && !QApplication::activeModalWidget(); },
      "the second failed save");
  prompter_.on_box = nullptr;
  if (!row().starts_with("\u274C ERROR: Failed to save workflow: ")) {
    fail("the status row after the second failed save reads " + row());
  }
  QComboBox* chooser = masks->mask_operation_combobox;
  const int automatic = chooser->findData(QString("auto_mask"));
  if (automatic < 0) fail("no automatic segmentation in the mask chooser");
  chooser->setCurrentIndex(automatic);
  wait_for([&] { return idle(masks) && row().starts_with("Showing mask preview: "); },
           "the preview after the failed save");
  if (window_.status_panel->phase_label->text() == "ERROR") {
    fail("the badge still says ERROR after the preview");
  }
  shot("05_preview_after_failure");
}

void Road::dialogs() {
  using namespace vx;
  const auto press = [](QDialog& d, const QString& text) {
    for (QPushButton* b : d.findChildren<QPushButton*>()) {
      if (b->text() == text && b->isVisible()) return b->click();
    }
    fail("no button " + text.toStdString() + " in " + d.windowTitle().toStdString());
  };
  // The configuration dialog without any password, then with one.
  config_delete("config_password");
  prompter_.on_dialog = [&](QDialog& d) {
    shot("08_configuration_no_password");
    press(d, "Cancel");
  };
  file_menu("&Configuration...");
  if (!config_set("config_password", Value(make_password_digest("road-pass")))) {
    fail("cannot store the configuration password");
  }
  prompter_.texts = {"road-pass"};
  prompter_.on_dialog = [&](QDialog& d) {
    shot("09_configuration");
    press(d, "Cancel");
  };
  file_menu("&Configuration...");
  // The password prompt itself, over the main window, answered wrong; then
  // the box that refuses the entry.
  prompter_.on_text_prompt = [&](QInputDialog& prompt) {
    shot("09_configuration_prompt");
    prompt.setTextValue("not-the-pass");
    prompt.accept();
  };
  prompter_.on_box = [&](const QString& title) {
    if (title == "Authentication Failed") shot("09_authentication_failed");
  };
  prompter_.on_dialog = [&](QDialog& d) { press(d, "Cancel"); };
  file_menu("&Configuration...");
  prompter_.on_text_prompt = nullptr;
  prompter_.on_box = nullptr;

  // The catalogue with its second picture on show and the bar a third on.
  prompter_.on_dialog = [&](QDialog& d) {
    QTest::qWait(1700);
    shot("10_product_catalogue");
    press(d, "OK");
  };
  file_menu("&Product Catalogue");
  prompter_.on_dialog = nullptr;
}

void Road::cut_record_tool_tip(const fs::path& work) {
  using namespace vx;
  // A dump of a million lines inside one record, between two short ones.
  const fs::path log = work / "cut_record.log";
  {
    std::ofstream out(log, std::ios::binary);
    out << "2026-01-31 12:00:00,000 - executor.cpp - INFO - Executor: before the dump\n"
        << "2026-01-31 12:00:01,000 - executor.cpp - ERROR - Executor: dump of the frame sums\n";
    std::string lines;
    for (int k = 0; k < 1000000; ++k) lines += "  sum " + std::to_string(k * 37 % 100003) + "\n";
    out << lines << "2026-01-31 12:00:02,000 - executor.cpp - INFO - Executor: done\n";
    if (!out) fail("cannot write " + log.string());
  }
  LogViewerWindow viewer(&window_, log);
  viewer.show();
  wait_for([&] { return viewer.isVisible(); }, "the log viewer of the cut record");
  // A window that becomes active later would hide the tool tip at once.
  viewer.activateWindow();
  (void)QTest::qWaitForWindowActive(&viewer, 5000);
  QTest::qWait(500);
  QTableView* table = viewer.table;
  int row = -1;
  for (int r = 0; r < table->model()->rowCount(); ++r) {
    if (table->model()->index(r, 3).data().toString().startsWith("Executor: dump")) row = r;
  }
  if (row < 0) fail("the log viewer shows no cut record");
  const QModelIndex cell = table->model()->index(row, 3);
  table->scrollTo(cell);
  const QPoint at = table->visualRect(cell).topLeft() + QPoint(40, 8);
  QTest::mouseMove(table->viewport(), at);
  QHelpEvent help(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
  QApplication::sendEvent(table->viewport(), &help);
  wait_for([] { return QToolTip::isVisible(); }, "the tool tip of the cut record", 5000);
  const QString tip = QToolTip::text();
  if (!tip.contains("[not shown: ")) fail("the cut record's tool tip has no note");
  // The same tip, kept up while the picture is taken.
  QToolTip::showText(table->viewport()->mapToGlobal(at), tip, table->viewport(), QRect(), 60000);
  shot("07_log_viewer_cut_record_tool_tip");
  QToolTip::hideText();
  viewer.close();
}

void Road::boxes_and_bounds(const fs::path& work) {
  using namespace vx;
  auto* tabs = qobject_cast<PipelineTabsPanel*>(window_.pipeline_panel);
  auto* viewer = qobject_cast<ResultsBrowserPanel*>(window_.result_panel_panel);
  DataBrowserPanel* data = tabs->data_panel;
  std::vector<std::string> photographed;
  prompter_.on_box = [&](const QString& title) {
    const std::string name = title == "About"                ? "11_about_box"
                             : title == "Incomplete Capture" ? "12_short_frame_file_warning"
                                                             : "15_refused_load";
    photographed.push_back(name);
    shot(name);
  };
  const auto boxes_done = [&](size_t n) {
    wait_for([&] { return photographed.size() == n && !QApplication::activeModalWidget(); },
             "box " + std::to_string(n));
  };
  QTimer::singleShot(0, &window_, [this] { window_.show_about(); });
  boxes_done(1);

  // A capture whose frame file ends after 15 of its 41 frames.
  vx::sample::SampleOptions o;
  o.rows = 300;
  o.cols = 400;
  o.frames = 40;
  const fs::path short_folder = work / "short";
  const vx::sample::SampleCapture sample(o);
  sample.write(short_folder);
  fs::resize_file(short_folder / ("PSD_" + o.name + ".DAT"),
                  static_cast<std::uintmax_t>(15) * o.rows * o.cols * 2);
  tabs->tab_widget->setCurrentIndex(0);
  prompter_.folders.push_back(QString::fromStdString(short_folder.string()));
  QTest::mouseClick(data->browse_button, Qt::LeftButton);
  wait_for([&] { return idle(data) && data->file_list->count() == 1; }, "the short capture");
  const auto click_first_file = [&] {
    QListWidgetItem* file = data->file_list->item(0);
    QTest::mouseClick(data->file_list->viewport(), Qt::LeftButton, {},
                      data->file_list->visualItemRect(file).center());
  };
  click_first_file();
  boxes_done(2);
  if (!controller_.state.current_capture()) fail("the short capture did not load");

  // The viewer at its bounds, zoomed with the wheel over the picture.
  InteractiveImageViewer* view = viewer->image_viewer_widget;
  const auto turn = [&](int notches, int delta) {
    const QPointF at(view->viewport()->width() / 2.0, view->viewport()->height() / 2.0);
    for (int i = 0; i < notches; ++i) {
      QWheelEvent ev(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta),
                     Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(view->viewport(), &ev);
    }
  };
  // In contrast, on a leaf: the single pixels at the upper bound.
  QTest::mouseClick(viewer->stretch_checkbox, Qt::LeftButton);
  QPointF leaf;
  for (int r = 20; r < o.rows - 20 && leaf.isNull(); r += 5) {
    for (int c = 20; c < o.cols - 20 && leaf.isNull(); c += 5) {
      if (sample.is_plant(r, c) && sample.is_plant(r - 12, c) && sample.is_plant(r + 12, c) &&
          sample.is_plant(r, c - 12) && sample.is_plant(r, c + 12)) {
        leaf = QPointF(c + 0.5, r + 0.5);
      }
    }
  }
  view->centerOn(leaf);
  turn(100, 120);
  if (view->transform().m11() != InteractiveImageViewer::kLargestPixelScale)
    fail("the zoom did not stop at its upper bound");
  QTest::mouseMove(view->viewport(), view->viewport()->rect().center());
  shot("13_viewer_zoom_in_bound");
  turn(200, -120);
  QTest::mouseMove(view->viewport(), QPoint(4, 4));
  shot("14_viewer_zoom_out_bound");

  // A capture whose frame file is gone: the load is refused.
  fs::remove(short_folder / ("PSD_" + o.name + ".DAT"));
  click_first_file();
  boxes_done(3);
  if (controller_.state.current_capture()) fail("a capture without its frame file loaded");
  prompter_.on_box = nullptr;
}

void Road::batch(const fs::path& work) {
  using namespace vx;
  const fs::path workflow = work / "induction_workflow.yaml";
  const fs::path captures = work / "batch_plants";
  const fs::path results = work / "batches";
  fs::create_directories(results);
  const int count = 6;
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    names.push_back("E2P" + std::to_string(i) + "N1");
    write_capture(captures, names.back(), static_cast<uint64_t>(i) + 1);
  }
  // The fifth plant lost its frame files.
  for (const char* code : {"PSD_", "PSL_"}) fs::remove(captures / (code + names[4] + ".DAT"));

  QTabBar* bar = window_.main_tab_widget->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
  auto* page = qobject_cast<BatchModeWidget*>(window_.batch_mode_widget);
  if (!page || window_.main_tab_widget->currentWidget() != page) fail("no batch page on show");
  // The captures of `folder`, every one ticked, the results folder `out`
  // and the workflow `file`, each chosen in its dialog.
  const auto set_up_the_run = [&](const fs::path& folder, const fs::path& out,
                                  const fs::path& file) {
    prompter_.folders.push_back(QString::fromStdString(folder.string()));
    QTest::mouseClick(page->batch_browse_button, Qt::LeftButton);
    QTest::mouseClick(page->batch_select_all_checkbox, Qt::LeftButton);
    prompter_.folders.push_back(QString::fromStdString(out.string()));
    QTest::mouseClick(page->batch_browse_results_btn, Qt::LeftButton);
    prompter_.files.push_back(QString::fromStdString(file.string()));
    QTest::mouseClick(page->batch_load_workflow_btn, Qt::LeftButton);
  };
  set_up_the_run(captures, results, workflow);
  if (page->batch_file_list->count() != count) fail("the batch page lists not every capture");
  if (!page->batch_generate_btn->isEnabled()) fail("the batch cannot start");
  // The mouse over a ticked row, the keyboard on another.
  point_at_rows(page->batch_file_list, 1, 3);
  shot("16_batch_page");

  QString box_title;
  prompter_.on_box = [&](const QString& title) {
    box_title = title;
    shot("18_batch_summary");
  };
  // The run holds at the first step of its second file until that is
  // photographed, however fast its captures go.
  std::atomic<bool> photographed{false};
  const BatchModeWidget::BatchRunner controllers_run = page->batch_runner;
  // The controller's batch run with `each_step(file, cancel)` called after
  // each step's overlay message, `file` the number of the file at work.
  const auto run_with_each_step = [&controllers_run](
                                      std::function<void(int64_t, const CancelToken*)> each_step) {
    return [&controllers_run, each_step](const std::vector<fs::path>& files, const fs::path& out,
                                         Controller::BatchProgressCallback progress,
                                         ProgressCallback overlay, const CancelToken* cancel) {
      auto file = std::make_shared<std::atomic<int64_t>>(0);
      const auto counted = [file, progress](int64_t current, int64_t total,
                                            const std::string& name) {
        *file = current;
        progress(current, total, name);
      };
      const auto stepped = [file, overlay, cancel, each_step](const std::string& message) {
        overlay(message);
        each_step(*file, cancel);
      };
      return controllers_run(files, out, counted, stepped, cancel);
    };
  };
  page->batch_runner = run_with_each_step([&](int64_t file, const CancelToken*) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (file == 2 && !photographed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  QTest::mouseClick(page->batch_generate_btn, Qt::LeftButton);
  wait_for(
      [&] {
        auto* overlay = window_.findChild<CancellableProgressOverlay*>();
        return overlay && overlay->isVisible() && overlay->file_info &&
               overlay->file_info->contains("Processing file 2/");
      },
      "the second file of the batch");
  shot("17_batch_running");
  photographed = true;
  wait_for([&] { return !box_title.isEmpty() && idle(page) && !QApplication::activeModalWidget(); },
           "the batch summary", 300000);
  prompter_.on_box = nullptr;
  if (box_title != "Batch Completed with Errors") {
    fail("the batch ended with " + box_title.toStdString());
  }
  shot("19_batch_done");
  page->batch_runner = controllers_run;

  // Folders of 191 characters, as deep trial folders go.
  const auto long_folder = [](fs::path p, const std::string& leaf) {
    while (p.string().size() + leaf.size() + 1 < 191) p /= "greenhouse_trial_2024_series";
    const std::string head = p.string().substr(0, 191 - leaf.size() - 1);
    return fs::path(head + (head.back() == '/' ? "x/" : "/") + leaf);
  };
  const fs::path long_captures = long_folder(work / "trials", "E3_captures");
  const fs::path long_results = long_folder(work / "trials", "E3_results");
  if (long_captures.string().size() != 191) fail("the long folder is not 191 characters");
  for (int i = 1; i <= 3; ++i) {
    write_capture(long_captures, "E3P" + std::to_string(i) + "N1", static_cast<uint64_t>(i) + 10);
  }
  fs::create_directories(long_results);
  set_up_the_run(long_captures, long_results, workflow);
  if (page->batch_folder_label->text().toStdString() != long_captures.string()) {
    fail("the batch page does not hold the long folder");
  }
  for (QPushButton* b : page->findChildren<QPushButton*>()) {
    if (b->isVisible() && b->width() < b->sizeHint().width()) {
      fail("the button " + b->text().toStdString() + " is cut by the long folder");
    }
  }
  point_at_rows(page->batch_file_list, 0, 2);
  shot("20_batch_long_paths");

  // Starts the batch set up and waits for its summary box, photographed
  // as `box_shot`, and its end.
  const auto run_to_the_box = [&](const char* box_shot, const std::string& what,
                                  const QString& expected) {
    box_title.clear();
    prompter_.on_box = [&, box_shot](const QString& title) {
      box_title = title;
      shot(box_shot);
    };
    QTest::mouseClick(page->batch_generate_btn, Qt::LeftButton);
    wait_for(
        [&] { return !box_title.isEmpty() && idle(page) && !QApplication::activeModalWidget(); },
        "the summary of " + what, 300000);
    prompter_.on_box = nullptr;
    if (box_title != expected) fail(what + " ended with " + box_title.toStdString());
  };

  // A mask step that cannot read its channel: the operations run on its
  // empty mask and every capture's results are written.
  const fs::path unreadable = work / "unreadable_channel.yaml";
  {
    Workflow wf = new_workflow("Unreadable channel");
    wf.mask_operations.push_back(
        mask_op("auto_mask", {{"input_channel", Value("PSD/NoSuchImage")}}));
    wf.result_operations.push_back(result_op("photosynthesis.vj"));
    save_yaml(unreadable, wf.to_dict());
  }
  const fs::path two = work / "two_plants";
  for (int i = 1; i <= 2; ++i) {
    write_capture(two, "E4P" + std::to_string(i) + "N1", static_cast<uint64_t>(i) + 20);
  }
  set_up_the_run(two, results, unreadable);
  if (!page->batch_generate_btn->isEnabled())
    fail("the batch of the unreadable channel cannot start");
  run_to_the_box("21_batch_failed_mask_step", "the batch of the failed mask step",
                 "Batch Completed with Errors");
  shot("22_batch_failed_mask_step_done");

  // Captures that all lost their frame files: the box lists each cause.
  const fs::path lost = work / "lost_frames";
  for (int i = 1; i <= 2; ++i) {
    const std::string name = "E5P" + std::to_string(i) + "N1";
    write_capture(lost, name, static_cast<uint64_t>(i) + 30);
    for (const char* code : {"PSD_", "PSL_"}) fs::remove(lost / (code + name + ".DAT"));
  }
  set_up_the_run(lost, results, workflow);
  run_to_the_box("23_batch_all_failed_to_load", "the batch of captures that could not be read",
                 "Batch Failed");

  // Cancelled while the second of three captures is analysed.
  const fs::path three = work / "three_plants";
  for (int i = 1; i <= 3; ++i) {
    write_capture(three, "E6P" + std::to_string(i) + "N1", static_cast<uint64_t>(i) + 40);
  }
  set_up_the_run(three, results, workflow);
  page->batch_runner = run_with_each_step([](int64_t file, const CancelToken* cancel) {
    if (file == 2 && cancel) cancel->set();
  });
  run_to_the_box("24_batch_cancelled", "the cancelled batch", "Batch Cancelled");
  page->batch_runner = controllers_run;
  shot("25_batch_cancelled_done");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: road_driver OUT_DIR\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  vx::GuardedApplication app(argc, argv);
  vx::install_program_measurements();
  vx::apply_dark_theme(app);
  DriverPrompter prompter;
  vx::ScopedPrompter scoped(prompter);
  vx::Controller controller;
  vx::MainWindowOptions options;
  options.plugins.start_background_update_check = nullptr;  // nothing leaves the machine
  vx::MainWindow window(controller, options);
  window.showMaximized();
  int status = 0;
  QTimer::singleShot(500, [&] {
    try {
      Road(controller, window, prompter, out).run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "road_driver: %s\n", e.what());
      status = 1;
    }
    window.hide();
    app.quit();
  });
  app.exec();
  return status;
}

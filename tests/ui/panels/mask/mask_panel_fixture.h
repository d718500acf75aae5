#pragma once
// The mask panel under test: a controller without capture reader, fake mask
// operations in place of the program's, a small in-memory capture, a viewer
// panel standing in for the analysis viewer, a prompter that answers every
// box and file or colour chooser, and background work run at once.
//
// Fake operations (key: display name; what they do):
//   "form_op"    "Form Op": one parameter of every kind (see the .cpp)
//   "pick_op"    "Pick Op": rectangles kept in "rects"; two pick buttons
//   "grab_op"    "Grab Op": a non-accumulating "rects" pick, needs a pick
//                before its first preview
//   "thresh_op"  "Threshold Segmentation": "level" (int), mask F0 > level
//   "crop_op"    "Box Crop": the box "x", "y", "w", "h"
//   "roi_op"     "Box ROI": a region operation (the whole frame)
//   "roi_two"    "Second ROI": another region operation
//   "fail_op"    "Fail Op": apply raises RuntimeError "step broke"
//   "clr_op"     "Colour Only": needs a "CLR" measurement
//   "bounds_op"  "Bounds Op": bounds that change between declarations
//   "auto_mask"  the program's automatic (Otsu) segmentation
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "controller/controller.h"
#include "operations/framework/op_core.h"
#include "support/log_capture.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/shell/prompter.h"
#include "ui/viewer/image_canvas.h"

namespace vx::test {

// Operation modules for the registry while a test runs.
std::vector<OperationModule> chooser_example_modules();
std::vector<OperationModule> panel_test_modules();

// What the fake "bounds_op" declares for its "span" RANGE parameter.
void set_bounds_op_range(int64_t min, int64_t max);

// A capture "plant": one measurement per type code, each holding "Chlfl"
// (CHL), "NIR" (SPC), "RGB" (CLR, 3 channels) or "F0" and "Fm" (any other
// code), uint16 frames of `rows` x `cols`, F0 = r * cols + c.
std::shared_ptr<CaptureSet> plant_capture(const std::vector<std::string>& types = {"PSD"},
                                          int rows = 6, int cols = 8);

// Answers every box, file chooser and colour chooser; records the calls.
class PanelPrompter : public Prompter {
 public:
  struct Call {
    std::string kind;  // "warning", "critical", "information", "open", "save", "color"
    std::string title;
    std::string text;  // box text; for choosers the folder or suggested name
    QFileDialog::Options options{};
  };
  QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton d) override {
    calls.push_back({"question", title.toStdString(), text.toStdString()});
    if (answers.empty()) return d;
    const QMessageBox::StandardButton a = answers.front();
    answers.pop_front();
    return a;
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    calls.push_back({"warning", title.toStdString(), text.toStdString()});
  }
  void critical(QWidget*, const QString& title, const QString& text) override {
    calls.push_back({"critical", title.toStdString(), text.toStdString()});
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    calls.push_back({"information", title.toStdString(), text.toStdString()});
  }
  QString open_file_name(QWidget*, const QString& caption, const QString& dir, const QString&,
                         QFileDialog::Options options) override {
    calls.push_back({"open", caption.toStdString(), dir.toStdString(), options});
    return next_file();
  }
  QString save_file_name(QWidget*, const QString& caption, const QString& dir, const QString&,
                         QFileDialog::Options options) override {
    calls.push_back({"save", caption.toStdString(), dir.toStdString(), options});
    return next_file();
  }
  QColor color(QWidget*, const QColor&, const QString& title) override {
    calls.push_back({"color", title.toStdString(), ""});
    return colour_answer;
  }

  QString next_file() {
    if (files.empty()) return {};
    QString f = files.front();
    files.pop_front();
    return f;
  }
  // "kind: title: text" of each box.
  std::vector<std::string> boxes() const;
  void clear() { calls.clear(); }

  std::vector<Call> calls;
  std::deque<QString> files;                        // answers of the file choosers ("" cancels)
  std::deque<QMessageBox::StandardButton> answers;  // of questions; else the default
  QColor colour_answer;
};

// The analysis viewer panel as the mask panel meets it: registered under
// "ResultsBrowserPanel", counting refreshes, optionally exposing a viewer.
class ViewerPanelStandIn : public IPanel {
 public:
  std::string panel_class_name() const override { return "ResultsBrowserPanel"; }
  std::string panel_module_path() const override {
    return "verdexa.ui.analysis_mode.panels.results_browser";
  }
  void refresh() override { ++refreshes; }
  void set_panel_enabled(bool enabled) override { enabled_calls.push_back(enabled); }
  std::optional<IImageViewer*> image_viewer() const override {
    if (!viewer) return std::nullopt;
    return static_cast<IImageViewer*>(viewer);
  }
  int refreshes = 0;
  std::vector<bool> enabled_calls;
  InteractiveImageViewer* viewer = nullptr;
};

class MaskPanelTest : public ::testing::Test {
 protected:
  MaskPanelTest();
  ~MaskPanelTest() override;

  // Registers `modules` (before the panel is made) and builds the panel,
  // with a plain page for the result operations unless given their panel.
  MasksBrowserPanel& make(std::vector<OperationModule> modules = panel_test_modules(),
                          MasksBrowserPanel::OperationsPanelFactory operations_panel = {});
  void load_capture(std::shared_ptr<CaptureSet> capture = plant_capture());
  // Loads a capture, refreshes and chooses the operation by its key.
  void choose(const std::string& key);
  // The row of the chooser whose item data is `key`, -1 when none.
  int row_of(const std::string& key) const;
  template <class W>
  W* widget(const std::string& name) const {
    auto it = panel->parameter_form->param_widgets.find(name);
    if (it == panel->parameter_form->param_widgets.end()) return nullptr;
    return qobject_cast<W*>(it->second.widget.data());
  }
  ParamMap form() { return panel->get_current_parameters().first; }

  Controller controller;
  PanelPrompter prompter;
  ScopedPrompter scoped_prompter{prompter};
  ViewerPanelStandIn viewer_panel;
  LogCapture log;
  MasksBrowserPanel* panel = nullptr;
  // Background runs: each one run at once unless `defer_runs`; the deferred
  // ones wait in `deferred` for run_deferred().
  int runs = 0;
  bool defer_runs = false;
  std::vector<std::function<void()>> deferred;
  void run_deferred();
};

}  // namespace vx::test

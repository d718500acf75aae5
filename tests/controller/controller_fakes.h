#pragma once
// Stand-ins for the interface as the controller sees it: panels with a class
// name and module path that record their calls, and an image viewer.
#include <QCoreApplication>
#include <QThread>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/controller.h"

namespace vx::test {

// Calls the viewer received, in order ("tool:rects", "pick_cursor", ...).
class FakeViewer : public IImageViewer {
 public:
  void set_active_tool(const std::string& name) override { calls.push_back("tool:" + name); }
  void set_pick_cursor() override { calls.push_back("pick_cursor"); }
  void restore_cursor() override { calls.push_back("restore_cursor"); }
  void clear_all_rois() override { calls.push_back("clear_all_rois"); }
  void set_viewer_focus() override { calls.push_back("focus"); }
  std::vector<std::string> calls;
};

class FakePanel : public IPanel {
 public:
  FakePanel(std::string class_name, std::string module_path)
      : class_name_(std::move(class_name)), module_path_(std::move(module_path)) {}

  std::string panel_class_name() const override { return class_name_; }
  std::string panel_module_path() const override { return module_path_; }
  void refresh() override {
    ++refreshes;
    refresh_threads.push_back(QThread::currentThread());
    if (on_refresh) on_refresh();
  }
  bool has_refresh() const override { return refreshable; }
  void set_panel_enabled(bool enabled) override { enabled_calls.push_back(enabled); }
  std::optional<IImageViewer*> image_viewer() const override { return viewer; }

  int refreshes = 0;
  std::vector<QThread*> refresh_threads;
  std::function<void()> on_refresh;
  bool refreshable = true;
  std::vector<bool> enabled_calls;
  std::optional<IImageViewer*> viewer;

 private:
  std::string class_name_;
  std::string module_path_;
};

// Module paths of the program's panels.
inline const char* kAnalysisPath = "verdexa.ui.analysis_mode.panels.masks_browser";
inline const char* kBatchPath = "verdexa.ui.batchprocessing_mode.batch_panel";
inline const char* kStatusPath = "verdexa.ui.status_line";

// Delivers posted events until `done` holds (or a generous number of rounds).
template <class F>
void process_events_until(F done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

}  // namespace vx::test

// Drives the real main window offscreen through one analysis of a capture,
// the way a user clicks through it, and prints how long each click takes
// to reach the screen, the process's peak memory, and beside them the
// engine's own figures for the same work:
//
//   run_window [--runs N] [--cycles K] [--out DIR] [--slow MS] [--workflow FILE]
//              CAPTURE_FOLDER
//
// CAPTURE_FOLDER holds one capture (a header "HDR_*.INF" and its frame
// files, as bench/make_sample_capture writes them), or one photograph (a
// JPEG, PNG, TIFF or BMP file; the engine's figures are then left out and
// each stage's line shows the window's peak memory). One cycle is:
//   load      click on the capture in the data browser -> its thumbnails
//             all drawn and the priority image in the viewer
//   choose    "Automatic Segmentation (Otsu)" chosen -> its preview shown
//   preview   click on "Preview Mask" -> the new preview shown
//   add       click on "Add to Workflow" -> the mask tab with its
//             thumbnails and its priority image in the viewer
//   generate  click on "Save All Results" (the operations the window ticks
//             itself) -> the summary box on screen
// With --workflow FILE the choose, preview and add stages give way to one:
//   workflow  "Load Workflow" with FILE -> its mask tabs with their
//             thumbnails drawn
// and the generation runs the workflow's own result operations.
// Before each cycle the folder is chosen again, so each load starts from a
// fresh state. A run is K cycles (default 3) in a fresh process; with
// --runs N the table shows medians over all cycles of the N runs, and the
// peak memory (getrusage's maximum resident set size at the end of a run)
// as the median and the largest of the runs.
//
// The engine's figures come from a second process per run doing the same
// work without the window: the capture loader, the mask step alone (the
// preview), the step and its masked capture (the add), and
// Executor::run_and_save of the workflow the window ran (the generate), K
// times, as bench/run_analysis runs it.
//
// The window runs on the offscreen platform (unless QT_QPA_PLATFORM names
// another) at 1600 x 1000. Settings and logs go below DIR (default
// /tmp/run_window), unless XDG_CONFIG_HOME and VERDEXA_LOG_DIR are set;
// the console gets warnings and errors only, the log file everything.
// A time is taken when the condition is seen from the top of the event
// loop (checked every millisecond) after the events it posted (the
// repaints) have been delivered. With --slow MS every event that holds the
// interface thread MS or longer is printed with its stage, and at the end
// of each stage the paint time of each widget class (MS or more in all).
//
// A message box shown before the generation (a refused load, a failed
// step) ends the run, its text printed.
// The exit code is 0 when every stage was reached, 1 otherwise, 2 for
// unusable arguments.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGraphicsPixmapItem>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "child_process.h"
#include "controller/controller.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/serialisation.h"
#include "measurements/measurement_registrations.h"
#include "operations/mask/op_scan.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/result_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/panels/browse/thumbnail_grid.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/shell/app_window.h"
#include "ui/shell/dark_theme.h"
#include "ui/shell/prompter.h"
#include "ui/shell/qtface_app.h"
#include "ui/viewer/image_canvas.h"
#include "workflow/executor.h"
#include "workflow/workflow.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kMaskOperation = "auto_mask";
const std::vector<std::string> kStages = {"load", "choose",   "preview",
                                          "add",  "workflow", "generate"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long resident_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

fs::path capture_header(const fs::path& folder) {
  std::vector<fs::path> headers;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("HDR_", 0) == 0 && e.path().extension() == ".INF") {
      headers.push_back(e.path());
    }
  }
  if (headers.size() != 1) {
    fail(folder.string() + " holds " + std::to_string(headers.size()) +
         " capture headers (HDR_*.INF); give a folder with one");
  }
  return headers.front();
}

// The folder's one photograph, when it holds no capture header and one.
std::optional<fs::path> photograph(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e.path().filename().string().rfind("HDR_", 0) == 0) return std::nullopt;
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" ||
                                ext == ".tiff" || ext == ".bmp")) {
      found.push_back(e.path());
    }
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

// The bytes of the capture's frame files (of the photograph).
uintmax_t frame_bytes(const fs::path& folder) {
  if (const std::optional<fs::path> photo = photograph(folder)) return fs::file_size(*photo);
  uintmax_t total = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().extension() == ".DAT") total += e.file_size();
  }
  return total;
}

// One run's figures: seconds per stage (one entry per cycle) and memory.
struct Figures {
  std::map<std::string, std::vector<double>> stages;
  long peak_kb = 0;
  long resident_kb = 0;
  int operations = 0;  // result operations the window ran
  // Resident memory once each generation's summary box is up.
  std::vector<long> generated_kb;
};

std::string serialise(const Figures& f) {
  std::ostringstream o;
  o.precision(17);
  o << "peak\t" << f.peak_kb << "\nresident\t" << f.resident_kb << "\noperations\t" << f.operations
    << '\n';
  for (const auto& [name, values] : f.stages) {
    for (double v : values) o << "stage\t" << name << '\t' << v << '\n';
  }
  for (long kb : f.generated_kb) o << "generated\t" << kb << '\n';
  return o.str();
}

Figures parse(const std::string& text) {
  Figures f;
  std::istringstream in(text);
  std::string kind;
  while (in >> kind) {
    if (kind == "peak") in >> f.peak_kb;
    if (kind == "resident") in >> f.resident_kb;
    if (kind == "operations") in >> f.operations;
    if (kind == "generated") {
      long kb = 0;
      in >> kb;
      f.generated_kb.push_back(kb);
    }
    if (kind == "stage") {
      std::string name;
      double v = 0;
      in >> name >> v;
      f.stages[name].push_back(v);
    }
  }
  return f;
}

// ------------------------------------------------------------- The window

// Folder dialogs answered from a list; the summary box noted once it is up
// and closed. A box before the generation (a refused load, a failed step)
// is noted as what ends the run.
class BenchPrompter : public vx::Prompter {
 public:
  std::vector<QString> folders;
  QString workflow_file;  // the answer to every file-open dialog
  std::optional<Clock::time_point> box_shown;
  std::string box_title;
  std::string stage;       // the stage on the way ("-": a step between stages)
  std::string unexpected;  // the first box shown outside the generation

  QString get_existing_directory(QWidget*, const QString&, const QString&, bool) override {
    if (folders.empty()) return {};
    QString f = folders.front();
    folders.erase(folders.begin());
    return f;
  }
  QString open_file_name(QWidget*, const QString&, const QString&, const QString&,
                         QFileDialog::Options) override {
    return workflow_file;
  }
  void information(QWidget* parent, const QString& title, const QString& text) override {
    arm(title, text);
    vx::Prompter::information(parent, title, text);
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    arm(title, text);
    vx::Prompter::warning(parent, title, text);
  }
  void critical(QWidget* parent, const QString& title, const QString& text) override {
    arm(title, text);
    vx::Prompter::critical(parent, title, text);
  }
  // The question before the window closes: yes.
  QMessageBox::StandardButton question(QWidget*, const QString&, const QString&,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton) override {
    return QMessageBox::Yes;
  }
  int exec(QDialog& dialog) override {
    QTimer::singleShot(0, &dialog, &QDialog::accept);  // the welcome picture
    return dialog.exec();
  }

 private:
  // The box's own event loop runs the timer once the box is shown.
  void arm(const QString& title, const QString& text) {
    box_title = title.toStdString();
    std::fprintf(stderr, "run_window: box \"%s\"\n", box_title.c_str());
    if (stage != "generate" && unexpected.empty()) {
      unexpected = "the window showed the box \"" + box_title + "\" " +
                   (stage == "-" ? std::string("between stages") : "in stage " + stage) + ": " +
                   text.toStdString();
    }
    QTimer::singleShot(0, [this] {
      box_shown = Clock::now();
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        box->button(QMessageBox::Ok)->click();
      }
    });
  }
};

// The program's application object; with `slow_ms` set, every event the
// interface thread spends longer than that on (outside the deliveries it
// makes within) is printed with the stage it falls in.
class BenchApplication : public vx::GuardedApplication {
 public:
  using vx::GuardedApplication::GuardedApplication;
  std::optional<double> slow_ms;

  // A new stage: the paint times of the one before are printed.
  void begin_stage(const std::string& name) {
    if (slow_ms) {
      for (const auto& [cls, t] : paint_) {
        if (t.first >= *slow_ms) {
          std::fprintf(stderr, "run_window: paint %-8s %7.1f ms  %4d x  %s\n", stage_.c_str(),
                       t.first, t.second, cls.c_str());
        }
      }
    }
    paint_.clear();
    stage_ = name;
  }

  bool notify(QObject* receiver, QEvent* event) override {
    if (!slow_ms) return vx::GuardedApplication::notify(receiver, event);
    const bool paint = event->type() == QEvent::Paint;
    if (depth_ > 0 && !paint) return vx::GuardedApplication::notify(receiver, event);
    // Named before the delivery: it may delete the receiver.
    const int type = event->type();
    const std::string cls = receiver ? receiver->metaObject()->className() : "-";
    const std::string name = receiver ? receiver->objectName().toStdString() : std::string();
    const Clock::time_point t0 = Clock::now();
    ++depth_;
    const bool done = vx::GuardedApplication::notify(receiver, event);
    --depth_;
    const double ms = seconds_since(t0) * 1e3;
    if (paint) {
      paint_[cls].first += ms;
      ++paint_[cls].second;
    }
    if (depth_ == 0 && ms >= *slow_ms) {
      std::fprintf(stderr, "run_window: event %-8s %7.1f ms  type %d  %s %s\n", stage_.c_str(), ms,
                   type, cls.c_str(), name.c_str());
    }
    return done;
  }

 private:
  int depth_ = 0;
  std::string stage_ = "start";
  std::map<std::string, std::pair<double, int>> paint_;  // class -> ms, count
};

// A step: an action, then a condition waited for from the top of the event
// loop; a timed step records the seconds from the action to the condition.
struct Step {
  std::string stage;  // empty: not timed
  std::function<void()> action;
  std::function<bool()> done;
  std::function<std::optional<Clock::time_point>()> done_at;  // default: when seen
};

class Script : public QObject {
 public:
  Script(std::vector<Step> steps, Figures& figures) : steps_(std::move(steps)), figures_(figures) {
    poll_.setInterval(1);
    connect(&poll_, &QTimer::timeout, this, [this] { check(); });
  }
  void start() {
    QTimer::singleShot(0, this, [this] { next(); });
  }
  std::function<void()> on_end;                     // before the event loop is left
  std::function<void(const std::string&)> on_step;  // a step begins (its stage)
  std::function<void()> watch;  // throws to end the run, asked before each check
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void next() {
    if (index_ >= steps_.size()) {
      end();
      return;
    }
    try {
      if (on_step) on_step(steps_[index_].stage.empty() ? "-" : steps_[index_].stage);
      started_ = Clock::now();
      steps_[index_].action();
      poll_.start();
    } catch (const std::exception& e) {
      stop(e.what());
    }
  }
  void check() {
    try {
      const Step& step = steps_[index_];
      if (watch) watch();
      if (!step.done()) {
        if (seconds_since(started_) > 300) fail("timed out in stage " + step.stage);
        return;
      }
      poll_.stop();
      // The repaints the change asked for.
      QCoreApplication::sendPostedEvents();
      Clock::time_point at = Clock::now();
      if (step.done_at) {
        if (const std::optional<Clock::time_point> t = step.done_at()) at = *t;
      }
      if (!step.stage.empty()) {
        const double s = std::chrono::duration<double>(at - started_).count();
        figures_.stages[step.stage].push_back(s);
        if (step.stage == "generate") figures_.generated_kb.push_back(resident_kb());
        std::fprintf(stderr, "run_window: %-8s %8.1f ms  (resident %.0f MB, peak %.0f MB)\n",
                     step.stage.c_str(), s * 1e3, static_cast<double>(resident_kb()) * 1024.0 / 1e6,
                     static_cast<double>(peak_rss_kb()) * 1024.0 / 1e6);
      }
      ++index_;
      QTimer::singleShot(0, this, [this] { next(); });
    } catch (const std::exception& e) {
      stop(e.what());
    }
  }
  void stop(const std::string& why) {
    poll_.stop();
    error_ = why;
    end();
  }
  void end() {
    if (on_end) on_end();
    QApplication::quit();
  }

  std::vector<Step> steps_;
  Figures& figures_;
  size_t index_ = 0;
  Clock::time_point started_;
  QTimer poll_;
  std::string error_;
};

struct Window {
  vx::Controller& controller;
  vx::MainWindow& main;
  BenchPrompter& prompter;
  vx::DataBrowserPanel* data = nullptr;
  vx::MeasurementsImagesPanel* images = nullptr;
  vx::ResultsBrowserPanel* viewer = nullptr;
  vx::PipelineTabsPanel* tabs = nullptr;
  vx::MasksBrowserPanel* masks = nullptr;
  vx::OperationsBrowserPanel* ops = nullptr;

  Window(vx::Controller& c, vx::MainWindow& w, BenchPrompter& p)
      : controller(c), main(w), prompter(p) {
    tabs = qobject_cast<vx::PipelineTabsPanel*>(main.pipeline_panel);
    images = qobject_cast<vx::MeasurementsImagesPanel*>(main.measurements_images_panel);
    viewer = qobject_cast<vx::ResultsBrowserPanel*>(main.result_panel_panel);
    if (!tabs || !images || !viewer) fail("the main window lacks the analysis panels");
    data = tabs->data_panel;
    masks = qobject_cast<vx::MasksBrowserPanel*>(tabs->masks_panel);
    ops = masks ? qobject_cast<vx::OperationsBrowserPanel*>(masks->operations_panel) : nullptr;
    if (!data || !masks || !ops) fail("the pipeline tabs lack the data, mask or operations panel");
  }

  vx::InteractiveImageViewer& view() const { return *viewer->image_viewer_widget; }
  static bool idle(const vx::BaseQtfacePanel* p) { return !p->background_run_active(); }

  // Every thumbnail of the main tab drawn (of every main tab: none given).
  bool thumbnails_drawn(const std::string& main_tab = {}) const {
    if (images->main_tabs.empty()) return false;
    for (const auto& [name, tab] : images->main_tabs) {
      if (!main_tab.empty() && name != main_tab) continue;
      for (const auto& [code, page] : tab->measurement_tabs) {
        if (page->pending_thumbnails() > 0) return false;
      }
    }
    return main_tab.empty() || images->main_tabs.count(main_tab) > 0;
  }
  QGraphicsItem* preview_item() const {
    const auto& layers = view().image_layers();
    const auto it = layers.find("mask_preview");
    return it == layers.end() ? nullptr : it->second;
  }
  // Items on show before a click are marked, so that the ones a change
  // puts in their place are told apart (an address may be reused).
  static void mark_old(QGraphicsItem* item) { item->setData(0, true); }
  static bool is_old(const QGraphicsItem* item) { return item->data(0).isValid(); }
  size_t mask_steps() const {
    const auto wf = controller.state.current_workflow();
    return wf ? wf->mask_operations.size() : 0;
  }
};

// The workflow's mask tabs, each with its thumbnails drawn.
bool workflow_tabs_drawn(const Window& w) {
  const auto wf = w.controller.state.current_workflow();
  if (!wf) return false;
  for (size_t i = 0; i < wf->mask_operations.size(); ++i) {
    const std::string tab = "Mask " + std::to_string(i + 1) + ": " + wf->mask_operations[i].op;
    if (!w.thumbnails_drawn(tab)) return false;
  }
  return true;
}

std::vector<Step> cycle(Window& w, const fs::path& capture_folder, const fs::path& results,
                        bool first, const fs::path& workflow_file,
                        const std::optional<fs::path>& load_workflow) {
  std::vector<Step> steps;
  // The folder, chosen again: the load starts from a fresh state.
  const bool photo = photograph(capture_folder).has_value();
  steps.push_back({"",
                   [&w, capture_folder, photo] {
                     w.tabs->tab_widget->setCurrentIndex(0);
                     w.prompter.folders.push_back(QString::fromStdString(capture_folder.string()));
                     QTest::mouseClick(photo ? w.data->browse_image_button : w.data->browse_button,
                                       Qt::LeftButton);
                   },
                   [&w] {
                     return Window::idle(w.data) && w.data->file_list->count() == 1 &&
                            !w.view().image_item();
                   },
                   {}});
  steps.push_back({"load",
                   [&w] {
                     QListWidgetItem* file = w.data->file_list->item(0);
                     QTest::mouseClick(w.data->file_list->viewport(), Qt::LeftButton, {},
                                       w.data->file_list->visualItemRect(file).center());
                   },
                   [&w] {
                     return Window::idle(w.data) && w.controller.state.current_capture() &&
                            w.thumbnails_drawn() && w.view().image_item();
                   },
                   {}});
  if (load_workflow) {
    steps.push_back({"workflow",
                     [&w, file = *load_workflow] {
                       w.tabs->tab_widget->setCurrentIndex(1);
                       w.prompter.workflow_file = QString::fromStdString(file.string());
                       QTest::mouseClick(w.masks->workflow_steps->load_workflow_btn,
                                         Qt::LeftButton);
                     },
                     [&w] {
                       return Window::idle(w.masks) && w.mask_steps() > 0 &&
                              workflow_tabs_drawn(w) && w.view().image_item();
                     },
                     {}});
  } else {
    steps.push_back({"choose",
                     [&w] {
                       w.tabs->tab_widget->setCurrentIndex(1);
                       QComboBox* chooser = w.masks->mask_operation_combobox;
                       const int row = chooser->findData(QString(kMaskOperation));
                       if (row < 0) fail("no automatic segmentation in the mask chooser");
                       chooser->setCurrentIndex(row);
                     },
                     [&w] { return Window::idle(w.masks) && w.preview_item(); },
                     {}});
    steps.push_back({"preview",
                     [&w] {
                       if (QGraphicsItem* old = w.preview_item()) Window::mark_old(old);
                       QTest::mouseClick(w.masks->preview_button, Qt::LeftButton);
                     },
                     [&w] {
                       QGraphicsItem* now = w.preview_item();
                       return Window::idle(w.masks) && now && !Window::is_old(now);
                     },
                     {}});
    steps.push_back({"add",
                     [&w] {
                       if (QGraphicsItem* old = w.view().image_item()) Window::mark_old(old);
                       QTest::mouseClick(w.masks->add_mask_to_workflow_button, Qt::LeftButton);
                     },
                     [&w] {
                       const std::string tab = "Mask 1: " + std::string(kMaskOperation);
                       QGraphicsItem* now = w.view().image_item();
                       return Window::idle(w.masks) && w.mask_steps() == 1 &&
                              w.thumbnails_drawn(tab) && now && !Window::is_old(now);
                     },
                     {}});
  }
  if (first) {
    steps.push_back({"",
                     [&w, results] {
                       w.prompter.folders.push_back(QString::fromStdString(results.string()));
                       QTest::mouseClick(w.ops->browse_folder_btn, Qt::LeftButton);
                     },
                     [&w] { return w.ops->generate_results_btn->isEnabled(); },
                     {}});
  }
  steps.push_back({"generate",
                   [&w] {
                     w.prompter.box_shown.reset();
                     QTest::mouseClick(w.ops->generate_results_btn, Qt::LeftButton);
                   },
                   [&w] {
                     return w.prompter.box_shown && Window::idle(w.ops) &&
                            !QApplication::activeModalWidget();
                   },
                   [&w] { return w.prompter.box_shown; }});
  steps.push_back({"",
                   [&w, workflow_file] {
                     if (w.prompter.box_title != "Generation Complete") {
                       fail("the generation ended with \"" + w.prompter.box_title + "\"");
                     }
                     if (const auto wf = w.controller.state.current_workflow()) {
                       vx::save_yaml(workflow_file, wf->to_dict());
                     }
                   },
                   [] { return true; },
                   {}});
  return steps;
}

Figures window_run(const fs::path& capture_folder, const fs::path& out, int cycles,
                   std::optional<double> slow_ms, const std::optional<fs::path>& load_workflow) {
  int argc = 1;
  char name[] = "run_window";
  char* argv[] = {name, nullptr};
  BenchApplication app(argc, argv);
  app.slow_ms = slow_ms;
  vx::logger.console_warnings_only(true);
  vx::fit_window_threads_to_process_limits();
  vx::install_program_measurements();
  vx::apply_dark_theme(app);
  BenchPrompter prompter;
  vx::ScopedPrompter scoped(prompter);
  vx::Controller controller;
  vx::MainWindowOptions options;
  options.plugins.start_background_update_check = nullptr;  // nothing leaves the machine
  vx::MainWindow main(controller, options);
  main.resize(1600, 1000);
  main.show();

  Figures figures;
  Window w(controller, main, prompter);
  const fs::path results = out / "results";
  fs::create_directories(results);
  std::vector<Step> steps;
  // The welcome picture comes and goes first.
  steps.push_back({"",
                   [] {},
                   [start = Clock::now()] {
                     if (seconds_since(start) <= 0.5) return false;
                     std::fprintf(stderr, "run_window: started  (resident %.0f MB, peak %.0f MB)\n",
                                  static_cast<double>(resident_kb()) * 1024.0 / 1e6,
                                  static_cast<double>(peak_rss_kb()) * 1024.0 / 1e6);
                     return true;
                   },
                   {}});
  for (int c = 0; c < cycles; ++c) {
    std::vector<Step> more =
        cycle(w, capture_folder, results, c == 0, out / "workflow.yaml", load_workflow);
    steps.insert(steps.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  Script script(std::move(steps), figures);
  script.on_end = [&main] { main.hide(); };  // no question before the window goes
  script.on_step = [&app, &prompter](const std::string& stage) {
    app.begin_stage(stage);
    prompter.stage = stage;
  };
  script.watch = [&prompter] {
    if (!prompter.unexpected.empty()) fail(prompter.unexpected);
  };
  script.start();
  app.exec();
  app.begin_stage("end");
  if (script.failed()) fail(script.error());
  if (const auto wf = controller.state.current_workflow()) {
    figures.operations = static_cast<int>(wf->result_operations.size());
  }
  figures.peak_kb = peak_rss_kb();
  figures.resident_kb = resident_kb();
  return figures;
}

// ------------------------------------------------------------- The engine

Figures engine_run(const fs::path& capture_folder, const fs::path& out, int cycles) {
  vx::logger.console_warnings_only(true);
  vx::fit_threads_to_process_limits();
  vx::install_program_measurements();
  vx::Workflow wf = vx::Workflow::from_dict(vx::load_yaml(out / "workflow.yaml"));
  if (wf.mask_operations.size() != 1) fail("the window's workflow has no single mask step");
  const vx::MaskOperationConfig& step = wf.mask_operations.front();
  const vx::OperationClass& cls = vx::get_mask_operation(step.op);
  const fs::path header = capture_header(capture_folder);
  const fs::path results = out / "engine_results";
  fs::create_directories(results);
  const vx::Executor executor;
  Figures figures;
  for (int c = 0; c < cycles; ++c) {
    Clock::time_point t = Clock::now();
    std::shared_ptr<vx::CaptureSet> capture = vx::load_capture_from_inf(header);
    figures.stages["load"].push_back(seconds_since(t));

    t = Clock::now();
    std::unique_ptr<vx::MaskStepOperation> op = cls.create_mask_step();
    const vx::ParamMap params = op->validate_params(step.params);
    const std::optional<vx::Image> preview =
        cls.has_preview() ? op->preview(capture->image_stack(), std::nullopt, params)
                          : op->apply(capture->image_stack(), std::nullopt, params);
    figures.stages["preview"].push_back(seconds_since(t));
    if (!preview) fail("the mask step gives no mask");

    t = Clock::now();
    op = cls.create_mask_step();
    const std::optional<vx::Image> mask = op->apply(*capture, capture->mask(), params);
    if (!mask) fail("the mask step gives no mask");
    std::shared_ptr<vx::CaptureSet> masked = capture->apply_mask(*mask, step.op, params);
    figures.stages["add"].push_back(seconds_since(t));
    masked.reset();

    t = Clock::now();
    const vx::RunAndSaveResult run =
        executor.run_and_save(*capture, wf, results, {.capture_name = capture->name()});
    figures.stages["generate"].push_back(seconds_since(t));
    if (!run.bundle.results.empty() || !run.write_failures.empty()) {
      fail("the engine's run had failed operations or writes");
    }
  }
  figures.operations = static_cast<int>(wf.result_operations.size());
  figures.peak_kb = peak_rss_kb();
  figures.resident_kb = resident_kb();
  return figures;
}

// ------------------------------------------------------------- Runs

// `body` in a child process; its figures come back through a pipe.
std::optional<Figures> in_child(const std::function<Figures()>& body) {
  // The program's own prints stay out of the table.
  const std::optional<vx::bench::ChildResult> child = vx::bench::run_in_child(
      "run_window", [&] { return serialise(body()); }, [] { return 0; }, true);
  if (!child || child->exit_code != 0) return std::nullopt;
  return parse(child->text);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<double> all_of(const std::vector<Figures>& runs, const std::string& stage) {
  std::vector<double> out;
  for (const Figures& f : runs) {
    const auto it = f.stages.find(stage);
    if (it != f.stages.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::vector<double> memory_of(const std::vector<Figures>& runs) {
  std::vector<double> out;
  for (const Figures& f : runs) out.push_back(static_cast<double>(f.peak_kb) * 1024.0 / 1e6);
  return out;
}

void print_table(const std::vector<Figures>& window, const std::vector<Figures>& engine,
                 uintmax_t frames, int cycles) {
  const char* const what[] = {"click -> thumbnails and priority image",
                              "operation chosen -> its preview",
                              "click -> new preview shown",
                              "click -> mask tab, its thumbnails and image",
                              "workflow loaded -> its mask tabs drawn",
                              "click -> summary box"};
  std::printf("\nmedian of %zu run(s) of %d cycle(s); %d result operations\n", window.size(),
              cycles, window.front().operations);
  std::printf("%-10s %-44s %10s %10s %10s %10s\n", "stage", "", "window ms", "max ms", "engine ms",
              "beyond ms");
  for (size_t i = 0; i < kStages.size(); ++i) {
    const std::string& stage = kStages[i];
    const std::vector<double> w = all_of(window, stage);
    const std::vector<double> e = all_of(engine, stage);
    if (w.empty()) continue;
    const double wm = median(w) * 1e3;
    const double wx = *std::max_element(w.begin(), w.end()) * 1e3;
    char engine_ms[32] = "-";
    char beyond[32] = "-";
    if (!e.empty()) {
      std::snprintf(engine_ms, sizeof engine_ms, "%.1f", median(e) * 1e3);
      std::snprintf(beyond, sizeof beyond, "%.1f", wm - median(e) * 1e3);
    }
    std::printf("%-10s %-44s %10.1f %10.1f %10s %10s\n", stage.c_str(), what[i], wm, wx, engine_ms,
                beyond);
  }
  const std::vector<double> wmem = memory_of(window);
  const std::vector<double> emem = memory_of(engine);
  const double frame_mb = static_cast<double>(frames) / 1e6;
  std::printf(
      "\npeak memory after %d loads and %d generations (MB of 10^6 bytes; frame files "
      "%.1f MB)\n",
      cycles, cycles, frame_mb);
  std::printf("%-10s %10s %10s %12s\n", "", "median", "max", "x frames");
  std::printf("%-10s %10.1f %10.1f %12.2f\n", "window", median(wmem),
              *std::max_element(wmem.begin(), wmem.end()), median(wmem) / frame_mb);
  if (!emem.empty()) {
    std::printf("%-10s %10.1f %10.1f %12.2f\n", "engine", median(emem),
                *std::max_element(emem.begin(), emem.end()), median(emem) / frame_mb);
  }
  // What the window keeps from one cycle to the next: its resident memory
  // after the generations (the first few settle it).
  std::printf("\nwindow's resident memory after generation N (MB; median of the runs)\n");
  std::printf("%-10s", "N");
  std::vector<size_t> shown;
  for (const size_t n : {size_t{1}, size_t{10}, static_cast<size_t>(cycles)}) {
    if (n <= static_cast<size_t>(cycles) && (shown.empty() || shown.back() != n)) {
      shown.push_back(n);
    }
  }
  for (size_t n : shown) std::printf(" %10zu", n);
  std::printf("\n%-10s", "window");
  for (size_t n : shown) {
    std::vector<double> mb;
    for (const Figures& f : window) {
      if (f.generated_kb.size() >= n) {
        mb.push_back(static_cast<double>(f.generated_kb[n - 1]) * 1024.0 / 1e6);
      }
    }
    std::printf(" %10.1f", median(mb));
  }
  std::printf("\n");
}

[[noreturn]] void usage(const std::string& message, int code = 2) {
  const std::string head = message.empty() ? "" : "run_window: " + message + "\n";
  std::fprintf(
      code == 0 ? stdout : stderr,
      "%s"
      "usage: run_window [--runs N] [--cycles K] [--out DIR] [--slow MS] [--workflow FILE]\n"
      "                  CAPTURE_FOLDER\n"
      "  CAPTURE_FOLDER  a folder with one capture (bench/make_sample_capture)\n"
      "  --runs N        N runs, each in fresh processes; medians are shown\n"
      "  --cycles K      load, preview, add and generate K times a run (3)\n"
      "  --out DIR       results, settings and logs (/tmp/run_window)\n"
      "  --slow MS       print the interface thread's events that take MS or more\n"
      "  --workflow FILE load FILE in the window instead of adding a mask step\n",
      head.c_str());
  std::exit(code);
}

int whole(const std::string& option, const std::string& v, int lo, int hi) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < lo || n > hi) {
    usage(option + " needs " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  int cycles = 3;
  fs::path out = "/tmp/run_window";
  fs::path folder;
  std::optional<double> slow_ms;
  std::optional<fs::path> load_workflow;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage("", 0);
    } else if (arg == "--runs") {
      runs = whole(arg, next(), 1, 1000);
    } else if (arg == "--cycles") {
      cycles = whole(arg, next(), 1, 100);
    } else if (arg == "--out") {
      out = next();
    } else if (arg == "--slow") {
      slow_ms = whole(arg, next(), 0, 100000);
    } else if (arg == "--workflow") {
      load_workflow = fs::absolute(next());
    } else if (!arg.empty() && arg[0] == '-') {
      usage("unknown option " + arg);
    } else if (folder.empty()) {
      folder = arg;
    } else {
      usage("only one capture folder may be given");
    }
  }
  if (folder.empty()) usage("a capture folder is required");
  try {
    folder = fs::absolute(folder);
    out = fs::absolute(out);
    const bool photo = photograph(folder).has_value();
    if (!photo) capture_header(folder);
    if (load_workflow && !fs::is_regular_file(*load_workflow)) {
      usage("no workflow file " + load_workflow->string());
    }
    fs::create_directories(out);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("XDG_CONFIG_HOME", (out / "config").c_str(), 0);
    setenv("VERDEXA_LOG_DIR", (out / "logs").c_str(), 0);

    std::vector<Figures> window, engine;
    for (int r = 0; r < runs; ++r) {
      std::optional<Figures> w =
          in_child([&] { return window_run(folder, out, cycles, slow_ms, load_workflow); });
      if (!w) {
        std::fprintf(stderr, "run_window: window run %d failed\n", r + 1);
        return 1;
      }
      window.push_back(std::move(*w));
      if (photo || load_workflow) continue;
      std::optional<Figures> e = in_child([&] { return engine_run(folder, out, cycles); });
      if (!e) {
        std::fprintf(stderr, "run_window: engine run %d failed\n", r + 1);
        return 1;
      }
      engine.push_back(std::move(*e));
    }
    print_table(window, engine, frame_bytes(folder), cycles);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run_window: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Runs the main window's update check on the display it is given and saves
// a screenshot of each of its boxes: the update button, "Update Available",
// the download's progress, "Update Downloaded", "Download Failed", "Update
// Check Failed", "Up to Date" and (the Windows hand-off) "Restart to
// Update". The update service is a scripted stand-in inside the process:
// nothing goes over the network, and nothing is started.
//
//   update_driver OUT_DIR     (tools/road_screenshots.sh runs it under Xvfb)
//
// Exit status 0 when every box was seen.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "controller/controller.h"
#include "services/installer_download.h"
#include "services/update_probe.h"
#include "ui/platform/installer_handoff.h"
#include "ui/shell/app_window.h"
#include "ui/shell/dark_theme.h"
#include "ui/shell/qtface_app.h"
#include "ui/shell/update_flow.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

const std::string kInstaller(256 * 1024, 'x');

// The update service's answers, one script per scene.
class ScriptedService : public vx::HttpClient {
 public:
  std::string check_answer;
  bool unreachable = false;

  vx::HttpResponse send(const vx::HttpRequest& request) override {
    if (unreachable) {
      throw vx::HttpError(vx::HttpFailure::Connection,
                          "Failed to connect to updates.example.org port 8443");
    }
    vx::HttpResponse r;
    r.status = 200;
    if (request.url.find("/updates/check") != std::string::npos) {
      r.body = check_answer;
      return r;
    }
    // The installer, slowly enough that its progress can be photographed.
    r.headers = {{"Content-Length", std::to_string(kInstaller.size())}};
    if (request.on_headers) request.on_headers(r);
    const size_t piece = kInstaller.size() / 64;
    for (size_t i = 0; i < kInstaller.size(); i += piece) {
      if (request.abort && request.abort->load()) {
        throw vx::HttpError(vx::HttpFailure::Aborted, "The request was cancelled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      request.on_body(std::string_view(kInstaller).substr(i, piece));
    }
    return r;
  }
};

// Starts nothing: the Windows hand-off is shown up to its question.
class InertLauncher : public vx::InstallerLauncher {
 public:
  bool is_all_users_install() override { return false; }
  std::optional<std::string> verify_signature(const fs::path&) override { return std::nullopt; }
  std::optional<std::string> start(const fs::path&, const std::vector<std::string>&) override {
    return "not in the screenshot run";
  }
  void end_other_instances() override {}
};

// Waits for each expected box in turn, photographs it once it has painted
// and answers it with the given button.
class BoxWatcher {
 public:
  struct Step {
    QString title;
    std::string shot;
    QMessageBox::StandardButton answer;  // NoButton: a progress dialog, not answered
  };

  BoxWatcher(fs::path out) : out_(std::move(out)) {
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  void expect(Step step) { steps_.push_back(std::move(step)); }
  bool done() const { return steps_.empty(); }
  void shot(const std::string& name) {
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
    const fs::path file = out_ / (name + ".png");
    if (!picture.save(QString::fromStdString(file.string()))) fail("cannot save " + file.string());
    std::printf("screenshot: %s\n", file.string().c_str());
  }

 private:
  void poll() {
    if (steps_.empty()) return;
    const Step& step = steps_.front();
    QWidget* seen = nullptr;
    if (step.answer == QMessageBox::NoButton) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* p = qobject_cast<QProgressDialog*>(w);
        if (p && p->isVisible() && p->windowTitle() == step.title && p->value() >= 30) seen = p;
      }
    } else if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (box->windowTitle() == step.title) seen = box;
    }
    if (!seen) {
      seen_for_ = 0;
      return;
    }
    if (++seen_for_ < 5) return;  // let it paint
    seen_for_ = 0;
    shot(step.shot);
    if (auto* box = qobject_cast<QMessageBox*>(seen)) box->button(step.answer)->click();
    steps_.pop_front();
  }

  fs::path out_;
  QTimer timer_;
  std::deque<Step> steps_;
  int seen_for_ = 0;
};

std::string answer(const std::string& sha256) {
  std::string a =
      R"({"update_available": true, "latest_version": "1.9.0", "release_notes": )"
      R"("faster capture loading|fixed NDVI export of cropped regions|clearer batch summary")";
  if (!sha256.empty()) a += R"(, "sha256": ")" + sha256 + "\"";
  return a + "}";
}

void run(vx::MainWindow& window, ScriptedService& service, vx::UpdateFlow& windows_flow,
         const fs::path& out) {
  BoxWatcher boxes(out);
  const auto wait_until = [](const std::function<bool()>& ready, const char* what) {
    if (!QTest::qWaitFor(ready, 60000)) fail(std::string("timed out waiting for ") + what);
  };

  // The background check finds the update: the button in the menu bar.
  service.check_answer = answer(vx::sha256_hex(kInstaller));
  window._start_background_update_check();
  wait_until([&] { return window._update_menu_btn->isVisible(); }, "the update button");
  QTest::qWait(500);
  boxes.shot("update_1_button");

  // Accepted and downloaded: where the installer lies (this system).
  boxes.expect({"Update Available", "update_2_available", QMessageBox::Ok});
  boxes.expect({"Downloading Update", "update_3_downloading", QMessageBox::NoButton});
  boxes.expect({"Update Downloaded", "update_4_downloaded", QMessageBox::Ok});
  QTest::mouseClick(window._update_menu_btn, Qt::LeftButton);
  wait_until([&] { return boxes.done(); }, "the download's boxes");

  // A download whose checksum differs.
  service.check_answer = answer(vx::sha256_hex("another installer"));
  boxes.expect({"Update Available", "update_5_available_again", QMessageBox::Ok});
  boxes.expect({"Download Failed", "update_6_download_failed", QMessageBox::Ok});
  window.check_for_updates();
  wait_until([&] { return boxes.done(); }, "the failed download");

  // No service, then no update.
  service.unreachable = true;
  boxes.expect({"Update Check Failed", "update_7_check_failed", QMessageBox::Ok});
  window.check_for_updates();
  service.unreachable = false;
  service.check_answer = R"({"update_available": false, "latest_version": "1.8.33"})";
  boxes.expect({"Up to Date", "update_8_up_to_date", QMessageBox::Ok});
  window.check_for_updates();
  wait_until([&] { return boxes.done(); }, "the check's boxes");

  // The Windows hand-off's question, answered Cancel: nothing is started.
  service.check_answer = answer(vx::sha256_hex(kInstaller));
  boxes.expect({"Update Available", "update_9_available_windows", QMessageBox::Ok});
  boxes.expect({"Restart to Update", "update_10_restart_to_update", QMessageBox::Cancel});
  windows_flow.check_for_updates(window);
  wait_until([&] { return boxes.done(); }, "the hand-off's question");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_driver OUT_DIR\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const fs::path downloads = out / "work" / "downloads";
  fs::create_directories(downloads);
  vx::GuardedApplication app(argc, argv);
  vx::apply_dark_theme(app);
  vx::Controller controller;

  auto service = std::make_shared<ScriptedService>();
  vx::UpdateProbeOptions probe;
  probe.endpoint = "https://updates.example.org:8443";
  probe.http = service;
  const auto flow_for = [&](vx::InstallerHandOff mode) {
    vx::UpdateFlowOptions o;
    o.checker = std::make_shared<vx::UpdateChecker>(probe);
    o.launcher = std::make_shared<InertLauncher>();
    o.machine_id = [] { return std::string("0123456789abcdef"); };
    o.hand_off = mode;
    o.download_folder = downloads;
    o.quit = [] {};
    return std::make_shared<vx::UpdateFlow>(o);
  };
  auto here = flow_for(vx::InstallerHandOff::ShowLocation);
  auto windows = flow_for(vx::InstallerHandOff::StartInstaller);

  vx::MainWindowOptions options;
  options.welcome_delay_ms = 1 << 30;  // straight to the update check
  options.plugins.check_for_updates = [here](vx::MainWindow& w) { here->check_for_updates(w); };
  options.plugins.start_background_update_check = [here](vx::MainWindow& w) {
    here->start_background_check(w);
  };
  vx::MainWindow window(controller, options);
  window.showMaximized();
  int status = 0;
  QTimer::singleShot(500, [&] {
    try {
      run(window, *service, *windows, out);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "update_driver: %s\n", e.what());
      status = 1;
    }
    window._force_quit = true;
    window.hide();
    app.quit();
  });
  app.exec();
  return status;
}

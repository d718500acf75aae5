#include "ui/shell/update_flow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <exception>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/version_info.h"
#include "services/installer_download.h"
#include "services/update_probe.h"
#include "ui/platform/installation_id.h"
#include "ui/platform/installer_handoff.h"
#include "ui/shell/app_window.h"
#include "ui/shell/prompter.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs `work` on a thread of its own while the interface goes on. The
// dialog (window-modal: it keeps input from the main window) shows after
// `show_after_ms`; every 50 ms `tick` runs here; Cancel sets `abort`. What
// `work` throws is thrown here once it has ended.
void run_beside_dialog(QProgressDialog& dialog, std::atomic<bool>& abort,
                       const std::function<void()>& work, const std::function<void()>& tick,
                       int show_after_ms) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  QEventLoop loop;
  const QMetaObject::Connection cancel =
      QObject::connect(&dialog, &QProgressDialog::canceled, &loop, [&] { abort = true; });
  QTimer poll;
  poll.setInterval(50);
  QElapsedTimer clock;
  clock.start();
  bool shown = false;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (tick) tick();
    if (!shown && !abort && clock.elapsed() >= show_after_ms) {
      shown = true;
      dialog.show();
    }
    if (done) loop.quit();
  });
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  if (show_after_ms <= 0) {
    shown = true;
    dialog.show();
  }
  poll.start();
  loop.exec();
  worker.join();
  poll.stop();
  QObject::disconnect(cancel);  // closing the dialog emits canceled() too
  dialog.close();
  if (failure) std::rethrow_exception(failure);
}

QProgressDialog* make_progress_dialog(QWidget* parent, const QString& title, const QString& label,
                                      int maximum) {
  auto* dialog = new QProgressDialog(label, "Cancel", 0, maximum, parent);
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumWidth(380);  // room for the title
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  dialog->setMinimumDuration(1 << 30);  // shown by run_beside_dialog, not by its own timer
  dialog->setValue(0);
  return dialog;
}

// A message box in rich text with OK and Cancel; true for OK.
bool ask_rich(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
              const QString& ok_text = {}) {
  QMessageBox box(icon, title, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
  box.setTextFormat(Qt::RichText);
  box.setAccessibleName(title);
  if (!ok_text.isEmpty()) box.button(QMessageBox::Ok)->setText(ok_text);
  return prompter().exec(box) == QMessageBox::Ok;
}

QString capitalised(const QString& piece) {
  return piece.left(1).toUpper() + piece.mid(1).toLower();
}

}  // namespace

QString update_available_message(const QString& latest, const QString& current,
                                 const QString& release_notes) {
  QString text = "Version <b>" + latest.toHtmlEscaped() +
                 "</b> is available.<br>You are running <b>" + current.toHtmlEscaped() + "</b>.";
  if (!release_notes.isEmpty()) {
    text += "<br><br><b>What's new:</b><ul>";
    for (const QString& piece : release_notes.split('|')) {
      const QString item = piece.trimmed();
      if (!item.isEmpty()) text += "<li>" + capitalised(item).toHtmlEscaped() + "</li>";
    }
    text += "</ul>";
  }
  return text + "<br>Click <b>Download</b> to start the download.";
}

int download_percent(int64_t received, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(received * 100 / total);
}

UpdateFlow::UpdateFlow(UpdateFlowOptions options) : options_(std::move(options)) {
  if (!options_.launcher) options_.launcher = platform_installer_launcher();
  if (!options_.machine_id) options_.machine_id = installation_id;
  if (options_.current_version.empty()) options_.current_version = std::string(PROGRAM_VERSION);
  if (!options_.quit) {
    options_.quit = [] {
      if (QCoreApplication::instance()) QCoreApplication::quit();
    };
  }
}

UpdateFlow::~UpdateFlow() {
  abort_background_ = true;
  wait_for_background_check();
}

UpdateChecker& UpdateFlow::checker() {
  if (!options_.checker) options_.checker = std::make_shared<UpdateChecker>();
  return *options_.checker;
}

void UpdateFlow::wait_for_background_check() {
  if (background_.joinable()) background_.join();
}

void UpdateFlow::start_background_check(MainWindow& window) {
  if (!checker().configured()) {
    logger.debug("MainWindow._start_background_update_check: no update service in this build");
    return;
  }
  if (background_.joinable()) {
    if (!background_done_) return;  // one check at a time
    background_.join();
  }
  background_done_ = false;
  std::shared_ptr<UpdateChecker> probe = options_.checker;
  UIEventBus* events = &window.controller.events;
  const std::string version = options_.current_version;
  background_ = std::thread([this, probe, events, version] {
    const UpdateCheckResult result = probe->check_for_update(version, &abort_background_);
    if (result.update_available && !abort_background_) {
      emit events->update_available(qs(result.latest_version));
    }
    background_done_ = true;
  });
}

void UpdateFlow::check_for_updates(MainWindow& window) {
  if (!checker().configured()) {
    logger.info("MainWindow.check_for_updates: no update service in this build");
    prompter().information(&window, "Check for Updates", "This build has no update service.");
    return;
  }
  UpdateCheckResult result;
  std::atomic<bool> abort{false};
  std::unique_ptr<QProgressDialog> waiting(
      make_progress_dialog(&window, "Check for Updates", "Checking for updates...", 0));
  run_beside_dialog(
      *waiting, abort,
      [&] { result = checker().check_for_update(options_.current_version, &abort); }, {},
      options_.check_dialog_delay_ms);
  waiting.reset();
  if (abort) {
    logger.info("MainWindow.check_for_updates: update check cancelled");
    return;
  }
  if (!result.error.empty()) {
    prompter().warning(&window, "Update Check Failed",
                       "Could not check for updates.\n\n" + qs(result.error));
    return;
  }
  const QString current = qs(options_.current_version);
  if (!result.update_available) {
    prompter().information(&window, "Up to Date",
                           "You are running the latest version (" + current + ").");
    return;
  }
  const QString message =
      update_available_message(qs(result.latest_version), current, qs(result.release_notes));
  if (!ask_rich(&window, QMessageBox::Information, "Update Available", message, "Download")) {
    return;
  }
  download_and_hand_off(window, result.latest_version, result.sha256);
}

void UpdateFlow::download_and_hand_off(MainWindow& window, const std::string& version,
                                       const std::string& sha256) {
  DownloadProgress progress;
  std::atomic<bool> abort{false};
  fs::path installer;
  std::unique_ptr<QProgressDialog> dialog(make_progress_dialog(
      &window, "Downloading Update", "Downloading v" + qs(version) + "...", 100));
  try {
    InstallerDownloadRequest request;
    request.url = checker().get_download_url(version, options_.machine_id());
    request.folder =
        options_.download_folder.empty() ? fs::temp_directory_path() : options_.download_folder;
    request.sha256 = sha256;
    logger.info("MainWindow.check_for_updates: downloading v" + version);
    // The signature is the last check: only once it passed do earlier
    // installers go.
    if (options_.hand_off == InstallerHandOff::StartInstaller) {
      request.verify = [this](const fs::path& file) {
        if (const auto why = options_.launcher->verify_signature(file)) {
          throw RuntimeError("The installer's signature could not be verified: " + *why);
        }
      };
    }
    run_beside_dialog(
        *dialog, abort,
        [&] { installer = download_installer(checker().http(), request, progress, abort); },
        [&] { dialog->setValue(download_percent(progress.received, progress.total)); }, 0);
  } catch (const HttpError& e) {
    dialog.reset();
    if (e.failure() == HttpFailure::Aborted) {
      logger.info("MainWindow.check_for_updates: download cancelled");
      return;
    }
    logger.warning(std::string("MainWindow.check_for_updates: download failed - ") + e.what());
    prompter().warning(&window, "Download Failed", qs(e.what()));
    return;
  } catch (const std::exception& e) {
    dialog.reset();
    logger.warning(std::string("MainWindow.check_for_updates: download failed - ") + e.what());
    prompter().warning(&window, "Download Failed", qs(e.what()));
    return;
  }
  dialog.reset();
  logger.info("MainWindow.check_for_updates: installer of v" + version + " downloaded to " +
              installer.string());
  hand_off(window, version, installer, !sha256.empty());
}

void UpdateFlow::hand_off(MainWindow& window, const std::string& version, const fs::path& installer,
                          bool checksum_compared) {
  if (options_.hand_off == InstallerHandOff::ShowLocation) {
    const QString how = checksum_compared
                            ? " has been downloaded and checked."
                            : " has been downloaded, but not checked: the update service sent "
                              "no checksum.";
    prompter().information(
        &window, "Update Downloaded",
        "Version " + qs(version) + how + " Its installer is:\n\n" + qs(installer.string()));
    return;
  }
  if (!ask_rich(&window, QMessageBox::Question, "Restart to Update",
                "Version <b>" + qs(version).toHtmlEscaped() +
                    "</b> is ready.<br>The app will restart and install the update.")) {
    return;
  }
  std::vector<std::string> arguments = {"/SILENT", "/NORESTART"};
  if (options_.launcher->is_all_users_install()) arguments.push_back("/allusers");
  if (const auto why = options_.launcher->start(installer, arguments)) {
    logger.warning("MainWindow.check_for_updates: the installer could not be started - " + *why);
    prompter().warning(&window, "Update Failed", "The installer could not be started: " + qs(*why));
    return;
  }
  options_.launcher->end_other_instances();
  window._force_quit = true;
  options_.quit();
}

}  // namespace vx

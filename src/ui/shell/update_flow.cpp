/*
 * Asks the update service for a newer version and carries an accepted update through to its
 * installer. The background check runs on its own thread and only raises an event; the manual
 * check goes from the request over the answer to the download and the hand-off, with each request
 * on a worker thread beside a modal dialog. Interface and threads share heap objects held by both
 * sides: an abort flag goes in, a done flag comes out. At the quit both kinds of thread are waited
 * for at most kQuitWait and then detached.
 */
#include "ui/shell/update_flow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/version_info.h"
#include "services/installer_download.h"
#include "services/update_probe.h"
#include "ui/platform/installation_id.h"
#include "ui/platform/installer_handoff.h"
#include "ui/shell/app_window.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/prompter.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Outside text as shown: its bidirectional controls escaped.
QString shown(const std::string& s) { return qs(escape_bidi_controls(s)); }
QString shown(const QString& s) { return shown(s.toStdString()); }

// How long the end of the program waits for a request still under way once
// it has been cut short.
constexpr auto kQuitWait = std::chrono::seconds(3);

// What a request beside a dialog shares with its thread: the thread holds it
// too, so that one left running at quit never reaches freed memory.
struct SideWork {
  std::atomic<bool> abort{false};
  std::atomic<bool> done{false};
  // Written by the thread before it sets done and read only after the join, so it needs no lock of
  // its own.
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable ended;
};

// Runs `work` on a thread of its own while the interface goes on. The
// dialog (window-modal: it keeps input from the main window) shows after
// `show_after_ms`; every 50 ms `tick` runs here; Cancel sets `side.abort`.
// What `work` throws is thrown here once it has ended. When the program
// quits meanwhile, the work is cut short and waited for at most kQuitWait;
// one still running then is left behind (the program ends without tearing
// down) and counts as cancelled. `work` must hold what it uses.
void run_beside_dialog(QProgressDialog& dialog, const std::shared_ptr<SideWork>& side,
                       std::function<void()> work, const std::function<void()>& tick,
                       int show_after_ms) {
  QEventLoop loop;
  // The loop is the context object of both connections, so neither can fire once this function has
  // returned. Cancel does not end the loop; it goes on until the work has noticed the flag and
  // ended.
  const QMetaObject::Connection cancel =
      QObject::connect(&dialog, &QProgressDialog::canceled, &loop, [&] { side->abort = true; });
  QTimer poll;
  poll.setInterval(50);
  QElapsedTimer clock;
  clock.start();
  bool shown = false;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (tick) tick();
    // With a delay of 400 ms, work that ends after 300 ms stops the loop at the next tick and the
    // dialog never appears.
    if (!shown && !side->abort && clock.elapsed() >= show_after_ms) {
      shown = true;
      dialog.show();
    }
    if (side->done) loop.quit();
  });
  std::thread worker;
  try {
    // The thread holds side by value and the dialog and the loop not at all, since it may outlive
    // this call.
    worker = std::thread([side, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // An exception leaving a thread function would end the program, so it is carried over to
        // the caller's thread instead.
        side->failure = std::current_exception();
      }
      // done changes under the mutex so that the waiter below cannot miss the notification between
      // testing the flag and falling asleep.
      std::lock_guard lock(side->mutex);
      side->done = true;
      side->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    QObject::disconnect(cancel);
    throw RuntimeError(std::string("The request could not be started: no thread could be made (") +
                       e.what() + ")");
  }
  if (show_after_ms <= 0) {
    shown = true;
    dialog.show();
  }
  poll.start();
  loop.exec();
  poll.stop();
  QObject::disconnect(cancel);  // closing the dialog emits canceled() too
  dialog.close();
  if (!side->done) {
    // The program quits: the loop ended before the work.
    side->abort = true;
    std::unique_lock lock(side->mutex);
    if (!side->ended.wait_for(lock, kQuitWait, [&] { return side->done.load(); })) {
      lock.unlock();
      logger.warning("MainWindow.check_for_updates: a request did not end within " +
                     std::to_string(kQuitWait.count()) + " s of the quit; it is left behind");
      note_background_run_left_running();
      // A std::thread destroyed while joinable terminates the program. No exception is passed on
      // here; the caller learns of the early end from the abort flag set above.
      worker.detach();
      return;
    }
  }
  worker.join();
  if (side->failure) std::rethrow_exception(side->failure);
}

QProgressDialog* make_progress_dialog(QWidget* parent, const QString& title, const QString& label,
                                      int maximum) {
  // The parent owns the dialog as well; the callers hold it in a unique_ptr, and deleting it early
  // takes it off the parent's list. A maximum of 0 gives a busy bar without a percentage.
  auto* dialog = new QProgressDialog(label, "Cancel", 0, maximum, parent);
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumWidth(380);  // room for the title
  // On reaching its maximum the dialog would otherwise reset and hide itself, although the work
  // may still be running.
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
  // The text is read as markup, so callers must escape whatever comes from outside before they
  // pass it in.
  box.setTextFormat(Qt::RichText);
  box.setAccessibleName(title);
  scroll_long_text(box);
  if (!ok_text.isEmpty()) box.button(QMessageBox::Ok)->setText(ok_text);
  return prompter().exec(box) == QMessageBox::Ok;
}

QString capitalised(const QString& piece) {
  return piece.left(1).toUpper() + piece.mid(1).toLower();
}

}  // namespace

QString update_available_message(const QString& latest, const QString& current,
                                 const QString& release_notes) {
  QString text = "Version <b>" + shown(latest).toHtmlEscaped() +
                 "</b> is available.<br>You are running <b>" + shown(current).toHtmlEscaped() +
                 "</b>.";
  // The notes "fix crash | | FASTER start" give two items, "Fix crash" and "Faster start"; the
  // blank piece between the bars is dropped. Escaping comes last, so the outside text is shown as
  // text and not read as markup.
  if (!release_notes.isEmpty()) {
    text += "<br><br><b>What's new:</b><ul>";
    for (const QString& piece : release_notes.split('|')) {
      const QString item = piece.trimmed();
      if (!item.isEmpty()) text += "<li>" + shown(capitalised(item)).toHtmlEscaped() + "</li>";
    }
    text += "</ul>";
  }
  return text + "<br>Click <b>Download</b> to start the download.";
}

int download_percent(int64_t received, int64_t total) {
  // Also keeps the division below from dividing by zero. That division truncates: 199 of 200 bytes
  // give 99, so 100 appears only when everything is in.
  if (total <= 0) return 0;
  return static_cast<int>(received * 100 / total);
}

UpdateFlow::UpdateFlow(UpdateFlowOptions options) : options_(std::move(options)) {
  // Empty options are filled in once here, so the rest of the class uses them without a test. The
  // checker is the exception: checker() makes it on first use.
  if (!options_.launcher) options_.launcher = platform_installer_launcher();
  if (!options_.machine_id) options_.machine_id = installation_id;
  if (options_.current_version.empty()) options_.current_version = std::string(PROGRAM_VERSION);
  if (!options_.quit) {
    options_.quit = [] {
      if (QCoreApplication::instance()) QCoreApplication::quit();
    };
  }
}

UpdateFlow::~UpdateFlow() { stop_background_check(); }

void UpdateFlow::stop_background_check() {
  // Makes repeated calls harmless: both the quit signal and the destructor come here, and after a
  // join or a detach nothing is left to stop.
  if (!background_.joinable()) return;
  background_state_->abort = true;
  // The check ends soon after its abort; a bound all the same.
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  while (!background_state_->done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (background_state_->done) {
    background_.join();
  } else {
    logger.warning("MainWindow: the background update check did not end within " +
                   std::to_string(kQuitWait.count()) + " s; it is left behind");
    note_background_run_left_running();
    background_.detach();
  }
}

UpdateChecker& UpdateFlow::checker() {
  // start_background_check and check_for_updates call this before they copy options_.checker into
  // a thread, so that copy is not null.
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
    if (!background_state_->done) return;  // one check at a time
    // A finished check still leaves a joinable thread, and assigning over one terminates the
    // program.
    background_.join();
  }
  // Stopped at the quit, before the program decides whether it may tear
  // down what the check uses.
  if (!quit_watch_ && QCoreApplication::instance()) {
    // Made once and kept, so repeated checks do not connect again. Destroying quit_watch_ cuts the
    // connection, whose lambda holds this object.
    quit_watch_ = std::make_unique<QObject>();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     quit_watch_.get(), [this] { stop_background_check(); });
  }
  auto state = std::make_shared<Background>();
  background_state_ = state;
  std::shared_ptr<UpdateChecker> probe = options_.checker;
  UIEventBus* events = &window.controller.events;
  const std::string version = options_.current_version;
  try {
    background_ = std::thread([state, probe, events, version] {
      const UpdateCheckResult result = probe->check_for_update(version, &state->abort);
      // An aborted check announces nothing, whatever it found. The signal is emitted on this
      // thread; Qt's automatic connections queue it for receivers living in the interface thread.
      if (result.update_available && !state->abort) {
        emit events->update_available(qs(result.latest_version));
      }
      state->done = true;
    });
  } catch (const std::system_error& e) {
    // background_ stays without a thread, so a later call may try again.
    state->done = true;
    logger.warning(std::string("MainWindow._start_background_update_check: the check is not "
                               "made, no thread could be made - ") +
                   e.what());
  }
}

void UpdateFlow::check_for_updates(MainWindow& window) {
  if (!checker().configured()) {
    logger.info("MainWindow.check_for_updates: no update service in this build");
    prompter().information(&window, "Check for Updates", "This build has no update service.");
    return;
  }
  auto side = std::make_shared<SideWork>();
  auto result = std::make_shared<UpdateCheckResult>();
  std::unique_ptr<QProgressDialog> waiting(
      make_progress_dialog(&window, "Check for Updates", "Checking for updates...", 0));
  try {
    run_beside_dialog(
        *waiting, side,
        [side, result, probe = options_.checker, version = options_.current_version] {
          *result = probe->check_for_update(version, &side->abort);
        },
        {}, options_.check_dialog_delay_ms);
  } catch (const std::exception& e) {
    result->error = e.what();
  }
  waiting.reset();
  // Tested before the error, so a cancelled request stays silent even if it ended in one. At a
  // quit the flag is set as well, and the result must then not be read, as the thread may still be
  // writing to it.
  if (side->abort) {
    logger.info("MainWindow.check_for_updates: update check cancelled");
    return;
  }
  if (!result->error.empty()) {
    prompter().warning(&window, "Update Check Failed",
                       "Could not check for updates.\n\n" + shown(result->error));
    return;
  }
  const QString current = qs(options_.current_version);
  if (!result->update_available) {
    prompter().information(&window, "Up to Date",
                           "You are running the latest version (" + current + ").");
    return;
  }
  const QString message =
      update_available_message(qs(result->latest_version), current, qs(result->release_notes));
  if (!ask_rich(&window, QMessageBox::Information, "Update Available", message, "Download")) {
    return;
  }
  download_and_hand_off(window, result->latest_version, result->sha256);
}

void UpdateFlow::download_and_hand_off(MainWindow& window, const std::string& version,
                                       const std::string& sha256) {
  auto side = std::make_shared<SideWork>();
  auto progress = std::make_shared<DownloadProgress>();
  auto installer = std::make_shared<fs::path>();
  std::unique_ptr<QProgressDialog> dialog(make_progress_dialog(
      &window, "Downloading Update", "Downloading v" + qs(version) + "...", 100));
  try {
    // The request is put together inside the try, so that a failure to get the address or the
    // identifier is reported like a failed download.
    InstallerDownloadRequest request;
    request.url = checker().get_download_url(version, options_.machine_id());
    request.folder =
        options_.download_folder.empty() ? fs::temp_directory_path() : options_.download_folder;
    request.sha256 = sha256;
    logger.info("MainWindow.check_for_updates: downloading v" + version);
    // The signature is the last check: only once it passed do earlier
    // installers go.
    if (options_.hand_off == InstallerHandOff::StartInstaller) {
      // Runs as part of the download on its thread, so it takes its own share of the launcher;
      // throwing turns the download into a failure.
      request.verify = [launcher = options_.launcher](const fs::path& file) {
        if (const auto why = launcher->verify_signature(file)) {
          throw RuntimeError("The installer's signature could not be verified: " + *why);
        }
      };
    }
    run_beside_dialog(
        *dialog, side,
        [side, progress, installer, request, probe = options_.checker] {
          *installer = download_installer(probe->http(), request, *progress, side->abort);
        },
        [&] { dialog->setValue(download_percent(progress->received, progress->total)); }, 0);
    // A Cancel that arrives after the file is complete finds a path here and comes too late: the
    // flow goes on to hand_off.
    if (side->abort && installer->empty()) {
      logger.info("MainWindow.check_for_updates: download cancelled");
      return;
    }
  } catch (const HttpError& e) {
    // The progress dialog must be gone before a message box opens over the same window.
    dialog.reset();
    // An aborted request ends in an exception too, but the user asked for it, so there is no
    // warning.
    if (e.failure() == HttpFailure::Aborted) {
      logger.info("MainWindow.check_for_updates: download cancelled");
      return;
    }
    logger.warning(std::string("MainWindow.check_for_updates: download failed - ") + e.what());
    prompter().warning(&window, "Download Failed", shown(std::string(e.what())));
    return;
  } catch (const std::exception& e) {
    dialog.reset();
    logger.warning(std::string("MainWindow.check_for_updates: download failed - ") + e.what());
    prompter().warning(&window, "Download Failed", shown(std::string(e.what())));
    return;
  }
  dialog.reset();
  logger.info("MainWindow.check_for_updates: installer of v" + version + " downloaded to " +
              installer->string());
  hand_off(window, version, *installer, !sha256.empty());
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
  // start returns the reason of a failure, or nothing. Other instances are ended and the quit is
  // asked for only after it succeeded, so a failed start leaves the program running.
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

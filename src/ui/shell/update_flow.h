#pragma once
// The main window's update check and installer hand-off.
//
// Background check (once, after the welcome message): asks the service on
// a thread of its own and, when a newer version is offered, emits the event
// bus's update_available, which shows the update button.
//
// Manual check ("Check for Updates..." and the update button): the request
// runs beside a small waiting dialog; the answer is reported in message
// boxes; an accepted update is downloaded beside a progress dialog (both
// can be cancelled) into a new file in the temporary folder and checked
// (size, the service's SHA-256, on Windows the Authenticode signature)
// before anything is started. On Windows the installer is then started
// with "/SILENT" and "/NORESTART" (and "/allusers" for an installation for
// all users), the other instances are ended and the program quits; on
// other systems the flow shows where the installer lies and whether it was
// checked (only against a checksum the service sent).
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vx {

class InstallerLauncher;
class MainWindow;
class UpdateChecker;

enum class InstallerHandOff {
  StartInstaller,  // Windows: start it and quit
  ShowLocation,    // elsewhere: say where it is
};

struct UpdateFlowOptions {
  // The update check; null: the build profile's, made on first use.
  std::shared_ptr<UpdateChecker> checker;
  // Null: the platform's.
  std::shared_ptr<InstallerLauncher> launcher;
  // The installation identifier; null: installation_id().
  std::function<std::string()> machine_id;
#ifdef _WIN32
  InstallerHandOff hand_off = InstallerHandOff::StartInstaller;
#else
  InstallerHandOff hand_off = InstallerHandOff::ShowLocation;
#endif
  std::filesystem::path download_folder;  // empty: the system's temporary folder
  std::string current_version;            // empty: PROGRAM_VERSION
  std::function<void()> quit;             // null: QCoreApplication::quit()
  int check_dialog_delay_ms = 400;        // the waiting dialog shows only for slow answers
};

class UpdateFlow {
 public:
  explicit UpdateFlow(UpdateFlowOptions options = {});
  // Cuts a background check short and waits for it, at most 3 s (at the
  // quit too): one still running then is left to end by itself, counted
  // with the worker threads left running (background_runs_left_running()).
  ~UpdateFlow();
  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  void start_background_check(MainWindow& window);
  void check_for_updates(MainWindow& window);
  // Waits for the background check under way, if any.
  void wait_for_background_check();

 private:
  UpdateChecker& checker();
  void stop_background_check();
  void download_and_hand_off(MainWindow& window, const std::string& version,
                             const std::string& sha256);
  // `checksum_compared`: the download was held against the service's SHA-256.
  void hand_off(MainWindow& window, const std::string& version,
                const std::filesystem::path& installer, bool checksum_compared);

  UpdateFlowOptions options_;
  // What the background check shares with its thread.
  struct Background {
    std::atomic<bool> abort{false};
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Background> background_state_;
  std::thread background_;
  std::unique_ptr<QObject> quit_watch_;  // its connection to the quit goes with the flow
};

// The "Update Available" box's rich text: the versions and the release
// notes' items (split at "|", trimmed, empty ones dropped, capitalised),
// every outside text HTML-escaped.
QString update_available_message(const QString& latest, const QString& current,
                                 const QString& release_notes);

// Whole percent of the download, 0 while the length is unknown.
int download_percent(int64_t received, int64_t total);

}  // namespace vx

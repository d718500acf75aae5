#include "app/_startup.h"

#include <QApplication>
#include <QSplashScreen>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "app/telemetry_session.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "measurements/measurement_registrations.h"
#include "operations/framework/colormap.h"
#include "ui/platform/dark_caption.h"
#include "ui/platform/installation_id.h"
#include "ui/shell/dark_theme.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/qt_message_filter.h"
#include "ui/shell/qtface_app.h"
#include "ui/shell/splash_view.h"

namespace vx {

namespace {

// A failure's trace: the failures nested in it, then itself.
std::string failure_report(const std::exception& e) {
  return with_failure("Fatal startup error:", e);
}

// The start-up failure: logged at critical level, one line on the console.
int report_failure(const StartupSteps& steps, std::ostream& console, const std::string& report,
                   const std::string& text) {
  try {
    steps.log_critical ? steps.log_critical(report) : logger.critical_trace(report);
  } catch (...) {
  }
  console << kStartupFailedPrefix << text << std::endl;
  return 1;
}

const char* const kVirtualDisplayHint =
    " Run it on a virtual display instead: xvfb-run -a -s '-screen 0 1920x1080x24' verdexa";

// While the Qt application object is made: Qt ends the process when no
// windowing platform can start (no display to connect to). That ends in
// the start-up failure instead, with what the platform said.
struct PlatformStart {
  static inline const StartupSteps* steps = nullptr;
  static inline std::ostream* console = nullptr;
  static inline QtMessageHandler previous = nullptr;
  static inline std::vector<std::string> notes;  // the platform's own messages

  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::string text = message.toStdString();
    if (type != QtFatalMsg) {
      if (context.category && std::string_view(context.category).starts_with("qt.qpa")) {
        notes.push_back(text);
      }
      if (previous) {
        previous(type, context, message);
      } else {
        std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
      }
      return;
    }
    // What the platform said about the display, else all it said.
    const auto about_display = [](const std::string& note) {
      return note.find("display") != std::string::npos;
    };
    const bool display = std::any_of(notes.begin(), notes.end(), about_display);
    std::string said;
    for (const std::string& note : notes) {
      if (!display || about_display(note)) said += (said.empty() ? "" : "; ") + note;
    }
    const RuntimeError failure(
        display ? "No display to show the program on (" + said + ")." + kVirtualDisplayHint
                : "The windowing platform could not be started: " + (said.empty() ? text : said));
    report_failure(*steps, *console, failure_report(failure), failure.what());
    std::_Exit(1);
  }
};

std::unique_ptr<QApplication> make_application(int& argc, char** argv, const StartupSteps& steps,
                                               std::ostream& console) {
  if (const auto why =
          missing_display(argc, argv, [](const char* name) { return std::getenv(name); })) {
    throw RuntimeError(*why);
  }
  PlatformStart::steps = &steps;
  PlatformStart::console = &console;
  PlatformStart::notes.clear();
  PlatformStart::previous = qInstallMessageHandler(PlatformStart::handler);
  struct Restore {
    ~Restore() { qInstallMessageHandler(PlatformStart::previous); }
  } restore;
  return std::make_unique<GuardedApplication>(argc, argv);
}

}  // namespace

std::optional<std::string> missing_display(int argc, char** argv,
                                           const std::function<const char*(const char*)>& env) {
#if defined(_WIN32) || defined(__APPLE__)
  (void)argc;
  (void)argv;
  (void)env;
  return std::nullopt;
#else
  const auto set = [&](const char* name) {
    const char* v = env(name);
    return v && *v;
  };
  std::string platforms;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i] ? argv[i] : "";
    if ((a == "-platform" || a == "--platform") && i + 1 < argc && argv[i + 1]) {
      platforms = argv[++i];
    } else if (a.starts_with("-platform=") || a.starts_with("--platform=")) {
      platforms = std::string(a.substr(a.find('=') + 1));
    }
  }
  if (platforms.empty() && set("QT_QPA_PLATFORM")) platforms = env("QT_QPA_PLATFORM");
  if (platforms.empty()) platforms = "xcb;wayland";
  // One platform of the list that might start is enough.
  size_t start = 0;
  while (start <= platforms.size()) {
    const size_t end = std::min(platforms.find(';', start), platforms.size());
    const std::string entry = platforms.substr(start, end - start);
    const std::string name = entry.substr(0, entry.find(':'));
    if (name == "xcb") {
      if (set("DISPLAY")) return std::nullopt;
    } else if (name.starts_with("wayland")) {
      if (set("WAYLAND_DISPLAY")) return std::nullopt;
    } else if (!name.empty()) {
      return std::nullopt;  // offscreen, vnc, eglfs, ...: no display needed or known
    }
    start = end + 1;
  }
  return std::string(
             "No display to show the program on (neither DISPLAY nor WAYLAND_DISPLAY "
             "is set).") +
         kVirtualDisplayHint;
#endif
}

int run(int& argc, char** argv, StartupSteps steps) {
  std::ostream& console = steps.console ? *steps.console : std::cout;
  std::unique_ptr<QApplication> owned_app;
  std::unique_ptr<TelemetryService> telemetry;
  std::unique_ptr<Controller> controller;
  try {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
      owned_app = make_application(argc, argv, steps, console);
      app = owned_app.get();
    }
    fit_window_threads_to_process_limits();
    // The measurement types, before any capture is loaded; the one resource
    // file the engine reads, checked now rather than at the first colour map.
    install_program_measurements();
    check_color_table_file();
    apply_dark_theme(*app);
    app->installEventFilter(new DarkTitleBarFilter(app));
    // Owned here until the application takes it: a start that fails on the
    // way must not leave it on screen and on the accessibility tree.
    std::unique_ptr<QSplashScreen> splash(show_splash(*app));
    install_qt_message_filter();
    controller = steps.make_controller ? steps.make_controller() : std::make_unique<Controller>();
    telemetry = steps.make_telemetry ? steps.make_telemetry() : make_telemetry_service();
    const std::string machine_id = steps.machine_id ? steps.machine_id() : installation_id();
    telemetry->start_session(machine_id);
    TelemetryService* session = telemetry.get();
    // Tied to this run: an application object that outlives it (one given
    // to run) must not end a session that is gone.
    const QObject this_run;
    QObject::connect(app, &QCoreApplication::aboutToQuit, &this_run,
                     [session, machine_id] { session->end_session(machine_id); });
    QtfaceApp qt_app(*controller, app, splash.release());
    const int code = steps.run_app ? steps.run_app(qt_app) : qt_app.run();
    if (background_runs_left_running() > 0) {
      // Tearing down the window and controller would pull them from under a
      // worker that is still running: end here (the log is already flushed).
      logger.error("Quit: " + std::to_string(background_runs_left_running()) +
                   " worker thread(s) still running; the program ends without cleaning up");
      telemetry.reset();  // the session-end event, waited for a bounded time
      std::_Exit(code);
    }
    return code;
  } catch (const std::exception& e) {
    std::string report = std::string("Fatal startup error:\n") + e.what();
    try {
      report = failure_report(e);
    } catch (...) {
    }
    return report_failure(steps, console, report, e.what());
  } catch (...) {
    return report_failure(steps, console, "Fatal startup error:\nunknown error", "unknown error");
  }
}

}  // namespace vx

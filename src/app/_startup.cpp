#include "app/_startup.h"

#include <QApplication>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/telemetry_session.h"
#include "controller/controller.h"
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

}  // namespace

int run(int& argc, char** argv, StartupSteps steps) {
  std::ostream& console = steps.console ? *steps.console : std::cout;
  std::unique_ptr<QApplication> owned_app;
  std::unique_ptr<TelemetryService> telemetry;
  std::unique_ptr<Controller> controller;
  try {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
      owned_app = std::make_unique<GuardedApplication>(argc, argv);
      app = owned_app.get();
    }
    // The measurement types, before any capture is loaded; the one resource
    // file the engine reads, checked now rather than at the first colour map.
    install_program_measurements();
    check_color_table_file();
    apply_dark_theme(*app);
    app->installEventFilter(new DarkTitleBarFilter(app));
    QSplashScreen* splash = show_splash(*app);
    install_qt_message_filter();
    controller = steps.make_controller ? steps.make_controller() : std::make_unique<Controller>();
    telemetry = steps.make_telemetry ? steps.make_telemetry() : make_telemetry_service();
    const std::string machine_id = steps.machine_id ? steps.machine_id() : installation_id();
    telemetry->start_session(machine_id);
    TelemetryService* session = telemetry.get();
    QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                     [session, machine_id] { session->end_session(machine_id); });
    QtfaceApp qt_app(*controller, app, splash);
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
    try {
      const std::string report = failure_report(e);
      if (steps.log_critical) {
        steps.log_critical(report);
      } else {
        logger.critical(report);
      }
    } catch (...) {
    }
    console << kStartupFailedPrefix << e.what() << std::endl;
    return 1;
  } catch (...) {
    try {
      const std::string report = "Fatal startup error:\nunknown error";
      steps.log_critical ? steps.log_critical(report) : logger.critical(report);
    } catch (...) {
    }
    console << kStartupFailedPrefix << "unknown error" << std::endl;
    return 1;
  }
}

}  // namespace vx

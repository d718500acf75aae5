/*
 * Drives the start-up function run with its steps replaced through StartupSteps, so that each
 * stage can fail or finish on demand. A failing stage must give exit code 1, a critical log record
 * and a console line, while a normal run returns the code of run_app and reports a telemetry
 * session around it. The tests share one QApplication, one argc and argv and the process
 * environment, so what a test changes there can reach the next one. The last two tests use
 * QtfaceApp and GuardedApplication directly, without run.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QSplashScreen>
#include <QStyle>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>

#include "app/_startup.h"
#include "app/telemetry_session.h"
#include "capture/registry.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/shell/dark_theme.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/qtface_app.h"

namespace vx {
namespace {

// Throws as soon as a capture is read, so a start-up test that reaches for one shows it.
std::shared_ptr<CaptureSet> no_reader(const std::filesystem::path&) {
  throw RuntimeError("no captures in these tests");
}

// The calls go into a vector owned by the test, because the service itself is handed over to run
// and may be gone when the test checks. The vector has to outlive the service.
struct RecordingTelemetry : TelemetryService {
  explicit RecordingTelemetry(std::vector<std::string>* calls) : calls(calls) {}
  void start_session(const std::string& id) override { calls->push_back("start " + id); }
  void end_session(const std::string& id) override { calls->push_back("end " + id); }
  std::vector<std::string>* calls;
};

// Qt requires argc and argv to stay valid as long as the application object, so they live at
// namespace scope. The name is a char array because argv points to writable text.
int argc = 1;
char name[] = "verdexa";
char* argv[] = {name, nullptr};

TEST(Startup, ControllerFailureIsFatalWithExitCodeOne) {
  std::ostringstream console;
  std::vector<std::string> critical;
  std::vector<std::string> telemetry;
  StartupSteps steps;
  // The return type has to be written out: a lambda that only throws would be deduced as returning
  // void and would not fit the factory.
  steps.make_controller = []() -> std::unique_ptr<Controller> {
    throw ValueError("Broken registry");
  };
  steps.make_telemetry = [&] { return std::make_unique<RecordingTelemetry>(&telemetry); };
  steps.log_critical = [&](const std::string& text) { critical.push_back(text); };
  steps.console = &console;
  EXPECT_EQ(run(argc, argv, steps), 1);
  ASSERT_EQ(critical.size(), 1u);
  // rfind with position 0 matches at the very start or not at all.
  EXPECT_EQ(critical[0].rfind("Fatal startup error:\n", 0), 0u);
  EXPECT_NE(critical[0].find("ValueError: Broken registry"), std::string::npos);
  EXPECT_EQ(console.str(), std::string(kStartupFailedPrefix) + "Broken registry\n");
  // The factory is supplied but no call was recorded, so a failing controller ends the start
  // before any session begins.
  EXPECT_TRUE(telemetry.empty());
}

TEST(Startup, InstallsTheMeasurementTypesAndChecksTheColourTable) {
  // Drops a hook that an earlier test's run may have installed, so the types found below come from
  // this run.
  set_measurement_registration_hook(nullptr);
  test::TempDir bare;
  const char* saved = std::getenv("VERDEXA_RESOURCE_DIR");
  // Copied at once, since the setenv below may invalidate the pointer getenv returned.
  const std::string saved_dir = saved ? saved : "";
  // The folder is empty, so the colour table cannot be found in it and run has to log the path it
  // tried.
  setenv("VERDEXA_RESOURCE_DIR", bare.path().c_str(), 1);
  test::LogCapture logs;
  StartupSteps steps;
  steps.make_controller = [] { return std::make_unique<Controller>(no_reader); };
  std::vector<std::string> telemetry;
  steps.make_telemetry = [&] { return std::make_unique<RecordingTelemetry>(&telemetry); };
  steps.machine_id = [] { return std::string("abc123"); };
  steps.run_app = [](QtfaceApp&) { return 0; };
  EXPECT_EQ(run(argc, argv, steps), 0);
  // An unset variable is restored as unset, not as an empty one, because code that tests for its
  // presence would see the difference.
  if (saved) {
    setenv("VERDEXA_RESOURCE_DIR", saved_dir.c_str(), 1);
  } else {
    unsetenv("VERDEXA_RESOURCE_DIR");
  }
  // Without them every capture section would be an unknown type.
  const MeasurementRegistry types = _discover_measurements();
  EXPECT_TRUE(types.contains("PSD"));
  EXPECT_TRUE(types.contains("CLR"));
  EXPECT_TRUE(logs.contains("Custom color table file KLRcolorTable.txt not found at " +
                            (bare.path() / "resources" / "KLRcolorTable.txt").string()));
}

TEST(StartupDeathTest, AWorkerStillRunningAtQuitEndsTheProcessWithTheLoopCode) {
  // This style starts the test binary anew for the child instead of only forking, which matters
  // when the process already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto quit_with_a_stuck_worker = [] {
    StartupSteps steps;
    steps.make_controller = [] { return std::make_unique<Controller>(no_reader); };
    std::vector<std::string> telemetry;
    steps.make_telemetry = [&] { return std::make_unique<RecordingTelemetry>(&telemetry); };
    steps.machine_id = [] { return std::string("abc123"); };
    steps.run_app = [](QtfaceApp&) {
      // Reports a worker that outlived the loop. It makes run end the process with the loop's code
      // 3 instead of returning.
      note_background_run_left_running();
      return 3;
    };
    run(argc, argv, steps);
    std::exit(0);  // not reached: run ends the process itself
  };
  // A run that returned would reach the exit with code 0 and fail here. The empty pattern accepts
  // any error output.
  EXPECT_EXIT(quit_with_a_stuck_worker(), testing::ExitedWithCode(3), "");
}

TEST(Startup, ConsoleLineIsWrittenWhenTheLoggerFails) {
  std::ostringstream console;
  StartupSteps steps;
  steps.make_controller = []() -> std::unique_ptr<Controller> {
    throw RuntimeError("no controller");
  };
  // Throws a plain standard exception, so run has to survive a logger that fails with something
  // other than the program's own error types.
  steps.log_critical = [](const std::string&) { throw std::runtime_error("log file gone"); };
  steps.console = &console;
  EXPECT_EQ(run(argc, argv, steps), 1);
  EXPECT_EQ(console.str(), std::string(kStartupFailedPrefix) + "no controller\n");
}

TEST(Startup, AFailureOfTheApplicationObjectIsFatalToo) {
  std::ostringstream console;
  // No log_critical is given in this test, so the record takes run's default way to the log, where
  // the capture picks it up.
  test::LogCapture logs;
  StartupSteps steps;
  steps.make_controller = [] { return std::make_unique<Controller>(no_reader); };
  steps.run_app = [](QtfaceApp&) -> int { throw RuntimeError("panel failed"); };
  steps.console = &console;
  EXPECT_EQ(run(argc, argv, steps), 1);
  // The trace names where the failure was raised, then its kind and text.
  EXPECT_TRUE(
      logs.contains("Fatal startup error:\nTraceback (most recent call last):\n"
                    "  File \"startup_test.cpp\", line "));
  // The leading newline asks for the kind and text on a line of their own below the trace.
  EXPECT_TRUE(logs.contains("\nRuntimeError: panel failed"));
}

TEST(Startup, ReusesTheApplicationStylesItAndClosesTheSessionAtQuit) {
  QApplication* existing = qApp;
  std::vector<std::string> telemetry;
  StartupSteps steps;
  steps.make_controller = [] { return std::make_unique<Controller>(no_reader); };
  steps.make_telemetry = [&] { return std::make_unique<RecordingTelemetry>(&telemetry); };
  steps.machine_id = [] { return std::string("abc123"); };
  QApplication* seen = nullptr;
  steps.run_app = [&](QtfaceApp& app) {
    seen = app.app;
    QTimer quit;
    QObject::connect(&quit, &QTimer::timeout, [] { QCoreApplication::exit(0); });
    // The timer repeats, and an exit asked for before the loop runs has no effect, so a later tick
    // still ends it.
    quit.start(20);
    return app.app->exec();
  };
  EXPECT_EQ(run(argc, argv, steps), 0);
  // run must use the application object that already exists, as Qt allows one at a time.
  EXPECT_EQ(seen, existing);
  // The installed style wraps another one, so the cast finds the wrapper and baseStyle the Fusion
  // style below it.
  const auto* style = dynamic_cast<const DarkThemeStyle*>(QApplication::style());
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->baseStyle()->name().toLower(), "fusion");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window).name(), "#272829");
  EXPECT_EQ(telemetry, (std::vector<std::string>{"start abc123", "end abc123"}));
}

// An application object given to run outlives it: a later quit must not
// reach the session of a run that has ended.
TEST(Startup, AnEndedRunLeavesNoSessionEndBehind) {
  std::vector<std::string> first, second;
  // The telemetry lambda copies the pointer `calls`; a reference to this parameter would dangle
  // once the steps are returned.
  const auto steps_for = [](std::vector<std::string>* calls, std::function<int(QtfaceApp&)> body) {
    StartupSteps steps;
    steps.make_controller = [] { return std::make_unique<Controller>(no_reader); };
    steps.make_telemetry = [calls] { return std::make_unique<RecordingTelemetry>(calls); };
    steps.machine_id = [] { return std::string("abc123"); };
    steps.run_app = std::move(body);
    return steps;
  };
  EXPECT_EQ(run(argc, argv, steps_for(&first, [](QtfaceApp&) { return 0; })), 0);
  EXPECT_EQ(run(argc, argv,
                steps_for(&second,
                          [](QtfaceApp& app) {
                            QTimer::singleShot(10, [] { QCoreApplication::exit(0); });
                            return app.app->exec();
                          })),
            0);
  // The first run never entered an event loop, so nothing quit and no end was recorded. If its
  // handler were still attached to the shared application, the second run's quit would add "end
  // abc123" here.
  EXPECT_EQ(first, (std::vector<std::string>{"start abc123"}));
  EXPECT_EQ(second, (std::vector<std::string>{"start abc123", "end abc123"}));
}

TEST(QtfaceApp, RunShowsTheWindowMaximisedClosesTheSplashAndReturnsTheLoopCode) {
  Controller controller(no_reader);
  // Cleared first, so the "1" checked below was set by building QtfaceApp.
  qunsetenv("QT_ENABLE_HIGHDPI_SCALING");
  // The QPointer turns null when the splash is deleted, which lets the test see the deletion
  // without touching freed memory.
  QPointer<QSplashScreen> splash = new QSplashScreen(QPixmap(10, 10));
  splash->setAccessibleName("Verdexa is starting");
  splash->show();
  QMainWindow* built = nullptr;
  QtfaceApp app(controller, qApp, splash, [&](Controller&) {
    auto w = std::make_unique<QMainWindow>();
    // Ownership goes to the app with the return, so this raw pointer may be used only while `app`
    // lives.
    built = w.get();
    return w;
  });
  EXPECT_EQ(qgetenv("QT_ENABLE_HIGHDPI_SCALING"), "1");
  EXPECT_EQ(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), "1");
  // Repeated: the splash's finish processes events before the loop runs.
  QTimer quit;
  // A code other than 0 shows that run passes on the loop's result.
  QObject::connect(&quit, &QTimer::timeout, [] { QCoreApplication::exit(3); });
  quit.start(20);
  EXPECT_EQ(app.run(), 3);
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(built->windowState() & Qt::WindowMaximized);
  // The splash is gone, also from what assistive technology reads.
  EXPECT_EQ(app.splash, nullptr);
  EXPECT_TRUE(splash.isNull());
  // Walks what assistive technology sees directly below the application; a splash that was merely
  // hidden could still be listed there.
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(qApp);
  for (int i = 0; i < root->childCount(); ++i) {
    EXPECT_NE(root->child(i)->text(QAccessible::Name), "Verdexa is starting");
  }
  EXPECT_EQ(QApplication::applicationName(), "Verdexa");
  // The version is spelled out, so this line changes together with the program's version.
  EXPECT_EQ(QApplication::applicationVersion(), "1.8.33");
}

TEST(GuardedApplication, AnExceptionInAnEventHandlerIsLoggedNotFatal) {
  test::LogCapture logs;
  // A handler that throws counts as not having handled the event, hence false; without a failure
  // the handler's own result comes back, as the last check shows.
  EXPECT_FALSE(GuardedApplication::guarded([]() -> bool { throw RuntimeError("slot broke"); }));
  EXPECT_TRUE(
      logs.contains("GuardedApplication.notify: Unhandled error in an event handler - slot broke"));
  EXPECT_TRUE(GuardedApplication::guarded([] { return true; }));
}

}  // namespace
}  // namespace vx

#pragma once
// The application object: names the application, sets the icon, builds and
// shows the main window maximised, lets the splash go and runs the event
// loop. The start-up routine creates it with the controller, the Qt
// application and the splash.
#include <QApplication>
#include <functional>
#include <memory>

class QMainWindow;
class QSplashScreen;

namespace vx {

class Controller;

// The program's QApplication: an exception that escapes an event handler is
// logged and the event counts as not handled, instead of ending the program.
class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
  // Runs one delivery; an exception is logged and gives false.
  static bool guarded(const std::function<bool()>& deliver);
};

// Fits the window process's threads to what its limits on tasks leave (a
// user's process limit, a control group's), once, before the window is
// built: Qt's thread pool, which draws the thumbnails and Qt's own large
// pictures and loses a task whose thread it cannot start, gets a few
// threads made now that never expire; the engine's loops are fitted to the
// rest (fit_threads_to_process_limits), one thread kept for the worker a
// panel starts.
void fit_window_threads_to_process_limits();

class QtfaceApp {
 public:
  using WindowFactory = std::function<std::unique_ptr<QMainWindow>(Controller&)>;

  // Sets QT_ENABLE_HIGHDPI_SCALING and QT_AUTO_SCREEN_SCALE_FACTOR to "1".
  // Without `make_window` the program's MainWindow is built.
  explicit QtfaceApp(Controller& controller, QApplication* app = nullptr,
                     QSplashScreen* splash = nullptr, WindowFactory make_window = {});
  ~QtfaceApp();

  // Runs the program until it quits; returns the event loop's exit code.
  int run();

  Controller& controller;
  QApplication* app;
  std::unique_ptr<QSplashScreen> splash;
  std::unique_ptr<QMainWindow> window;

 private:
  WindowFactory make_window_;
  std::unique_ptr<QApplication> owned_app_;
};

}  // namespace vx

/*
 * Starts and runs the window program. run() takes the given QApplication, the existing one or a
 * new GuardedApplication, then shows the splash, builds the window and enters the event loop.
 * GuardedApplication keeps exceptions of event handlers out of that loop. Fitting the threads is a
 * separate step that run() does not call; it divides scarce threads between Qt's global pool and
 * the engine's loops.
 */
#include "ui/shell/qtface_app.h"

#include <QFileInfo>
#include <QThreadPool>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/thread_limits.h"
#include "core/ui_kit.h"
#include "core/version_info.h"
#include "ui/qt_bindings.h"
#include "ui/shell/app_window.h"
#include "ui/shell/splash_view.h"

namespace vx {

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  return guarded([&] { return QApplication::notify(receiver, event); });
}

bool GuardedApplication::guarded(const std::function<bool()>& deliver) {
  try {
    return deliver();
  } catch (const std::exception& e) {
    logger.error(
        std::string("GuardedApplication.notify: Unhandled error in an event handler - ") + e.what(),
        e);
  } catch (...) {
    logger.error("GuardedApplication.notify: Unhandled error in an event handler - unknown error");
  }
  return false;
}

namespace {

// Holds the pool's first tasks until each has a thread of its own.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

}  // namespace

void fit_window_threads_to_process_limits() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::optional<ThreadRoom> room = thread_room();
    // Without a known limit, or with ample room, Qt's pool keeps its own settings.
    if (!room || room->threads >= kAmpleThreadRoom) {
      fit_threads_to_process_limits(room);
      return;
    }
    QThreadPool* pool = QThreadPool::globalInstance();
    // A quarter of the room goes to the pool: room for 12 gives 3, and room for 3 gives 0, raised
    // to 1. The inner max keeps the upper bound from falling below the lower one, which clamp
    // requires.
    const size_t wanted =
        std::clamp<size_t>(room->threads / 4, 1, std::max(pool->maxThreadCount(), 1));
    // The pool's, and one for a panel's worker.
    fit_threads_to_process_limits(room, wanted + 1);
    if (room->threads == 0) {
      logger.error("Threads: this process may start no more threads (" + room->limit +
                   "); large pictures cannot be drawn");
      return;
    }
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(static_cast<int>(wanted));
    auto gate = std::make_shared<Gate>();
    const size_t before = threads_of_this_process();
    // Each task blocks at the gate, so no thread falls idle and the pool has to start another one
    // for the next task.
    for (size_t i = 0; i < wanted; ++i) {
      pool->start([gate] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
      });
    }
    const size_t after = threads_of_this_process();
    // The count may also have fallen meanwhile; the unsigned subtraction would then wrap.
    const size_t made = after > before ? after - before : 0;
    {
      // Set under the lock, so a task between its test and its wait cannot miss the notification.
      // The tasks share ownership of the gate because they may wake after this function has
      // returned.
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->open = true;
    }
    gate->opened.notify_all();
    if (made < wanted) {
      logger.error("Threads: " + std::to_string(made) + " of the " + std::to_string(wanted) +
                   " threads of the window's pool could be started (" + room->limit + ")");
    } else {
      logger.info("Threads: the window's pool runs on " + std::to_string(wanted) + " thread" +
                  (wanted == 1 ? "" : "s") + " (" + room->limit + ")");
    }
  });
}

QtfaceApp::QtfaceApp(Controller& controller_, QApplication* app_, QSplashScreen* splash_,
                     WindowFactory make_window)
    : controller(controller_), app(app_), splash(splash_), make_window_(std::move(make_window)) {
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");
  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
}

QtfaceApp::~QtfaceApp() {
  // Member destruction alone would delete owned_app_ first, as it is declared last, but widgets
  // must go while the QApplication still exists.
  window.reset();
  splash.reset();
}

int QtfaceApp::run() {
  if (!app) {
    app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
      // QApplication keeps references to argc and argv, so they must live as long as it does.
      static int argc = 1;
      static char name[] = "verdexa";
      static char* argv[] = {name, nullptr};
      owned_app_ = std::make_unique<GuardedApplication>(argc, argv);
      app = owned_app_.get();
    }
  }
  QApplication::setApplicationName(QString::fromUtf8(PROGRAM_TITLE.data(), PROGRAM_TITLE.size()));
  QApplication::setApplicationVersion(
      QString::fromUtf8(PROGRAM_VERSION.data(), PROGRAM_VERSION.size()));
  // High-resolution pixmaps are always on in Qt 6.
  const QString icon = QString::fromStdString(get_resource_path("resources/verdExa_Logo_v2.ico"));
  if (QFileInfo::exists(icon)) QApplication::setWindowIcon(QIcon(icon));
  if (!splash) splash.reset(show_splash(*app));
  window = make_window_ ? make_window_(controller) : std::make_unique<MainWindow>(controller);
  window->showMaximized();
  if (splash) {
    // A closed splash would stay a window on the accessibility tree.
    splash->finish(window.get());
    splash.reset();
  }
  return app->exec();
}

}  // namespace vx

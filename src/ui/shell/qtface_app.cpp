#include "ui/shell/qtface_app.h"

#include <QFileInfo>
#include <exception>
#include <string>

#include "core/logger.h"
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

QtfaceApp::QtfaceApp(Controller& controller_, QApplication* app_, QSplashScreen* splash_,
                     WindowFactory make_window)
    : controller(controller_), app(app_), splash(splash_), make_window_(std::move(make_window)) {
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");
  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
}

QtfaceApp::~QtfaceApp() {
  window.reset();
  splash.reset();
}

int QtfaceApp::run() {
  if (!app) {
    app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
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

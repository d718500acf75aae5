/*
 * Puts up the start-up picture, sized to the screen in use, before the event loop runs.
 */
#include "ui/shell/splash_view.h"

#include <QFileInfo>
#include <QScreen>
#include <limits>

#include "core/ui_kit.h"
#include "ui/qt_bindings.h"

namespace vx {

// The fraction is cut off: 1079 gives 431.6 and so 431.
int splash_height_limit(int available_height) { return static_cast<int>(available_height * 0.4); }

QSplashScreen* show_splash(QApplication& app) {
  const QString splash_path =
      QString::fromStdString(get_resource_path("resources/verdExa_Logo_by_bren.jpeg"));
  if (!QFileInfo::exists(splash_path)) return nullptr;
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all the limit is the largest int, so the picture keeps its size.
  const int max_height = screen ? splash_height_limit(screen->availableGeometry().height())
                                : std::numeric_limits<int>::max();
  QPixmap picture(splash_path);
  if (picture.height() > max_height) {
    picture = picture.scaledToHeight(max_height, Qt::SmoothTransformation);
  }
  auto* splash = new QSplashScreen(picture, Qt::WindowStaysOnTopHint);
  splash->setAccessibleName("Verdexa is starting");
  splash->show();
  splash->showMessage("Loading...", Qt::AlignBottom | Qt::AlignCenter, Qt::white);
  // No event loop is running yet, so the splash is painted only if pending events are handled
  // here.
  app.processEvents();
  return splash;
}

}  // namespace vx

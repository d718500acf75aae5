/*
 * Tests the splash screen, first its height limit as plain arithmetic and then the window made
 * from a picture file. The resource folder is redirected to a temporary one before show_splash
 * runs, so a test sees only the pictures it wrote itself.
 */
#include "ui/shell/splash_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPixmapCache>
#include <QScreen>
#include <QSplashScreen>
#include <cstdlib>
#include <memory>

#include "support/temp_dir.h"
#include "ui/shell/shell_fakes.h"

namespace vx {
namespace {

TEST(SplashView, HeightLimitIsTheWholePartOfFortyPercent) {
  EXPECT_EQ(splash_height_limit(1040), 416);
  // Forty percent of 1053 is 421.2, and the fraction is dropped.
  EXPECT_EQ(splash_height_limit(1053), 421);
  EXPECT_EQ(splash_height_limit(0), 0);
}

TEST(SplashView, MissingPictureGivesNoWindow) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "resources");
  test::ScopedResourceFolder rf(dir.path());
  EXPECT_EQ(show_splash(*qApp), nullptr);
}

TEST(SplashView, PictureIsShownUnscaledBelowTheLimitAndScaledAbove) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "resources");
  test::ScopedResourceFolder rf(dir.path());
  const QString path =
      QString::fromStdString((dir / "resources/verdExa_Logo_by_bren.jpeg").string());
  const int limit =
      splash_height_limit(QGuiApplication::primaryScreen()->availableGeometry().height());
  // The heights lie below, at and above the limit. The picture is square, so comparing the width
  // as well shows that scaling keeps the proportions: at twice the limit both sides come out as
  // the limit.
  for (int height : {limit - 10, limit, limit * 2}) {
    SCOPED_TRACE(height);
    QImage img(height, height, QImage::Format_RGB32);
    img.fill(Qt::darkGreen);
    ASSERT_TRUE(img.save(path, "JPEG"));
    QPixmapCache::clear();  // same file name, same second
    std::unique_ptr<QSplashScreen> splash(show_splash(*qApp));
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(splash->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(splash->message(), "Loading...");
    EXPECT_EQ(splash->pixmap().height(), std::min(height, limit));
    EXPECT_EQ(splash->pixmap().width(), std::min(height, limit));
  }
}

}  // namespace
}  // namespace vx

#include "ui/platform/dark_caption.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace vx {
namespace {

TEST(DarkTitleBarFilter, ActsOnWindowIdChangesOfTopLevelWidgetsOnly) {
  std::vector<QWidget*> applied;
  DarkTitleBarFilter filter(nullptr, [&](QWidget* w) { applied.push_back(w); });
  QWidget window;
  QWidget child(&window);
  QTimer not_a_widget;
  QEvent winid(QEvent::WinIdChange);
  QEvent other(QEvent::Show);

  EXPECT_FALSE(filter.eventFilter(&window, &winid));
  EXPECT_FALSE(filter.eventFilter(&window, &other));
  EXPECT_FALSE(filter.eventFilter(&child, &winid));
  EXPECT_FALSE(filter.eventFilter(&not_a_widget, &winid));
  EXPECT_EQ(applied, std::vector<QWidget*>{&window});
}

TEST(DarkTitleBarFilter, InstalledOnTheApplicationItSeesNewWindows) {
  std::vector<QWidget*> applied;
  DarkTitleBarFilter filter(nullptr, [&](QWidget* w) { applied.push_back(w); });
  qApp->installEventFilter(&filter);
  {
    QDialog dialog;
    dialog.winId();  // creates the native window
    EXPECT_NE(std::find(applied.begin(), applied.end(), &dialog), applied.end());
  }
  qApp->removeEventFilter(&filter);
}

TEST(DarkTitleBarFilter, TitleBarCallDoesNothingHere) {
  QWidget w;
  EXPECT_NO_FATAL_FAILURE(_apply_dark_titlebar(&w));
  EXPECT_NO_FATAL_FAILURE(_apply_dark_titlebar(nullptr));
}

}  // namespace
}  // namespace vx

/*
 * Checks an event filter that hands a top-level widget to a callback when its native window
 * identifier changes. The first test calls the filter directly, the second installs it on the
 * application, and the third runs the default callback and compares the dialog before and after.
 * Filters on the application see an event before those on the receiving object.
 */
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
  // The same event as for the window, but this widget has a parent and is no window of its own, so
  // the list must not grow.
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
    // Searched inside the block, while the dialog still exists, and not compared as a whole list:
    // an application filter may also be called for other widgets.
    EXPECT_NE(std::find(applied.begin(), applied.end(), &dialog), applied.end());
  }
  qApp->removeEventFilter(&filter);
}

// Records the events a window receives after the application's filters.
class EventRecorder : public QObject {
 public:
  std::vector<QEvent::Type> seen;
  bool eventFilter(QObject*, QEvent* event) override {
    seen.push_back(event->type());
    return false;
  }
};

TEST(DarkTitleBarFilter, TheRealFilterLetsEveryEventThroughAndLeavesTheWindowAsItWas) {
  DarkTitleBarFilter filter;  // the program's own title-bar function
  qApp->installEventFilter(&filter);
  QDialog dialog;
  dialog.setWindowTitle("Mask settings");
  // Read before the native window exists, so the comparisons at the end also cover its creation.
  const auto flags = dialog.windowFlags();
  const auto palette = dialog.palette();
  EventRecorder recorder;
  dialog.installEventFilter(&recorder);

  dialog.winId();  // the native window: a window-identifier change goes through the filter
  QEvent show(QEvent::Show);
  EXPECT_FALSE(filter.eventFilter(&dialog, &show));
  QEvent winid(QEvent::WinIdChange);
  EXPECT_FALSE(filter.eventFilter(&dialog, &winid));
  EXPECT_FALSE(filter.eventFilter(nullptr, &winid));
  QApplication::sendEvent(&dialog, &winid);
  qApp->removeEventFilter(&filter);

  // Had the filter returned true for this event, Qt would have stopped there and the recorder
  // would hold no such entry.
  EXPECT_NE(std::find(recorder.seen.begin(), recorder.seen.end(), QEvent::WinIdChange),
            recorder.seen.end());
  EXPECT_EQ(dialog.windowFlags(), flags);
  EXPECT_EQ(dialog.palette(), palette);
  EXPECT_EQ(dialog.windowTitle(), "Mask settings");
  EXPECT_FALSE(dialog.testAttribute(Qt::WA_DontShowOnScreen));
}

}  // namespace
}  // namespace vx

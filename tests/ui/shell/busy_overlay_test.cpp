/*
 * Drives a progress overlay through its text messages and checks what the user would see. Commands
 * such as SET_TOTAL_STEPS and SET_RANGE set up the progress arithmetic, while a plain text
 * replaces the status and counts as one step. Most cases send messages through the fixture and
 * compare the label and bar afterwards, so the order of messages matters. The later cases cover
 * hiding, cancelling, geometry and the blocking of keyboard input between start() and stop().
 */
#include "ui/shell/busy_overlay.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

namespace vx {
namespace {

// What the overlay displays at one moment. `bar` is the progress bar's raw format string and
// `value` its integer position, so the two can differ: "66.7%" goes with 66.
struct Shown {
  std::string text;
  std::string bar;
  int value;
};

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    parent.resize(800, 700);
    // The parent widget owns the overlay and deletes it when the fixture is destroyed, so there is
    // no delete here.
    overlay = new CancellableProgressOverlay(&parent, "Generating results...");
  }
  Shown shown() const {
    return {overlay->status->text().toStdString(), overlay->progress_bar->format().toStdString(),
            overlay->progress_bar->value()};
  }
  void send(std::initializer_list<const char*> messages) {
    for (const char* m : messages) overlay->set_status(m);
  }

  QWidget parent;
  CancellableProgressOverlay* overlay;
};

TEST_F(OverlayTest, StartsHiddenWithTheInitialTextAndAnEmptyBar) {
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_EQ(overlay->parentWidget(), &parent);
  EXPECT_FALSE(overlay->isWindow());
  EXPECT_EQ(shown().text, "Generating results...");
  EXPECT_EQ(shown().bar, "%p%");
  EXPECT_EQ(overlay->cancel_btn->text(), "Cancel");
  // A local child is fine here: it is destroyed before `parent` and takes itself off the parent's
  // child list.
  CancellableProgressOverlay plain(&parent);
  EXPECT_EQ(plain.status->text(), "Working...");
}

TEST_F(OverlayTest, StepCountsMoveTheBarAndStopAtTheCount) {
  send({"SET_TOTAL_STEPS:3", "a"});
  EXPECT_EQ(shown().bar, "33.3%");
  // The position is cut, not rounded: two of three steps print as 66.7% but give 66.
  EXPECT_EQ(shown().value, 33);
  send({"b"});
  EXPECT_EQ(shown().bar, "66.7%");
  EXPECT_EQ(shown().value, 66);
  // The fourth text exceeds the count of three: the label still changes, but the step stays at 3
  // and the bar at 100.0%.
  send({"c", "d"});
  EXPECT_EQ(shown().bar, "100.0%");
  EXPECT_EQ(overlay->current_step, 3);
  EXPECT_EQ(shown().text, "d");
}

TEST_F(OverlayTest, ZeroStepCountIsOneStep) {
  send({"SET_TOTAL_STEPS:0", "only"});
  EXPECT_EQ(overlay->total_steps, 1);
  EXPECT_EQ(shown().bar, "100.0%");
}

TEST_F(OverlayTest, UnreadableCommandsAreShownAsTextAndCountOneStep) {
  // Four steps leave room for the three bad messages below; at the cap, current_step would no
  // longer rise by one.
  send({"SET_TOTAL_STEPS:4"});
  for (const char* m : {"SET_TOTAL_STEPS:2.5", "SET_TOTAL_STEPS:", "SET_RANGE:10"}) {
    SCOPED_TRACE(m);
    const long long before = overlay->current_step;
    send({m});
    EXPECT_EQ(shown().text, m);
    EXPECT_EQ(overlay->current_step, before + 1);
    EXPECT_EQ(overlay->total_steps, 4);
    EXPECT_FALSE(overlay->range_mode);
  }
}

TEST_F(OverlayTest, RangeTakesTheFirstTwoNumbers) {
  send({"SET_RANGE:10:20:30"});
  EXPECT_TRUE(overlay->range_mode);
  EXPECT_EQ(overlay->progress_range_start, 10.0);
  EXPECT_EQ(overlay->progress_range_end, 20.0);
  EXPECT_EQ(shown().bar, "10.0%");
}

TEST_F(OverlayTest, RangeWithoutCountChangesOnlyTheText) {
  send({"SET_TOTAL_STEPS:5", "x", "SET_RANGE:12.5:40"});
  EXPECT_EQ(shown().bar, "12.5%");
  EXPECT_EQ(shown().value, 12);
  // A new range drops the earlier count of 5, so later texts have no step size and leave the bar
  // at the range's start.
  EXPECT_EQ(overlay->total_steps, 0);
  send({"file step"});
  EXPECT_EQ(shown().text, "file step");
  EXPECT_EQ(shown().bar, "12.5%");
  EXPECT_EQ(shown().value, 12);
}

TEST_F(OverlayTest, CountDividesTheRange) {
  // Each step is worth (50 - 20) / 4 = 7.5 points, counted from 20.
  send({"SET_RANGE:20:50", "SET_TOTAL_STEPS:4"});
  EXPECT_EQ(shown().bar, "20.0%");
  EXPECT_EQ(shown().value, 20);
  std::vector<std::pair<std::string, int>> seen;
  for (int i = 0; i < 4; ++i) {
    send({"region"});
    seen.emplace_back(shown().bar, shown().value);
  }
  const std::vector<std::pair<std::string, int>> expected{
      {"27.5%", 27}, {"35.0%", 35}, {"42.5%", 42}, {"50.0%", 50}};
  EXPECT_EQ(seen, expected);
}

TEST_F(OverlayTest, FileLineStandsAboveStatusTexts) {
  // Neither the file line nor STATUS_ONLY counts as a step. The empty status leaves "A" with its
  // line break.
  send({"SET_TOTAL_STEPS:2", "SET_FILE_INFO:A", "STATUS_ONLY:"});
  EXPECT_EQ(shown().text, "A\n");
  EXPECT_EQ(overlay->current_step, 0);
  send({"step"});
  EXPECT_EQ(shown().text, "A\nstep");
  // An empty file name removes the upper line, break included.
  send({"SET_FILE_INFO:", "next"});
  EXPECT_EQ(shown().text, "next");
}

TEST_F(OverlayTest, StopFillsTheBarAndKeepsItsText) {
  overlay->start();
  send({"SET_TOTAL_STEPS:3", "a", "b"});
  overlay->stop();
  EXPECT_EQ(shown().value, 100);
  // Only the position jumps to 100; the printed percentage stays at the last step reached.
  EXPECT_EQ(shown().bar, "66.7%");
  EXPECT_FALSE(overlay->isVisible());
}

TEST_F(OverlayTest, CancelIsSignalledOnce) {
  // A child widget is visible only while its parent is, which the last check relies on.
  parent.show();
  overlay->start();
  QSignalSpy spy(overlay, &CancellableProgressOverlay::cancel_requested);
  QTest::mouseClick(overlay->cancel_btn, Qt::LeftButton);
  // The first click disables the button, so this one emits nothing. The overlay stays up, as
  // cancelling doesn't stop it.
  QTest::mouseClick(overlay->cancel_btn, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(overlay->cancel_btn->text(), "Cancelling...");
  EXPECT_FALSE(overlay->cancel_btn->isEnabled());
  EXPECT_TRUE(overlay->isVisible());
}

TEST_F(OverlayTest, CoversTheParentAndFollowsItsSize) {
  // One pixel narrower than the 500-wide container, so centring gives -0.5, which must round down
  // to -1 rather than to 0.
  parent.resize(499, 700);
  parent.show();
  overlay->start();
  EXPECT_EQ(overlay->geometry(), QRect(0, 0, 499, 700));
  EXPECT_EQ(overlay->container->x(), -1);
  EXPECT_EQ(overlay->container->width(), 500);
  parent.resize(1000, 900);
  QCoreApplication::processEvents();
  EXPECT_EQ(overlay->geometry(), QRect(0, 0, 1000, 900));
  EXPECT_EQ(overlay->container->x(), 250);
  EXPECT_EQ(overlay->container->y(), (900 - overlay->container->height()) / 2);
}

TEST(OverlayGeometry, PictureEdgeIsAThirdOfTheScreenAtLeast80) {
  // 1040 / 3 is cut to 346; 200 / 3 would give 66, so the minimum of 80 applies.
  EXPECT_EQ(CancellableProgressOverlay::picture_edge_for(1040), 346);
  EXPECT_EQ(CancellableProgressOverlay::picture_edge_for(200), 80);
}

TEST(OverlayInput, KeysAndShortcutsDoNotReachCoveredWidgets) {
  QMainWindow window;
  auto* edit = new QLineEdit(&window);
  window.setCentralWidget(edit);
  auto* action = new QAction("Quit", &window);
  action->setShortcut(QKeySequence("Ctrl+K"));
  window.addAction(action);
  QSignalSpy triggered(action, &QAction::triggered);
  window.resize(900, 800);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Focus and window shortcuts need an active window; without it the later checks could fail for
  // reasons unrelated to the overlay.
  QApplication::setActiveWindow(&window);
  edit->setFocus();

  auto* overlay = new CancellableProgressOverlay(&window);
  overlay->start();
  // The keys are sent straight to the covered field, so moving the focus to the cancel button
  // would not be enough to keep them out.
  QTest::keyClicks(edit, "abc");
  QTest::keyClick(&window, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(triggered.count(), 0);
  EXPECT_TRUE(overlay->cancel_btn->hasFocus());

  overlay->stop();
  // The same keys must work again after stop(), which also shows that the field and shortcut were
  // usable all along.
  QTest::keyClicks(edit, "abc");
  EXPECT_EQ(edit->text(), "abc");
  QTest::keyClick(&window, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(triggered.count(), 1);
}

}  // namespace
}  // namespace vx

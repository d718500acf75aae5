#include "ui/widgets/labeled_sliders.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QSignalSpy>
#include <QStyleOptionSlider>
#include <QTest>
#include <memory>
#include <string>

#include "core/ui_kit.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {
namespace {

template <class W>
std::unique_ptr<W> shown(int width = 320) {
  auto w = std::make_unique<W>();
  w->resize(width, 30);
  w->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  return w;
}

QRect single_handle(QSlider* s) {
  struct Access : QSlider {
    using QSlider::initStyleOption;
  };
  QStyleOptionSlider opt;
  void (QSlider::*init)(QStyleOptionSlider*) const = &Access::initStyleOption;
  (s->*init)(&opt);
  return s->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, s);
}

void drag(QWidget* w, QPoint from, QPoint to) {
  QTest::mousePress(w, Qt::LeftButton, {}, from);
  QTest::mouseMove(w, (from + to) / 2);
  QTest::mouseMove(w, to);
  QTest::mouseRelease(w, Qt::LeftButton, {}, to);
}

QColor colour(const std::string& hex) { return QColor(QString::fromStdString(hex)); }

TEST(LabeledSliders, ValuesAreHeldToTheRange) {
  LabeledSlider s;
  s.setRange(0, 30);
  s.setValue(50);
  EXPECT_EQ(s.value(), 30);
  s.setValue(-4);
  EXPECT_EQ(s.value(), 0);

  LabeledDoubleSlider d;
  d.setDecimals(2);
  d.setRange(0.0, 1.0);
  d.setValue(5.0);
  EXPECT_EQ(d.value(), 1.0);
  d.setValue(-1.0);
  EXPECT_EQ(d.value(), 0.0);
  d.setValue(0.5);
  d.setValue(std::nan(""));  // ignored
  EXPECT_EQ(d.value(), 0.5);

  LabeledRangeSlider r;
  r.setRange(0, 65535);
  r.setValue(-10, 70000);
  EXPECT_EQ(r.value(), std::make_pair(0, 65535));
  // Narrowing the range pulls the values in, and says so.
  QSignalSpy changed(&r, &LabeledRangeSlider::valueChanged);
  r.setRange(100, 200);
  EXPECT_EQ(r.value(), std::make_pair(100, 200));
  EXPECT_EQ(changed.count(), 1);

  LabeledDoubleRangeSlider dr;
  dr.setDecimals(1);
  dr.setRange(0.0, 10.0);
  dr.setValue(-3.0, 12.5);
  EXPECT_EQ(dr.value(), std::make_pair(0.0, 10.0));
}

TEST(LabeledSliders, DecimalValuesStayOnTheirGrid) {
  LabeledDoubleSlider d;
  d.setDecimals(1);
  d.setRange(0.0, 1.0);
  d.setValue(0.1 + 0.2);  // 0.30000000000000004
  EXPECT_EQ(d.value(), 0.3);
  EXPECT_EQ(d.label()->text(), "0.3");
  d.setValue(0.26);
  EXPECT_EQ(d.value(), 0.3);
  d.setDecimals(3);  // the value is kept
  d.setValue(0.1234);
  EXPECT_EQ(d.value(), 0.123);
  EXPECT_EQ(d.label()->text(), "0.123");

  // A range whose ends are off the grid keeps its values inside it.
  d.setDecimals(2);
  d.setRange(0.005, 0.996);
  d.setValue(0.0);
  EXPECT_EQ(d.value(), 0.01);
  d.setValue(1.0);
  EXPECT_EQ(d.value(), 0.99);

  // Steps are whole grid steps: 0.05 moves five hundredths per key.
  d.setRange(0.0, 1.0);
  d.setValue(0.2);
  d.setSingleStep(0.05);
  EXPECT_EQ(d.singleStep(), 0.05);
  QSignalSpy changed(&d, &LabeledDoubleSlider::valueChanged);
  QTest::keyClick(d.slider(), Qt::Key_Right);
  EXPECT_EQ(d.value(), 0.25);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toDouble(), 0.25);

  // A range too long for the track's whole numbers takes coarser steps
  // instead of overflowing.
  LabeledDoubleSlider wide;
  wide.setDecimals(4);
  wide.setRange(-1e12, 1e12);
  wide.setValue(123456.0);
  EXPECT_GE(wide.value(), -1e12);
  EXPECT_NEAR(wide.value(), 123456.0, 1e4);
}

TEST(LabeledSliders, RangeHandlesNeverCross) {
  LabeledRangeSlider r;
  r.setRange(0, 100);
  r.setValue(80, 20);
  EXPECT_EQ(r.value(), std::make_pair(20, 80));

  // Keys move the selected handle, up to the other one and no further.
  RangeSlider* track = r.slider();
  track->setSelectedHandle(RangeSlider::Handle::Lower);
  QTest::keyClick(track, Qt::Key_End);
  EXPECT_EQ(r.value(), std::make_pair(80, 80));
  QTest::keyClick(track, Qt::Key_Space);  // the upper handle now
  EXPECT_EQ(track->selectedHandle(), RangeSlider::Handle::Upper);
  QTest::keyClick(track, Qt::Key_Home);
  EXPECT_EQ(r.value(), std::make_pair(80, 80));
  QTest::keyClick(track, Qt::Key_Right);
  EXPECT_EQ(r.value(), std::make_pair(80, 81));
  // QSlider::setValue moves the selected handle too.
  track->setValue(95);
  EXPECT_EQ(r.value(), std::make_pair(80, 95));
}

TEST(LabeledSliders, RangeDragsReportOnceAndStopAtTheOtherHandle) {
  auto r = shown<LabeledRangeSlider>(400);
  r->setRange(0, 100);
  r->setValue(20, 60);
  RangeSlider* track = r->slider();
  QSignalSpy changed(r.get(), &LabeledRangeSlider::valueChanged);

  // The lower handle dragged past the upper one stops there; the labels
  // follow the drag, the value is told once, when the handle is let go.
  const QPoint grip = track->handleRect(20).center();
  const QPoint far = track->handleRect(90).center();
  QTest::mousePress(track, Qt::LeftButton, {}, grip);
  QTest::mouseMove(track, track->handleRect(40).center());
  QTest::mouseMove(track, far);
  EXPECT_EQ(r->lowerLabel()->text(), "60");
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(r->value(), std::make_pair(20, 60));
  QTest::mouseRelease(track, Qt::LeftButton, {}, far);
  EXPECT_EQ(r->value(), std::make_pair(60, 60));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toInt(), 60);
  EXPECT_EQ(changed[0][1].toInt(), 60);

  // Both handles on one spot: a drag toward the maximum takes the upper.
  drag(track, track->handleRect(60).center(), track->handleRect(75).center());
  EXPECT_EQ(r->value().first, 60);
  EXPECT_GT(r->value().second, 70);
}

TEST(LabeledSliders, DraggingTheSpanMovesOneHandleUnlessAskedOtherwise) {
  auto r = shown<LabeledRangeSlider>(400);
  r->setRange(0, 100);
  r->setValue(20, 80);
  RangeSlider* track = r->slider();
  EXPECT_FALSE(r->barMovesAllHandles());

  // Between the handles: the nearer handle (the lower one) jumps to the
  // press and follows the drag; the upper stays.
  drag(track, track->handleRect(35).center(), track->handleRect(45).center());
  EXPECT_EQ(r->value().second, 80);
  EXPECT_GE(r->value().first, 43);
  EXPECT_LE(r->value().first, 47);

  // On the groove outside: the nearer handle jumps there.
  QTest::mouseClick(track, Qt::LeftButton, {}, track->handleRect(95).center());
  EXPECT_GE(r->value().second, 93);
  EXPECT_LE(r->value().second, 97);

  // With the option on, the span moves as one and keeps its width.
  r->setValue(20, 60);
  r->setBarMovesAllHandles(true);
  drag(track, track->handleRect(40).center(), track->handleRect(55).center());
  const auto [lo, hi] = r->value();
  EXPECT_EQ(hi - lo, 40);
  EXPECT_GE(lo, 33);
  EXPECT_LE(lo, 37);
  // Held at the end of the range.
  drag(track, track->handleRect(60).center(), track->handleRect(100).center() + QPoint(50, 0));
  EXPECT_EQ(r->value(), std::make_pair(60, 100));
}

TEST(LabeledSliders, ValueLabelsShowTheValues) {
  auto s = shown<LabeledSlider>();
  s->setRange(0, 255);
  s->setValue(17);
  EXPECT_EQ(s->label()->text(), "17");
  // The label keeps the room of the widest value.
  const int width = s->label()->width();
  s->setValue(255);
  EXPECT_EQ(s->label()->text(), "255");
  EXPECT_EQ(s->label()->width(), width);

  LabeledDoubleRangeSlider dr;
  dr.setDecimals(2);
  dr.setRange(0.0, 1.0);
  dr.setValue(0.2, 0.8);
  EXPECT_EQ(dr.lowerLabel()->text(), "0.20");
  EXPECT_EQ(dr.upperLabel()->text(), "0.80");
  EXPECT_EQ(dr.value(), std::make_pair(0.2, 0.8));

  // A single-handle drag moves the label at once and reports at the end.
  s->setValue(0);
  QSignalSpy changed(s.get(), &LabeledSlider::valueChanged);
  QSlider* track = s->slider();
  const QPoint grip = single_handle(track).center();
  QTest::mousePress(track, Qt::LeftButton, {}, grip);
  QTest::mouseMove(track, grip + QPoint(60, 0));
  EXPECT_NE(s->label()->text(), "0");
  EXPECT_EQ(changed.count(), 0);
  QTest::mouseRelease(track, Qt::LeftButton, {}, grip + QPoint(60, 0));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(s->label()->text(), QString::number(s->value()));
}

// A reader hears both ends of a two-handle slider as the labels show them,
// not the one handle's position in slider units.
TEST(LabeledSliders, ReadersHearBothEndsOfARange) {
  const auto description = [](QWidget* track) {
    return QAccessible::queryAccessibleInterface(track)->text(QAccessible::Description);
  };
  LabeledDoubleRangeSlider dr;
  dr.setDecimals(2);
  dr.setRange(0.0, 1.0);
  dr.setControlName("Value Range");
  EXPECT_TRUE(description(dr.slider()).startsWith("0.00 to 1.00. "))
      << description(dr.slider()).toStdString();
  dr.setValue(0.25, 0.75);
  EXPECT_TRUE(description(dr.slider()).startsWith("0.25 to 0.75. "));
  dr.slider()->setFocus();
  QTest::keyClick(dr.slider(), Qt::Key_Right);
  EXPECT_EQ(description(dr.slider()).left(14), dr.lowerLabel()->text() + " to 0.75. ");
  EXPECT_NE(dr.lowerLabel()->text(), "0.25");

  LabeledRangeSlider r;
  r.setRange(0, 255);
  r.setValue(10, 200);
  r.setControlName("Hue Range");
  EXPECT_TRUE(description(r.slider()).startsWith("10 to 200. "));
  EXPECT_TRUE(description(r.slider()).contains("Space selects the other one"));
}

TEST(LabeledSliders, ClickPatchReachesTheTrack) {
  auto s = shown<LabeledSlider>(400);
  s->setRange(0, 100);
  s->setValue(90);
  patch_slider_click_to_position(s.get());
  QSignalSpy changed(s.get(), &LabeledSlider::valueChanged);
  QSlider* track = s->slider();
  QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(1, track->height() / 2));
  EXPECT_EQ(s->value(), 0);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(s->label()->text(), "0");

  auto d = shown<LabeledDoubleSlider>(400);
  d->setDecimals(2);
  d->setRange(0.0, 1.0);
  patch_slider_click_to_position(d.get());
  QSlider* dt = d->slider();
  QTest::mouseClick(dt, Qt::LeftButton, {}, QPoint(dt->width() - 1, dt->height() / 2));
  EXPECT_EQ(d->value(), 1.0);
}

TEST(LabeledSliders, TheStyleSheetDrawsTheTrack) {
  // The parameter forms' sheet reaches the track: 12 px handles, the filled
  // part green between the two handles only.
  auto r = shown<LabeledRangeSlider>(400);
  r->setStyleSheet(QString::fromStdString(labeled_slider_stylesheet()));
  r->setRange(0, 100);
  r->setValue(30, 70);
  RangeSlider* track = r->slider();
  EXPECT_EQ(track->handleRect(50).width(), 14);  // 12 px and the 1 px border
  const QImage img = track->grab().toImage();
  const int y = track->handleRect(50).center().y();
  const QColor green = colour(BrenlowColors::MID_GREEN.hex());
  const QColor grey = colour(BrenlowColors::LIGHT_GRAY.hex());
  EXPECT_EQ(img.pixelColor(track->handleRect(50).center().x(), y), green);
  EXPECT_EQ(img.pixelColor(track->handleRect(10).center().x(), y), grey);
  EXPECT_EQ(img.pixelColor(track->handleRect(90).center().x(), y), grey);
  EXPECT_EQ(img.pixelColor(track->handleRect(30).center().x(), y),
            colour(BrenlowColors::DARK_GREEN.hex()));

  // Accessible names for the composite, its track and its labels.
  r->setControlName("Hue Range");
  EXPECT_EQ(track->accessibleName(), "Hue Range");
  EXPECT_EQ(r->upperLabel()->accessibleName(), "Hue Range upper value");
  EXPECT_EQ(r->focusProxy(), track);
}

}  // namespace
}  // namespace vx

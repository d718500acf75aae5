#include "ui/widgets/waiting_spinner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx {
namespace {

struct Look {
  int lines;
  int length;
  int width;
  int inner;
  double roundness;
  double fade;
  double min_opacity;
  QColor color;
};

// The ring as it is meant to look with its head on line 0: each line a
// rounded bar, the ones behind the head fading over the trail.
QImage drawn_directly(const Look& k, const QColor& background) {
  const int size = (k.inner + k.length) * 2;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(background);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  const double radius = k.width / 2.0 * k.roundness / 100.0;
  const double fade_lines = std::max(1.0, std::ceil(k.lines * k.fade / 100.0));
  for (int i = 0; i < k.lines; ++i) {
    painter.save();
    painter.translate(k.inner + k.length, k.inner + k.length);
    painter.rotate(360.0 * i / k.lines);
    painter.translate(k.inner, 0);
    const int distance = (k.lines - i) % k.lines;
    const double alpha = distance == 0
                             ? 1.0
                             : std::max(k.min_opacity / 100.0,
                                        distance > fade_lines ? 0.0 : 1.0 - distance / fade_lines);
    QColor c = k.color;
    c.setAlphaF(static_cast<float>(alpha));
    painter.setBrush(c);
    painter.drawRoundedRect(QRectF(0, -k.width / 2.0, k.length, k.width), radius, radius,
                            Qt::AbsoluteSize);
    painter.restore();
  }
  return image;
}

QImage drawn_by(WaitingSpinnerWidget& spinner, const QColor& background) {
  QImage image(spinner.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(background);
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The largest difference of one channel between two images of one size.
int largest_difference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return largest;
}

TEST(WaitingSpinner, EachFrameLooksAsTheRingDrawnLineByLine) {
  const QColor dark("#1e1e1e");
  for (const Look& k : {Look{117, 35, 6, 35, 100.0, 55.0, 15.0, QColor("#3c8d40")},
                        Look{20, 10, 2, 10, 100.0, 80.0, 15.0, Qt::white},
                        Look{12, 20, 5, 8, 0.0, 30.0, 40.0, QColor(200, 80, 20, 90)}}) {
    SCOPED_TRACE(std::to_string(k.lines) + " lines");
    QWidget parent;
    parent.resize(400, 300);
    WaitingSpinnerWidget spinner(&parent, true, false);
    spinner.set_number_of_lines(k.lines);
    spinner.set_line_length(k.length);
    spinner.set_line_width(k.width);
    spinner.set_inner_radius(k.inner);
    spinner.set_roundness(k.roundness);
    spinner.set_trail_fade_percentage(k.fade);
    spinner.set_minimum_trail_opacity(k.min_opacity);
    spinner.set_color(Qt::red);
    spinner.start();
    // Drawn once in red, then in the colour asked for: nothing of the
    // first drawing stays.
    (void)drawn_by(spinner, dark);
    spinner.set_color(k.color);
    const QImage shown = drawn_by(spinner, dark);
    const QImage expected = drawn_directly(k, dark);
    ASSERT_EQ(shown.size(), expected.size());
    // Up to a few levels of rounding where many translucent lines overlap.
    EXPECT_LE(largest_difference(shown, expected), 4);
    // Stopped and started again it looks the same.
    spinner.stop();
    spinner.start();
    EXPECT_LE(largest_difference(drawn_by(spinner, dark), expected), 4);
  }
}

// A spinner disabling its window takes the focus from the control in it:
// when it stops, that control has the focus again; one the run disabled or
// hid hands it to the control before it in the Tab chain; one the run
// deleted leaves it nowhere.
TEST(WaitingSpinner, TheControlWithTheFocusHasItAgainWhenTheRingStops) {
  enum class Back { to_it, to_the_one_before, nowhere };
  struct Case {
    const char* what;
    bool started_twice;
    std::function<void(QLineEdit* focused)> meanwhile;
    Back back;
  };
  const auto nothing = [](QLineEdit*) {};
  const std::vector<Case> cases = {
      {"nothing else happens", false, nothing, Back::to_it},
      {"the run starts the ring again", true, nothing, Back::to_it},
      {"the control is disabled", false, [](QLineEdit* focused) { focused->setEnabled(false); },
       Back::to_the_one_before},
      {"the control is hidden", false, [](QLineEdit* focused) { focused->hide(); },
       Back::to_the_one_before},
      {"the control is deleted", false, [](QLineEdit* focused) { delete focused; }, Back::nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QPointer<QLineEdit> first = new QLineEdit(&window);
    QPointer<QLineEdit> second = new QLineEdit(&window);
    layout->addWidget(first);
    layout->addWidget(second);
    WaitingSpinnerWidget spinner(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    second->setFocus();
    ASSERT_TRUE(second->hasFocus());

    spinner.start();
    EXPECT_FALSE(window.isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), nullptr);  // what the disabling did
    if (c.started_twice) spinner.start();
    c.meanwhile(second);
    spinner.stop();
    EXPECT_TRUE(window.isEnabled());
    switch (c.back) {
      case Back::to_it: EXPECT_TRUE(second && second->hasFocus()); break;
      case Back::to_the_one_before: EXPECT_TRUE(first->hasFocus()); break;
      case Back::nowhere: EXPECT_EQ(QApplication::focusWidget(), nullptr); break;
    }
  }

  // A spinner that leaves its parent enabled leaves the focus alone.
  QWidget window;
  auto* edit = new QLineEdit(&window);
  WaitingSpinnerWidget spinner(&window, true, false);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  edit->setFocus();
  spinner.start();
  EXPECT_TRUE(edit->hasFocus());
  spinner.stop();
  EXPECT_TRUE(edit->hasFocus());
}

}  // namespace
}  // namespace vx

#pragma once
// The focus frame as the window draws it.
#include <QImage>
#include <QRect>
#include <QWidget>

#include "ui/shell/focus_ring.h"

namespace vx::test {

// The share of the outline just around `w` drawn in the focus frame's
// colour, as the window shows it.
inline double framed_share(QWidget* window, const QWidget* w) {
  QRect seen(w->mapTo(window, QPoint(0, 0)), w->size());
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    seen &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
  }
  const QRect outline =
      seen.adjusted(-FocusRing::kWidth, -FocusRing::kWidth, FocusRing::kWidth, FocusRing::kWidth);
  const QImage shot = window->grab(outline).toImage();
  if (seen.isEmpty() || shot.isNull()) return 0.0;
  int framed = 0, all = 0;
  const auto at = [&](int x, int y) {
    ++all;
    if (shot.pixelColor(x, y) == FocusRing::colour()) ++framed;
  };
  for (int x = 0; x < shot.width(); ++x) {
    at(x, 0);
    at(x, shot.height() - 1);
  }
  for (int y = 1; y + 1 < shot.height(); ++y) {
    at(0, y);
    at(shot.width() - 1, y);
  }
  return static_cast<double>(framed) / all;
}

}  // namespace vx::test

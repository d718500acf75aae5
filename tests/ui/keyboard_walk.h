#pragma once
// Keys as a keyboard gives them: to the open popup, else to the focus of
// the active window, and to nobody when no window is active or nothing has
// the focus. No pointer event is involved.
#include <QApplication>
#include <QTest>
#include <QWidget>

namespace vx::test {

// Whether a key pressed now reaches a widget.
inline bool keys_reach_a_widget() {
  return QApplication::activePopupWidget() ||
         (QApplication::activeWindow() && QApplication::focusWidget());
}

// Presses the key where the keyboard would send it, once the events of the
// window system (an activation) have come in; false (and nothing pressed)
// when it would reach nobody.
inline bool press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  if (!keys_reach_a_widget() && !QTest::qWaitFor(keys_reach_a_widget, 1000)) return false;
  QTest::keyClick(static_cast<QWidget*>(nullptr), key, modifiers);
  return true;
}

// Whether the keyboard focus is on `w` or inside it.
inline bool focus_in(const QWidget* w) {
  const QWidget* f = QApplication::focusWidget();
  return w && f && (f == w || w->isAncestorOf(f));
}

// Tab (Shift+Tab when `back`) until the focus is in `target`; false after
// `limit` presses or when a press would reach nobody.
inline bool tab_to(const QWidget* target, bool back = false, int limit = 400) {
  for (int i = 0; i < limit && !focus_in(target); ++i) {
    if (!press(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier)) return false;
  }
  return focus_in(target);
}

// Tab (or Shift+Tab) until the focus leaves `w`; false when it is still
// inside after `limit` presses.
inline bool tab_out_of(const QWidget* w, bool back = false, int limit = 60) {
  for (int i = 0; i < limit && focus_in(w); ++i) {
    if (!press(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier)) return false;
  }
  return !focus_in(w);
}

}  // namespace vx::test

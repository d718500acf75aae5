#pragma once
// A frame drawn around whatever widget has the keyboard focus, in every
// window of the program: the dark theme's style sheets draw none of their
// own for most controls.
#include <QColor>
#include <QPointer>
#include <QWidget>

namespace vx {

class FocusRing : public QWidget {
  Q_OBJECT

 public:
  // The ring's width outside the focused widget, in pixels.
  static constexpr int kWidth = 2;
  static QColor colour();

  // Starts following the application's focus (once; later calls do nothing).
  static void install();
  // The ring shown in `window`, if any.
  static FocusRing* of(QWidget* window);

  // The widget the ring surrounds.
  QWidget* target() const { return target_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit FocusRing(QWidget* window);
  void follow(QWidget* widget);
  void place();

  QPointer<QWidget> target_;
  QList<QPointer<QWidget>> watched_;
};

}  // namespace vx

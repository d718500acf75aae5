#pragma once
// Dark native title bars for every top-level window: one application-wide
// event filter sets the window manager's dark-mode attribute when a window
// gets its native handle. Only Windows has such an attribute; elsewhere the
// filter changes nothing.
#include <QObject>
#include <functional>

class QEvent;
class QWidget;

namespace vx {

// Sets the dark title-bar attribute on the widget's native window. Does
// nothing on systems without one; every failure is ignored.
void _apply_dark_titlebar(QWidget* widget);

class DarkTitleBarFilter : public QObject {
  Q_OBJECT

 public:
  using ApplyFn = std::function<void(QWidget*)>;
  explicit DarkTitleBarFilter(QObject* parent = nullptr, ApplyFn apply = _apply_dark_titlebar);

  // Calls the title-bar function for a top-level widget's window-identifier
  // change; never consumes an event (always false).
  bool eventFilter(QObject* obj, QEvent* event) override;

 private:
  ApplyFn apply_;
};

}  // namespace vx

#include "ui/shell/focus_ring.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPen>
#include <QScrollArea>

#include "core/ui_kit.h"

namespace vx {

namespace {
const char* const kRingName = "vx_focus_ring";

// A control the keyboard reaches is scrolled into sight in every view that
// holds it: a row's widget in an item view, a form's row in a scroll area.
// The pointer picks what is in sight already, and a press scrolls nothing.
void bring_into_sight(QWidget* widget) {
  if (QGuiApplication::mouseButtons() != Qt::NoButton) return;
  for (QWidget *child = widget, *parent = widget->parentWidget(); parent && !child->isWindow();
       child = parent, parent = parent->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(parent->parentWidget());
    if (!area || area->viewport() != parent) continue;
    if (auto* view = qobject_cast<QAbstractItemView*>(area)) {
      const QModelIndex at = view->indexAt(child->geometry().center());
      if (at.isValid()) view->scrollTo(at);
    } else if (auto* scroll = qobject_cast<QScrollArea*>(area)) {
      scroll->ensureWidgetVisible(widget, 0, 0);
    }
  }
}

// The part of `widget` its ancestors leave in sight, in `window`'s
// coordinates. Unlike visibleRegion() it keeps what the widget's own
// children cover: a scroll area is all viewport and scroll bars.
QRect in_sight(const QWidget* widget, const QWidget* window) {
  QRect seen(widget->mapTo(window, QPoint(0, 0)), widget->size());
  for (const QWidget* w = widget->parentWidget(); w && w != window; w = w->parentWidget()) {
    seen &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
  }
  return seen & window->rect();
}
}  // namespace

QColor FocusRing::colour() {
  return QColor(QString::fromStdString(BrenlowColors::LIGHT_GREEN.hex()));
}

FocusRing::FocusRing(QWidget* window) : QWidget(window) {
  setObjectName(kRingName);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  hide();
}

void FocusRing::install() {
  static bool installed = false;
  if (installed || !qApp) return;
  installed = true;
  QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget* old, QWidget* now) {
    if (old && old->window() != (now ? now->window() : nullptr)) {
      if (FocusRing* ring = of(old->window())) ring->follow(nullptr);
    }
    if (!now) return;
    QWidget* window = now->window();
    // Menus and drop-down lists mark their current entry themselves.
    if (window->windowType() == Qt::Popup) return;
    bring_into_sight(now);
    FocusRing* ring = of(window);
    if (!ring) ring = new FocusRing(window);
    ring->follow(now);
  });
}

FocusRing* FocusRing::of(QWidget* window) {
  if (!window) return nullptr;
  return window->findChild<FocusRing*>(kRingName, Qt::FindDirectChildrenOnly);
}

void FocusRing::follow(QWidget* widget) {
  for (const auto& w : watched_) {
    if (w) w->removeEventFilter(this);
  }
  watched_.clear();
  target_ = widget;
  if (!widget || widget == this) {
    hide();
    return;
  }
  // The widget and its ancestors: any of them moving or resizing moves it.
  for (QWidget* w = widget; w && w != parentWidget(); w = w->parentWidget()) {
    w->installEventFilter(this);
    watched_.push_back(w);
  }
  place();
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::LayoutRequest: place(); break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void FocusRing::place() {
  QWidget* window = parentWidget();
  if (!target_ || !window || !target_->isVisible() || target_->window() != window) {
    hide();
    return;
  }
  // Only the part in sight (a widget scrolled half out shows half a ring).
  const QRect seen = in_sight(target_, window);
  if (seen.isEmpty()) {
    hide();
    return;
  }
  setGeometry(seen.adjusted(-kWidth, -kWidth, kWidth, kWidth));
  show();
  raise();
  update();
}

void FocusRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPen pen(colour());
  pen.setWidth(kWidth);
  pen.setJoinStyle(Qt::MiterJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const int half = kWidth / 2;
  p.drawRect(rect().adjusted(half, half, -half, -half));
}

}  // namespace vx

/*
 * Shows a dimming layer with a progress panel over its parent widget and turns a running
 * operation's text messages into bar and label changes. Messages enter through set_status(), which
 * parses each one and either stores file information, sets a percentage range or step total, or
 * shows text; a step message also moves the bar through increment_progress(). start() shows the
 * layer, remembers the focused widget and puts an event filter on the application, and stop()
 * undoes this. Cancel merely emits a signal, so the owner has to end the work and call stop(). The
 * methods touch widgets and therefore belong on the interface thread.
 */
#include "ui/shell/busy_overlay.h"

#include <QEvent>
#include <QScreen>
#include <QShortcut>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/shell/progress_protocol.h"

namespace vx {

namespace {

QString hex(const BrenlowColor& c) { return QString::fromStdString(c.hex()); }

// Whole part of a percentage for the bar (nothing when it does not fit).
std::optional<int> whole_part(double v) {
  // NaN and infinity go first, because casting them or an out-of-range double to int is undefined
  // behaviour.
  if (!std::isfinite(v)) return std::nullopt;
  // Truncation drops the fraction towards zero: 41.9 gives 41 and -0.5 gives 0.
  const double t = std::trunc(v);
  if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(t);
}

}  // namespace

int CancellableProgressOverlay::picture_edge_for(int available_height) {
  // A height of 1080 gives an edge of 360, while anything below 240 is held at 80.
  return std::max(available_height / 3, 80);
}

CancellableProgressOverlay::CancellableProgressOverlay(QWidget* parent,
                                                       const QString& initial_message)
    : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowFlags(Qt::Widget);
  setAutoFillBackground(false);
  setAccessibleName("Progress");

  container = new QWidget(this);
  container->setObjectName("progress_panel");
  container->setStyleSheet(QString("QWidget { background-color: %1; border: 2px solid %2; "
                                   "border-radius: 8px; }")
                               .arg(hex(BrenlowColors::DARK_GRAY), hex(BrenlowColors::MID_GREEN)));
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  layout->setAlignment(Qt::AlignCenter);

  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the height counts as 0, which yields the smallest picture.
  const int gif_h = picture_edge_for(screen ? screen->availableGeometry().height() : 0);

  _movie = new QMovie(QString::fromStdString(get_resource_path("resources/product_catalogue.gif")),
                      QByteArray(), this);
  _movie->setScaledSize(QSize(gif_h, gif_h));
  gif_label = new QLabel(container);
  gif_label->setAlignment(Qt::AlignCenter);
  gif_label->setMovie(_movie);
  gif_label->setAccessibleName("Working animation");
  _movie->start();
  layout->addWidget(gif_label, 0, Qt::AlignCenter);

  progress_bar = new QProgressBar(container);
  progress_bar->setFixedHeight(25);
  progress_bar->setTextVisible(true);
  progress_bar->setFormat("%p%");
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->setAccessibleName("Progress");
  progress_bar->setStyleSheet(
      QString("QProgressBar { border: 2px solid %1; border-radius: 8px; background-color: %2; "
              "text-align: center; color: white; font-weight: bold; font-size: 11px; }"
              "QProgressBar::chunk { background-color: %1; border-radius: 6px; }")
          .arg(hex(BrenlowColors::MID_GREEN), hex(BrenlowColors::DARK_GRAY)));
  layout->addWidget(progress_bar);

  status = new QLabel(initial_message, container);
  status->setWordWrap(true);
  status->setTextFormat(Qt::PlainText);
  status->setAlignment(Qt::AlignCenter | Qt::AlignVCenter);
  status->setFixedSize(440, 70);
  status->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  status->setAccessibleName("Progress status");
  status->setStyleSheet(
      "QLabel { color: white; font-size: 12px; font-weight: normal; background: transparent; "
      "border: none; }");
  layout->addWidget(status, 0, Qt::AlignCenter);

  cancel_btn = new QPushButton("Cancel", container);
  cancel_btn->setFixedSize(120, 35);
  cancel_btn->setAccessibleName("Cancel");
  // The normal text colour, %6, is worked out against the red fill; the hover rule uses plain
  // white.
  cancel_btn->setStyleSheet(
      QString("QPushButton { background-color: %1; color: %6; border: 2px solid %2; "
              "padding: 8px 20px; border-radius: 8px; font-weight: bold; font-size: 12px; }"
              "QPushButton:hover { background-color: %2; color: white; }"
              "QPushButton:disabled { background-color: %3; color: %4; border: 2px solid %5; }")
          .arg(hex(BrenlowColors::RED), hex(BrenlowColors::DEEP_RED), hex(BrenlowColors::MID_GRAY),
               hex(BrenlowColors::LIGHT_GRAY), hex(BrenlowColors::GRAY),
               QString::fromStdString(readable_text(kWhite, {BrenlowColors::RED}))));
  connect(cancel_btn, &QPushButton::clicked, this, [this] { _on_cancel(); });
  layout->addWidget(cancel_btn, 0, Qt::AlignCenter);

  // Margins (40), three gaps of 12 (36) and the fixed bar, status and button heights (25 + 70 +
  // 35) take 206 pixels, so 230 leaves 24 spare around the picture. Adding a row means raising
  // this number.
  container->setFixedSize(500, gif_h + 230);
  container->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  hide();
}

CancellableProgressOverlay::~CancellableProgressOverlay() {
  // Covers destruction without a prior stop(), which would have cleared running_.
  if (running_) qApp->removeEventFilter(this);
}

void CancellableProgressOverlay::set_total_steps(long long total) {
  // At least one step, so increment_progress() neither ignores the total nor divides by zero.
  total_steps = std::max(total, 1LL);
  current_step = 0;
  // In range mode the bar keeps the position set_progress_range() gave it, as 0 may lie outside
  // the range.
  if (!range_mode) progress_bar->setValue(0);
}

// Confines later steps to a slice of the bar. It also drops the step total, so a range has to be
// set before the total that belongs to it; until then steps do not move the bar.
void CancellableProgressOverlay::set_progress_range(double start_percent, double end_percent) {
  range_mode = true;
  progress_range_start = start_percent;
  progress_range_end = end_percent;
  total_steps = 0;
  current_step = 0;
  _set_bar(start_percent);
}

void CancellableProgressOverlay::increment_progress() {
  if (total_steps <= 0) return;
  // Steps beyond the total leave the bar at its end instead of overshooting.
  current_step = std::min(current_step + 1, total_steps);
  const double fraction = static_cast<double>(current_step) / static_cast<double>(total_steps);
  // With a range of 20 to 60 and four steps, the first step gives 20 + 40 * 0.25 = 30; without a
  // range it gives 25.
  const double pct =
      range_mode ? progress_range_start + (progress_range_end - progress_range_start) * fraction
                 : fraction * 100.0;
  _set_bar(pct);
}

// The label gets the formatted percentage and the fill its whole part. A value that does not fit
// an int changes the label alone.
void CancellableProgressOverlay::_set_bar(double percent) {
  progress_bar->setFormat(QString::fromStdString(percent_text(percent)));
  if (const auto v = whole_part(percent)) progress_bar->setValue(*v);
}

void CancellableProgressOverlay::_show_status(const QString& text) {
  // Stored file information stays as the first line above later status texts until another message
  // replaces it; an empty one removes the line.
  if (file_info && !file_info->isEmpty()) {
    status->setText(*file_info + "\n" + text);
  } else {
    status->setText(text);
  }
}

void CancellableProgressOverlay::set_status(const QString& text) {
  const ProgressMessage m = parse_progress_message(text.toStdString());
  using Kind = ProgressMessage::Kind;
  switch (m.kind) {
    // Stored without a redraw; it appears with the next status text.
    case Kind::FileInfo: file_info = QString::fromStdString(m.text); return;
    case Kind::Range: set_progress_range(m.range_start, m.range_end); return;
    case Kind::TotalSteps: set_total_steps(m.total_steps); return;
    case Kind::StatusOnly: _show_status(QString::fromStdString(m.text)); return;
    case Kind::Step:
      // A step shows the message as it came, not the parsed text, and then counts one step.
      _show_status(text);
      increment_progress();
      return;
  }
}

// Disabling the button prevents a second request. The overlay stays up, since the operation may
// need time to notice the cancel.
void CancellableProgressOverlay::_on_cancel() {
  cancel_btn->setText("Cancelling...");
  cancel_btn->setEnabled(false);
  emit cancel_requested();
}

void CancellableProgressOverlay::start() {
  // total_steps is kept, so a total set before start() still holds.
  current_step = 0;
  progress_bar->setValue(0);
  _movie->start();
  _update_position();
  show();
  raise();
  // A repeated start() must not record the Cancel button, which has the focus by then, as the
  // widget to return to.
  if (!running_) {
    running_ = true;
    focus_before_ = QApplication::focusWidget();
    qApp->installEventFilter(this);
  }
  cancel_btn->setFocus(Qt::OtherFocusReason);
}

void CancellableProgressOverlay::stop() {
  progress_bar->setValue(100);
  _movie->stop();
  hide();
  if (running_) {
    running_ = false;
    qApp->removeEventFilter(this);
    // The QPointer is null if that widget was deleted during the run, and the focus is then left
    // alone.
    if (focus_before_) focus_before_->setFocus(Qt::OtherFocusReason);
  }
}

void CancellableProgressOverlay::_update_position() {
  QWidget* p = parentWidget();
  if (!p) return;
  setGeometry(0, 0, p->width(), p->height());
  // Halves rounding down for negative values too, where plain division rounds towards zero: -5
  // gives -3, not -2. Negative values arise when the parent is smaller than the panel.
  const auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  container->move(floor_half(width() - container->width()),
                  floor_half(height() - container->height()));
}

void CancellableProgressOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // This sets the geometry again from inside a resize, which settles because an unchanged size
  // causes no further resize event.
  _update_position();
}

void CancellableProgressOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // An alpha of 150 out of 255 lets about 41% of the window behind show through.
  painter.fillRect(rect(), QColor(0, 0, 0, 150));
}

// Tells whether an object lies behind the overlay: the parent or a descendant in the same window,
// but not the overlay or its children. Actions and shortcuts are traced to the widgets they belong
// to.
bool CancellableProgressOverlay::_covers(QObject* obj) const {
  QWidget* p = parentWidget();
  if (!p || !obj) return false;
  QWidget* w = qobject_cast<QWidget*>(obj);
  if (!w) {
    // A shortcut belongs to the widgets of its action or to its parent.
    if (auto* action = qobject_cast<QAction*>(obj)) {
      for (QObject* o : action->associatedObjects()) {
        if (_covers(o)) return true;
      }
      return _covers(action->parent());
    }
    if (auto* sc = qobject_cast<QShortcut*>(obj)) return _covers(sc->parent());
    return false;
  }
  // Has to come before the parent test, because the overlay is itself a child of the parent and
  // would otherwise block its own Cancel button.
  if (w == this || isAncestorOf(w)) return false;
  return w == p || p->isAncestorOf(w);
}

// Installed on the application, so it sees events for objects across the program and must pass on
// whatever does not concern the covered widgets.
bool CancellableProgressOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (!running_) return false;
  switch (event->type()) {
    case QEvent::Resize:
      if (watched == parentWidget()) _update_position();
      return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
      if (_covers(watched)) {
        // The key is swallowed, and the focus returns to Cancel so that the next key reaches the
        // overlay.
        if (event->type() == QEvent::KeyPress) cancel_btn->setFocus(Qt::OtherFocusReason);
        return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace vx

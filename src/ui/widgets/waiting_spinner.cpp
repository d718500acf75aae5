/*
 * Paints a turning ring of lines over a parent widget and manages the parent's enabled state and
 * focus meanwhile. start() shows the ring and runs a timer whose ticks move the head index and ask
 * for a repaint; stop() undoes this and frees the images. Painting draws cached images, one per
 * line, at an opacity that depends on the line's distance behind the head. Setters that change a
 * line's look or place clear that cache, and the next paint rebuilds it.
 */
#include "ui/widgets/waiting_spinner.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace vx {

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget* parent, bool center_on_parent,
                                           bool disable_parent_when_spinning)
    : QWidget(parent),
      center_on_parent_(center_on_parent),
      disable_parent_(disable_parent_when_spinning),
      timer_(new QTimer(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName("Busy");
  setAccessibleDescription("Work is running in the background");
  connect(timer_, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
  // The parent's resize events are what keep the ring centred while it turns.
  if (parent) parent->installEventFilter(this);
  update_size();
  update_timer();
  hide();
}

void WaitingSpinnerWidget::start() {
  update_position();
  // A second start() during a run must not record the focus again, as the disabled parent has
  // already lost it.
  const bool was_spinning = spinning_;
  spinning_ = true;
  show();
  raise();
  if (parentWidget() && disable_parent_) {
    // Disabling the parent takes the focus from the control in it; stop()
    // gives it back.
    if (!was_spinning) focus_before_ = parentWidget()->window()->focusWidget();
    parentWidget()->setEnabled(false);
  }
  if (!timer_->isActive()) {
    timer_->start();
    current_ = 0;
  }
}

void WaitingSpinnerWidget::stop() {
  spinning_ = false;
  hide();
  if (parentWidget() && disable_parent_) {
    // The parent has to be enabled first, since a disabled control cannot take the focus.
    parentWidget()->setEnabled(true);
    restore_focus();
  }
  timer_->stop();
  current_ = 0;
  sprites_.clear();
}

void WaitingSpinnerWidget::restore_focus() {
  QWidget* control = focus_before_.data();
  // Cleared at once, so a further stop() has nothing to restore.
  focus_before_ = nullptr;
  // Unless the control went with the run, or the focus is elsewhere by now.
  if (!control || parentWidget()->window()->focusWidget()) return;
  const auto can_take_it = [window = control->window()](const QWidget* w) {
    return w->window() == window && w != window && w->isVisible() && w->isEnabled() &&
           (w->focusPolicy() & Qt::TabFocus);
  };
  // A control the run disabled or hid hands it to the nearest one before
  // it in the Tab chain (after an add, the chooser it was made with).
  for (QWidget* w = control; w; w = w->previousInFocusChain()) {
    // The control itself held the focus before, so being visible and enabled is enough for it; a
    // substitute must also be in the same window and reachable by Tab.
    if (w == control ? w->isVisible() && w->isEnabled() : can_take_it(w)) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
    // The focus chain is a circle; back at the start, no widget qualified and the focus is left
    // alone.
    if (w->previousInFocusChain() == control) return;
  }
}

void WaitingSpinnerWidget::set_roundness(double r) {
  roundness_ = std::clamp(r, 0.0, 100.0);
  sprites_.clear();
}
void WaitingSpinnerWidget::set_trail_fade_percentage(double p) { trail_fade_ = p; }
void WaitingSpinnerWidget::set_minimum_trail_opacity(double p) { min_trail_opacity_ = p; }
void WaitingSpinnerWidget::set_number_of_lines(int n) {
  // At least one line, because the count is a divisor in the timing and the modulus of the head
  // index. The head returns to 0 to stay within the new count, and the paint notices the changed
  // number of images.
  lines_ = std::max(n, 1);
  current_ = 0;
  update_timer();
}
void WaitingSpinnerWidget::set_line_length(int l) {
  line_length_ = l;
  update_size();
}
void WaitingSpinnerWidget::set_line_width(int w) {
  line_width_ = w;
  update_size();
}
void WaitingSpinnerWidget::set_inner_radius(int r) {
  inner_radius_ = r;
  update_size();
}
void WaitingSpinnerWidget::set_revolutions_per_second(double rps) {
  rps_ = rps > 0 ? rps : 1.0;
  update_timer();
}
void WaitingSpinnerWidget::set_color(const QColor& c) {
  color_ = c;
  sprites_.clear();
}

void WaitingSpinnerWidget::update_size() {
  sprites_.clear();
  const int size = (inner_radius_ + line_length_) * 2;
  setFixedSize(size, size);
}

void WaitingSpinnerWidget::update_timer() {
  // At most about 60 frames a second: dense rings advance several lines a frame.
  const double per_line_ms = 1000.0 / (lines_ * rps_);
  const int interval = std::max(16, static_cast<int>(per_line_ms));
  // Lines to advance per tick. The defaults, 20 lines at 1 turn a second, give 50 ms and step 1;
  // 100 lines at 2 turns need 5 ms a line, so the interval is held at 16 ms and the step is 3.
  step_ = std::max(1, static_cast<int>(std::lround(interval / per_line_ms)));
  timer_->setInterval(interval);
}

void WaitingSpinnerWidget::update_position() {
  if (parentWidget() && center_on_parent_) {
    move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
  }
}

void WaitingSpinnerWidget::rotate() {
  current_ = (current_ + step_) % lines_;
  update();
}

bool WaitingSpinnerWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) update_position();
  return false;
}

void WaitingSpinnerWidget::make_sprites(qreal dpr) {
  sprites_.clear();
  sprites_dpr_ = dpr;
  const double radius = line_width_ / 2.0 * roundness_ / 100.0;
  const QRectF line(0, -line_width_ / 2.0, line_length_, line_width_);
  const double centre = inner_radius_ + line_length_;
  for (int i = 0; i < lines_; ++i) {
    QTransform place;
    place.translate(centre, centre);
    place.rotate(360.0 * i / lines_);
    place.translate(inner_radius_, 0);
    // The extra pixel on each side leaves room for the smoothed edges.
    const QRect box = place.mapRect(line).toAlignedRect().adjusted(-1, -1, 1, 1);
    QImage image(box.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    QColor opaque = color_;
    // Opacity is applied at painting, so any alpha in the set colour is dropped.
    opaque.setAlphaF(1.0f);
    painter.setBrush(opaque);
    painter.translate(-box.topLeft());
    painter.setTransform(place, true);
    painter.drawRoundedRect(line, radius, radius, Qt::AbsoluteSize);
    sprites_.push_back({box.topLeft(), std::move(image)});
  }
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent*) {
  // Drawing the rounded lines anew each frame holds the interface thread
  // for several milliseconds; the frames only differ in each line's opacity.
  const qreal dpr = devicePixelRatioF();
  // Also rebuilds when the pixel ratio changes, as on a move to another screen.
  if (static_cast<int>(sprites_.size()) != lines_ || sprites_dpr_ != dpr) make_sprites(dpr);
  QPainter painter(this);
  const double fade_lines = std::max(1.0, std::ceil(lines_ * trail_fade_ / 100.0));
  const double min_alpha = min_trail_opacity_ / 100.0;
  for (int i = 0; i < lines_; ++i) {
    // Lines behind the head fade out over the trail.
    const int distance = (current_ - i + lines_) % lines_;
    const double alpha =
        distance == 0 ? 1.0
                      : (distance > fade_lines ? min_alpha
                                               : std::max(min_alpha, 1.0 - distance / fade_lines));
    painter.setOpacity(alpha);
    const Sprite& sprite = sprites_[static_cast<size_t>(i)];
    painter.drawImage(sprite.at, sprite.image);
  }
}

}  // namespace vx

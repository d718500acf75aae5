#include "ui/widgets/ui_widgets_kit.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVariant>
#include <algorithm>
#include <exception>
#include <string>

#include "core/logger.h"

namespace vx {

namespace {

// QSlider::initStyleOption is protected; reach it through a member pointer.
struct SliderAccess : QSlider {
  using QSlider::initStyleOption;
};

class ClickToPositionFilter : public QObject {
 public:
  explicit ClickToPositionFilter(QSlider* slider) : QObject(slider), slider_(slider) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != slider_ || event->type() != QEvent::MouseButtonPress) return false;
    try {
      return on_press(static_cast<QMouseEvent*>(event));
    } catch (const std::exception& e) {
      logger.error(std::string("ClickToPositionFilter.eventFilter: ") + e.what());
      return false;
    }
  }

 private:
  // True when the press was handled here (the slider's own handler is skipped).
  bool on_press(QMouseEvent* ev) {
    if (ev->button() != Qt::LeftButton) return false;
    QStyleOptionSlider opt;
    void (QSlider::*init)(QStyleOptionSlider*) const = &SliderAccess::initStyleOption;
    (slider_->*init)(&opt);
    QStyle* style = slider_->style();
    const QRect handle =
        style->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider_);
    const QRect groove =
        style->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, slider_);
    const QPointF pos = ev->position();
    if (handle.contains(pos.toPoint())) return false;  // drag the handle as usual

    double position;
    int span;
    if (slider_->orientation() == Qt::Horizontal) {
      position = pos.x() - groove.x() - handle.width() / 2.0;
      span = std::max(groove.width() - handle.width(), 1);
    } else {
      position = pos.y() - groove.y() - handle.height() / 2.0;
      span = std::max(groove.height() - handle.height(), 1);
    }
    // The style's own direction flag: on a plain vertical slider the top end
    // is the maximum, as drawn.
    const int value = QStyle::sliderValueFromPosition(
        slider_->minimum(), slider_->maximum(), static_cast<int>(position), span, opt.upsideDown);
    slider_->setValue(value);
    return true;
  }

  QSlider* slider_;
};

}  // namespace

void patch_slider_click_to_position(QWidget* labeled_slider) {
  if (!labeled_slider) return;
  QSlider* slider = qobject_cast<QSlider*>(labeled_slider);
  if (!slider) slider = labeled_slider->findChild<QSlider*>();
  if (!slider) return;
  static const char* const kPatched = "vx_click_to_position";
  if (slider->property(kPatched).toBool()) return;
  slider->setProperty(kPatched, true);
  slider->installEventFilter(new ClickToPositionFilter(slider));
}

void set_state_text(QLabel* label, const QString& text) {
  if (!label) return;
  label->setText(text);
  label->setAccessibleDescription(text);
}

}  // namespace vx

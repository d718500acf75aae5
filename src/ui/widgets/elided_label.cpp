#include "ui/widgets/elided_label.h"

#include <QPainter>
#include <QStyle>
#include <algorithm>

namespace vx {

namespace {

// Characters a label asks room for, and keeps at its narrowest.
constexpr int kMostCharacters = 60;
constexpr int kLeastCharacters = 16;

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

int ElidedLabel::width_of(int characters) const {
  const QMargins m = contentsMargins();
  return fontMetrics().averageCharWidth() * characters + m.left() + m.right();
}

QSize ElidedLabel::sizeHint() const {
  const QSize whole = QLabel::sizeHint();
  return {std::min(width_of(kMostCharacters), whole.width()), whole.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize whole = QLabel::minimumSizeHint();
  return {std::min(width_of(kLeastCharacters), whole.width()), whole.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                        isEnabled(), shown_text(), foregroundRole());
}

}  // namespace vx

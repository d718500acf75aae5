/*
 * Draws one-line texts cut to the present width while text() keeps the whole. Both widgets work
 * out the cut text anew at each paint, and their size hints tell the layout how far they may
 * shrink.
 */
#include "ui/widgets/elided_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>

namespace vx {

namespace {

// Characters a label asks room for, and keeps at its narrowest.
constexpr int kMostCharacters = 60;
constexpr int kLeastCharacters = 16;

}  // namespace

// Plain text keeps markup characters in a path literal, and without word wrap the text stays on
// one line.
ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(text, parent), mode_(mode) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

int ElidedLabel::width_of(int characters) const {
  const QMargins m = contentsMargins();
  return fontMetrics().averageCharWidth() * characters + m.left() + m.right();
}

QSize ElidedLabel::sizeHint() const {
  const QSize whole = QLabel::sizeHint();
  // The smaller width wins, so a short text asks for no more than it needs.
  return {std::min(width_of(kMostCharacters), whole.width()), whole.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize whole = QLabel::minimumSizeHint();
  return {std::min(width_of(kLeastCharacters), whole.width()), whole.height()};
}

// Replaces QLabel's own drawing, which would clip the text instead of eliding it.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                        isEnabled(), shown_text(), foregroundRole());
}

// ---- PathButton

PathButton::PathButton(QWidget* parent) : QPushButton(parent) {}

// The parts are kept apart from the joined text so that a cut can touch the path alone.
void PathButton::set_head_and_path(const QString& head, const QString& path) {
  head_ = head;
  path_ = path;
  setText(head + path);
}

int PathButton::text_room() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  return std::max(0, contents.width());
}

QString PathButton::shown_text() const {
  const QFontMetrics fm = fontMetrics();
  const int room = text_room();
  if (fm.horizontalAdvance(text()) <= room) return text();
  // With room 100 and a head 40 wide, the path gets 60; the head is never cut.
  return head_ +
         fm.elidedText(path_, Qt::ElideMiddle, std::max(0, room - fm.horizontalAdvance(head_)));
}

QSize PathButton::minimumSizeHint() const {
  // The head and a few characters of the path.
  const QSize whole = QPushButton::sizeHint();
  const QFontMetrics fm = fontMetrics();
  const int wanted = fm.horizontalAdvance(head_) + fm.averageCharWidth() * kLeastCharacters;
  // Subtracting the cut from the full hint keeps the button's frame and padding: hint 300, text
  // 280 and wanted 150 give a cut of 130 and a width of 170.
  const int cut = fm.horizontalAdvance(text()) - wanted;
  return {cut > 0 ? whole.width() - cut : whole.width(), whole.height()};
}

void PathButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // Only the style option gets the cut text; the button's own text is untouched.
  option.text = shown_text();
  painter.drawControl(QStyle::CE_PushButton, option);
}

}  // namespace vx

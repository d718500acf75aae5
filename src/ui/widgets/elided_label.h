#pragma once
// One-line texts of any length, such as folder paths or a status row.
//
// ElidedLabel: the whole text when it fits, else the text cut in the middle
// ("/data/tri…/captures"), so both its start and its end stay in sight, or
// at its end ("… | Analysis Mo…") when made so. text() is always the whole
// text. It asks for the room of at most 60 characters and makes do with 16,
// so a long text takes only the room its row can spare: it never squeezes
// the buttons beside it, nor a short text in a neighbouring row.
//
// PathButton: a push button reading a fixed head and a path ("Last Saved: "
// and ".../runs/20260101_120000_x"); when it is narrower than the whole
// text the path is cut in the middle, the head stays whole. text() is the
// whole text.
#include <QLabel>
#include <QPushButton>

namespace vx {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr,
                       Qt::TextElideMode mode = Qt::ElideMiddle);

  // The text as drawn at the label's present width.
  QString shown_text() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The width of `characters` average characters, with the margins.
  int width_of(int characters) const;
  Qt::TextElideMode mode_;
};

class PathButton : public QPushButton {
 public:
  explicit PathButton(QWidget* parent = nullptr);

  // Shows head + path.
  void set_head_and_path(const QString& head, const QString& path);
  // The text as drawn at the button's present width.
  QString shown_text() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The room the button's text has inside its frame and padding.
  int text_room() const;
  QString head_;
  QString path_;
};

}  // namespace vx

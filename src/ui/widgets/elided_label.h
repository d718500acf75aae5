#pragma once
// A one-line label for texts of any length, such as folder paths: the whole
// text when it fits, else the text cut in the middle ("/data/tri…/captures"),
// so both its start and its end stay in sight. text() is always the whole
// text. It asks for the room of at most 60 characters and makes do with 16,
// so a long text takes only the room its row can spare: it never squeezes
// the buttons beside it, nor a short text in a neighbouring row.
#include <QLabel>

namespace vx {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);

  // The text as drawn at the label's present width.
  QString shown_text() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The width of `characters` average characters, with the margins.
  int width_of(int characters) const;
};

}  // namespace vx

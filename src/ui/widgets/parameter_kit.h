#pragma once
// What the parameter forms share (the mask panel's form, the result
// operations panel and its parameter dialog): the channel choices of a
// capture and the choice of a channel default, the help tool tip of a
// parameter, its row caption, the decimals of a slider step, and the colour
// button.
#include <QColor>
#include <QPushButton>
#include <QString>
#include <string>
#include <vector>

#include "core/value.h"

namespace vx {

class CaptureSet;

// Every image of the capture as "<type code>/<image key>", in measurement
// order and then image order; keys "rgb" and "fbase" (any letter case),
// keys containing "visualisation" and entries without an array are left
// out. A failure ends the listing with what was gathered.
std::vector<std::string> _get_capture_channel_choices(const CaptureSet& capture);

// The channel for a declared default (one text, or a list of texts in
// order of preference): the first candidate that is a choice, or, for a
// candidate without "/", the first choice ending in "/" and the candidate;
// else the first choice; "" without choices. A candidate that is not text
// is a TypeError.
std::string _match_channel_default(const Value& default_value,
                                   const std::vector<std::string>& choices);

// Shows `description` as a tool tip at the bottom-left corner of `button`.
void _show_parameter_tooltip(QWidget* button, const QString& description);

// "min_object_size" -> "Min Object Size".
QString parameter_label_text(const std::string& name);

// The digits after the point of `step` written with ten decimals, trailing
// zeros removed: 0.01 -> 2, 0.5 -> 1, 0.125 -> 3, 1.0 -> 0, 1e-11 -> 0.
int decimals_from_step(double step);

// A push button showing a colour and its "RGB(r, g, b)" text; a click opens
// the colour chooser (title "Select Color") over `dialog_parent`.
class ColorButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ColorButton(const QColor& colour, QWidget* dialog_parent = nullptr,
                       QWidget* parent = nullptr);

  // Red, green and blue as chosen (alpha is not kept).
  QColor currentColor() const { return colour_; }
  void setCurrentColor(const QColor& colour);
  // [r, g, b] as a parameter value.
  Value colorValue() const;

  // Background in the colour, white text below a luminance of 128 (0.299 r
  // + 0.587 g + 0.114 b), black text otherwise, and the RGB text.
  void update_button_style();
  // Runs the colour chooser; a valid answer becomes the colour.
  void pick_color();

  static double luminance(int r, int g, int b);

 signals:
  void colorChanged(const QColor& colour);

 private:
  QColor colour_;
  QWidget* dialog_parent_;
};

}  // namespace vx

#pragma once
// What the parameter forms share (the mask panel's form, the result
// operations panel and its parameter dialog): the one place where a
// parameter's editor is made, read back and told apart by kind, the
// parameters fitted to a capture (channel choices, pixel ranges), the help
// tool tip of a parameter, its row caption, the decimals of a slider step,
// the colour button and the rectangle list.
#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "operations/framework/params.h"

namespace vx {

class CaptureSet;

// ---- Editors

// The kind of an editor, which says how its value is read and written.
enum class ParamWidgetKind {
  IntSpin,
  RealSpin,
  Check,
  Combo,      // flat list: the value is the text
  ComboTree,  // category tree: the value is the row's item data
  Line,
  Color,
  IntRange,
  RealRange,
  IntSlider,
  RealSlider,
  RectList,
  InfoLabel,
};

struct ParamWidget {
  ParamWidgetKind kind;
  QPointer<QWidget> widget;
};

// What the two forms show differently.
struct EditorLook {
  // Parent of the chooser a colour button opens.
  QWidget* dialog_parent = nullptr;
  // Sliders carry the tool tip "Use mouse wheel for fine adjustments".
  bool wheel_hint = false;
  // An information text as a bold box that keeps room for two lines.
  bool bold_info_box = false;
};

// The editor of `param` showing `value`, made without a parent. Throws when
// the value cannot be held (a text that spells no number, NaN, a colour
// part that is no number, a category choice that is no text); nothing is
// left behind then.
ParamWidget make_parameter_editor(const OperationParameter& param, const Value& value,
                                  const EditorLook& look = {});

// The value an editor holds: a whole number, a real, a truth value, a text
// (a combo box gives its row's item data, else its text), [r, g, b], a pair,
// a list of rectangles; nothing for a label.
std::optional<Value> read_parameter_editor(const QWidget* editor);

// Shows `value` in an editor without its signals; a value that does not
// fit a range slider, or no choice of a combo box, changes nothing. Throws
// when the value cannot be converted.
void write_parameter_editor(const ParamWidget& editor, const Value& value);

// Calls `edited`, while `context` lives, on each change of the editor's
// value (labels never change).
void on_parameter_edited(QWidget* editor, QObject* context, const std::function<void()>& edited);

// The accessible name of an editor (a slider names its track and labels too).
void name_parameter_editor(QWidget* editor, const QString& name);

// A value as the editors take a whole number: whole numbers as they are,
// reals cut toward zero, truth values 0 or 1, texts that spell a whole
// number.
int64_t editor_whole(const Value& v);
// A value as the editors take a real: numbers, truth values, texts that
// spell a number.
double editor_real(const Value& v);

// ---- Parameters fitted to a capture

// CHANNEL_CHOICE parameters offer the capture's channels with the declared
// default matched against them; IMAGE_PIXEL_RANGE ones run up to the
// capture's pixel count, the upper default at half of it. A capture without
// channels or image shape leaves them as declared. A failure ends the pass
// (thrown); the parameters fitted before it stay fitted.
void fit_parameters_to_capture(std::vector<OperationParameter>& parameters,
                               const CaptureSet& capture);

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

// The small question-mark button in front of a row caption, named "Help: "
// and the caption; a click shows `description` (_show_parameter_tooltip).
QToolButton* make_parameter_help_button(QWidget* parent, const QString& caption,
                                        const QString& description);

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

// A read-only label holding a list of rectangles as a parameter value.
class RectListWidget : public QLabel {
  Q_OBJECT

 public:
  explicit RectListWidget(QWidget* parent = nullptr);
  // A copy of the items of `val` (none or an empty value: no rectangles);
  // the text counts them.
  void setValue(const Value& val);
  // The list held (replaced by each setValue, never changed in place).
  const ValueList& value() const { return _value; }

 private:
  ValueList _value;
};

}  // namespace vx

#pragma once
// The modal dialog in which the user edits one result operation's
// parameters: one form row per parameter with an editor chosen by its kind,
// pre-set from the stored value or else the declared default. It checks
// nothing and stores nothing; the caller reads get_parameter_values() after
// an accepted exec().
//
// Also here: the help-button tool tip and the colour button, which the
// parameter forms share.
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <array>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "operations/framework/params.h"

class QFormLayout;
class QWidget;

namespace vx {

class Controller;

// Shows `description` as a tool tip at the bottom-left corner of `button`.
void _show_parameter_tooltip(QWidget* button, const QString& description);

// A push button showing a colour: its face is the colour, its text
// "RGB(r, g, b)" in white on dark colours (luminance below 128) and black
// on light ones. A click opens the colour chooser (through the prompter)
// with `chooser_parent` as its parent.
class ColorButton : public QPushButton {
  Q_OBJECT

 public:
  ColorButton(std::array<int, 3> rgb, QWidget* chooser_parent, QWidget* parent = nullptr);

  void update_button_style();
  void pick_color();

  std::array<int, 3> _current_color;

 private:
  QPointer<QWidget> chooser_parent_;
};

class ResultOperationParameterDialog : public QDialog {
  Q_OBJECT

 public:
  ResultOperationParameterDialog(QWidget* parent, std::string _operation_key,
                                 std::string operation_name,
                                 std::vector<OperationParameter> parameters,
                                 ParamMap current_values, Controller* controller);

  void setup_ui();
  // The editor of one parameter, or null when its kind has none (RECTS_LIST)
  // or building it fails (logged).
  QWidget* _create_param_widget(const OperationParameter& param);
  // Parameter name -> value read from the editors, in row order; INFO_LABEL
  // rows give nothing.
  ParamMap get_parameter_values() const;

  // The label of a parameter's row: "value_range" -> "Value Range".
  static std::string label_text(const std::string& name);
  // Digits after the point of a slider step (0.05 -> 2, 1 -> 0); 2 for none
  // or zero.
  static int decimals_for_step(const Value& step);

  std::string _operation_key;
  std::string operation_name;
  std::vector<OperationParameter> parameters;
  ParamMap current_values;
  Controller* controller;
  OrderedMap<std::string, QWidget*> param_widgets;
  QFormLayout* params_layout = nullptr;
  QPushButton* ok_button = nullptr;
  QPushButton* cancel_button = nullptr;

 private:
  QWidget* create_editor(const OperationParameter& param, const Value& current);
  QWidget* create_choice_editor(const OperationParameter& param, const Value& current);
  QWidget* create_range_slider(const OperationParameter& param, const Value& current);
  QWidget* create_float_range_slider(const OperationParameter& param, const Value& current);
};

}  // namespace vx

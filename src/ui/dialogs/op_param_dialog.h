#pragma once
// The modal dialog in which the user edits one result operation's
// parameters: one form row per parameter with an editor chosen by its kind,
// pre-set from the stored value or else the declared default. It checks
// nothing and stores nothing; the caller reads get_parameter_values() after
// an accepted exec().
//
// Editors: INT a spin box (-999999..999999 without bounds), FLOAT a decimal
// spin box (3 decimals, step 0.1), BOOL a check box, CHOICE and
// CHANNEL_CHOICE a combo box (a list of choices, or choices under category
// headers), STRING a line edit, COLOR the colour button, RANGE and
// IMAGE_PIXEL_RANGE a whole-number labelled slider, FLOAT_RANGE a decimal
// one (two handles when the value is a pair), INFO_LABEL a text; RECTS_LIST
// gets no row.
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "operations/framework/params.h"

class QFormLayout;
class QLabel;
class QLayout;
class QWidget;

namespace vx {

class Controller;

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
  // Sections of setup_ui.
  QLabel* make_header();
  void add_parameter_row(const OperationParameter& param, QWidget* form_widget);
  QLayout* make_buttons();

  QWidget* create_editor(const OperationParameter& param, const Value& current);
  // The first edit of `editor` drops the kept value of `name` and its note.
  void forget_kept_value_on_edit(const std::string& name, QWidget* editor, QLabel* note);

  // Stored values no editor holds, given back as they are.
  OrderedMap<std::string, Value> kept_values_;
};

}  // namespace vx

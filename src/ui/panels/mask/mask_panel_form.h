#pragma once
// The mask panel's parameter form: the "Parameters" group with a row per
// parameter of the chosen operation (its caption, with a help button when
// the parameter has a description, and its editor from
// ui/widgets/parameter_kit) and a button per pick interaction. The form
// scrolls on its own; the panel decides what is built and when.
#include <QScrollArea>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ordered_map.h"
#include "core/value.h"
#include "operations/framework/base.h"
#include "operations/framework/params.h"
#include "ui/widgets/parameter_kit.h"

class QGridLayout;
class QGroupBox;
class QPushButton;

namespace vx {

class CaptureSet;

class MaskParameterForm : public QScrollArea {
  Q_OBJECT

 public:
  // `dialog_parent`: where the editors open their choosers (colours).
  explicit MaskParameterForm(QWidget* dialog_parent, QWidget* parent = nullptr);

  // ---- Building
  // The editor of a parameter; none for text parameters or a failure.
  std::optional<ParamWidget> create_param_widget(const OperationParameter& param);
  // Edits of the editor (but for a colour's) emit value_edited.
  void _connect_widget_to_preview(const ParamWidget& w);
  // Row r for the r-th parameter; a parameter without an editor leaves its
  // row empty.
  void add_parameter_rows(const std::vector<OperationParameter>& parameters);
  // A separator at `first_row` and a button per interaction below it.
  std::vector<QPushButton*> add_pick_buttons(const std::vector<PickInteraction>& interactions,
                                             int first_row);
  // The controls that take the keyboard focus, row by row.
  std::vector<QWidget*> focus_chain() const;

  // ---- Values
  void _set_param_value(const std::string& param_name, const Value& value);
  ParamMap collect_parameter_values();
  // The values, and the texts of the declared bounds they break.
  std::pair<ParamMap, std::vector<std::string>> checked_values(
      std::vector<OperationParameter> declared);
  void clear_param_widgets();
  void _clear_param_widgets_impl();
  // Channel lists and pixel ranges fitted to `parameters` (fitted to a new
  // capture), keeping the values that still fit.
  void refit(const std::vector<OperationParameter>& parameters);
  // The channel the form's first channel choice shows, "" for none.
  std::string chosen_channel(const std::vector<OperationParameter>& parameters) const;
  // The values as a refresh keeps them (a choice as its text, index and
  // data), and put back.
  OrderedMap<std::string, Value> kept_values() const;
  void restore_values(const OrderedMap<std::string, Value>& kept);

  // The height the form takes at its width, with room for its scroll bar.
  int wanted_height();

  QGroupBox* params_group = nullptr;
  QGridLayout* params_grid_layout = nullptr;
  OrderedMap<std::string, ParamWidget> param_widgets;
  // The capture the channel lists and pixel ranges were fitted to.
  std::weak_ptr<const CaptureSet> fitted_capture;

 signals:
  // A value was edited (the panel previews).
  void value_edited();
  // The form's height changed since wanted_height() (rows shown, a label
  // wrapped anew).
  void height_changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void add_parameter_row(int row, const OperationParameter& p, const QString& label_bg);

  QWidget* dialog_parent_;
  // The holder's size hint when wanted_height() was last asked.
  int fitted_hint_ = -1;
};

}  // namespace vx

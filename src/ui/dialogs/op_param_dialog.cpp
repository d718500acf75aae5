/*
 * Builds a form with one editor per operation parameter and gathers the edited values into a
 * ParamMap. The constructor runs setup_ui, which calls add_parameter_row for each parameter; that
 * gets an editor through _create_param_widget and records it in param_widgets. A stored value for
 * which no editor can be made goes into kept_values_ and wins over its editor until the user
 * changes the field. get_parameter_values combines both maps; the buttons only accept or reject
 * the dialog.
 */
#include "ui/dialogs/op_param_dialog.h"

#include <exception>

#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/parameter_kit.h"

namespace vx {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --------------------------------------------------------------- Dialog

ResultOperationParameterDialog::ResultOperationParameterDialog(
    QWidget* parent, std::string _operation_key_, std::string operation_name_,
    std::vector<OperationParameter> parameters_, ParamMap current_values_, Controller* controller_)
    : QDialog(parent),
      _operation_key(std::move(_operation_key_)),
      operation_name(std::move(operation_name_)),
      parameters(std::move(parameters_)),
      current_values(std::move(current_values_)),
      controller(controller_) {
  // Runs after the member initialisers because the form is built from parameters and
  // current_values.
  setup_ui();
}

void ResultOperationParameterDialog::setup_ui() {
  setWindowTitle(q("Edit Parameters: " + operation_name));
  setMinimumWidth(500);
  setMinimumHeight(400);
  setAccessibleName(q("Edit Parameters: " + operation_name));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(make_header());
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAccessibleName("Parameters");
  // Created without a parent: setWidget below gives it to the scroll area, once its rows are in
  // place.
  auto* form_widget = new QWidget();
  params_layout = new QFormLayout(form_widget);
  params_layout->setSpacing(15);
  params_layout->setContentsMargins(10, 10, 10, 10);

  for (const OperationParameter& param : parameters) add_parameter_row(param, form_widget);
  scroll->setWidget(form_widget);
  layout->addWidget(scroll);
  layout->addLayout(make_buttons());
  // The dialog opens on its first control rather than on the scroll area.
  for (const auto& [name, editor] : param_widgets) {
    editor->setFocus(Qt::OtherFocusReason);
    break;
  }
}

// The operation's name above the form.
QLabel* ResultOperationParameterDialog::make_header() {
  auto* header = new QLabel(this);
  header->setTextFormat(Qt::RichText);
  // The label is rich text for the bold tags, so the name is escaped; otherwise a "<" in it would
  // be read as markup.
  header->setText("<b>" + q(operation_name).toHtmlEscaped() + "</b>");
  // Mid green: the dark green of the palette is not readable on the dark
  // dialog background.
  header->setStyleSheet(
      q("font-size: 14px; color: " + BrenlowColors::MID_GREEN.hex() + "; padding: 10px;"));
  header->setAccessibleName(q(operation_name));
  return header;
}

// The parameter's caption (with a help button when it has a description)
// and editor, and below them the note on a stored value that is invalid.
void ResultOperationParameterDialog::add_parameter_row(const OperationParameter& param,
                                                       QWidget* form_widget) {
  // Has to run before kept_values_ is searched below, since this call is what may add the entry.
  // Without an editor there is no row, but a kept value still reaches the result through
  // get_parameter_values.
  QWidget* editor = _create_param_widget(param);
  if (!editor) return;
  const QString label = parameter_label_text(param.name);
  name_parameter_editor(editor, label);
  if (param.description.empty()) {
    auto* plain = new QLabel(label, form_widget);
    plain->setBuddy(editor);
    params_layout->addRow(plain, editor);
  } else {
    auto* cell = new QWidget(form_widget);
    auto* cell_layout = new QHBoxLayout(cell);
    cell_layout->setContentsMargins(0, 0, 0, 0);
    cell_layout->setSpacing(4);
    const QString description = q(param.description);
    QToolButton* help = make_parameter_help_button(cell, label, description);
    help->setAccessibleDescription(description);
    editor->setAccessibleDescription(description);
    auto* text = new QLabel(label, cell);
    text->setBuddy(editor);
    cell_layout->addWidget(help);
    cell_layout->addWidget(text);
    cell_layout->addStretch();
    params_layout->addRow(cell, editor);
  }
  // Only editors that got a row are entered here, so get_parameter_values never meets a null
  // widget.
  param_widgets[param.name] = editor;
  if (const auto kept = kept_values_.find(param.name); kept != kept_values_.end()) {
    auto* note = new QLabel(form_widget);
    // Plain text, because the note quotes a stored value that may itself contain markup.
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setText(q("The stored value " + text::repr(kept->second) +
                    " is invalid here; it is kept until you change this field."));
    note->setStyleSheet(q("color: " + BrenlowColors::AMBER.hex() + ";"));
    note->setAccessibleName("Invalid stored value: " + label);
    params_layout->addRow(note);
    forget_kept_value_on_edit(param.name, editor, note);
  }
}

// "Cancel" and "OK".
QLayout* ResultOperationParameterDialog::make_buttons() {
  // The layout has no parent yet; setup_ui adds it to the dialog's own layout, which takes it
  // over.
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancel_button = new QPushButton("Cancel", this);
  cancel_button->setAccessibleName("Cancel");
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  ok_button = new QPushButton("OK", this);
  ok_button->setAccessibleName("OK");
  ok_button->setDefault(true);
  ok_button->setStyleSheet(q("QPushButton { background-color: " + BrenlowColors::MID_GREEN.hex() +
                             "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) +
                             "; padding: 8px 20px; border-radius: 4px; font-weight: bold; } "
                             "QPushButton:hover { background-color: " +
                             BrenlowColors::DARK_GREEN.hex() + "; color: white; }"));
  connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(cancel_button);
  buttons->addWidget(ok_button);
  return buttons;
}

// Tries the stored value, or the default when none is stored. If a stored value fails, it is set
// aside and the default gets a second try; null means that the parameter has no row.
QWidget* ResultOperationParameterDialog::_create_param_widget(const OperationParameter& param) {
  const auto it = current_values.find(param.name);
  const bool stored = it != current_values.end();
  try {
    return create_editor(param, stored ? it->second : param.default_value);
  } catch (const std::exception& e) {
    // Nothing was stored, so the default itself has just failed and trying it again would be
    // pointless.
    if (!stored) {
      logger.error("Error creating widget for parameter " + param.name + ": " + e.what());
      return nullptr;
    }
    // Deleting the parameter on OK would lose it without a word: it is kept
    // as stored, and the editor starts from the default.
    kept_values_[param.name] = it->second;
    logger.warning("Stored value of parameter " + param.name + " cannot be shown (" + e.what() +
                   "); it is kept until the field is changed");
  }
  try {
    return create_editor(param, param.default_value);
  } catch (const std::exception& e) {
    // The entry in kept_values_ stays even when the default fails too, so the stored value is
    // still returned although no field shows it.
    logger.error("Error creating widget for parameter " + param.name + ": " + e.what());
    return nullptr;
  }
}

void ResultOperationParameterDialog::forget_kept_value_on_edit(const std::string& name,
                                                               QWidget* editor, QLabel* note) {
  // The callback may run after the note has been deleted; the QPointer is null then, and hiding is
  // skipped.
  const QPointer<QLabel> guarded_note = note;
  on_parameter_edited(editor, this, [this, name, guarded_note] {
    // From here on get_parameter_values reads the editor. Later edits find nothing to erase, which
    // does no harm.
    kept_values_.erase(name);
    if (guarded_note) guarded_note->hide();
  });
}

QWidget* ResultOperationParameterDialog::create_editor(const OperationParameter& param,
                                                       const Value& current) {
  // Returns null without throwing, so the parameter is not treated as a failure: nothing is logged
  // or kept, and get_parameter_values has no entry for it.
  if (param.param_type == ParameterType::RECTS_LIST) return nullptr;  // no row
  return make_parameter_editor(param, current, {.dialog_parent = this, .wheel_hint = true}).widget;
}

ParamMap ResultOperationParameterDialog::get_parameter_values() const {
  ParamMap values;
  for (const auto& [name, widget] : param_widgets) {
    // The editor shows the default here, so reading it would silently replace the stored value.
    // With 7 stored but invalid and a default of 3, the result is 7 until the field is edited;
    // after a change to 4 it is 4.
    if (const auto kept = kept_values_.find(name); kept != kept_values_.end()) {
      values[name] = kept->second;
      continue;
    }
    try {
      // An editor that yields no value leaves its parameter out of the result. One that throws is
      // logged and skipped, so the values of the others still arrive.
      if (std::optional<Value> value = read_parameter_editor(widget)) {
        values[name] = std::move(*value);
      }
    } catch (const std::exception& e) {
      logger.error("Error collecting value for parameter " + name + ": " + e.what());
    }
  }
  // Kept values of parameters that got no row at all.
  for (const auto& [name, value] : kept_values_) {
    if (!values.count(name)) values[name] = value;
  }
  return values;
}

}  // namespace vx

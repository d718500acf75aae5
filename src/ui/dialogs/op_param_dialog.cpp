#include "ui/dialogs/op_param_dialog.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>

#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/widgets/labeled_sliders.h"
#include "ui/widgets/parameter_kit.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A value as a whole number, fraction dropped toward zero.
int64_t whole(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_real()) return text::trunc_int(v.as_real());
  if (v.is_text()) {
    int64_t out = 0;
    if (text::parse_int(v.as_text(), out)) return out;
    throw ValueError("invalid literal for int() with base 10: " + text::quoted(v.as_text()));
  }
  throw TypeError(std::string("int() argument must be a string or a real number, not '") +
                  v.kind_name() + "'");
}

double real_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_number();
  if (v.is_text()) {
    double out = 0.0;
    if (text::parse_real(v.as_text(), out)) return out;
    throw ValueError("could not convert string to float: " + text::quoted(v.as_text()));
  }
  throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                  v.kind_name() + "'");
}

int to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

bool is_pair(const Value& v) { return v.is_list() && v.as_list().size() == 2; }

// A real that an editor can hold: NaN and infinities cannot be shown.
double finite_real(const Value& v) {
  const double x = real_of(v);
  if (!std::isfinite(x)) throw ValueError("an editor cannot hold " + text::repr(v));
  return x;
}

// The accessible name of an editor (a slider names its track and labels too).
void set_control_name(QWidget* editor, const QString& name) {
  if (auto* s = qobject_cast<LabeledSlider*>(editor)) return s->setControlName(name);
  if (auto* s = qobject_cast<LabeledDoubleSlider*>(editor)) return s->setControlName(name);
  if (auto* s = qobject_cast<LabeledRangeSlider*>(editor)) return s->setControlName(name);
  if (auto* s = qobject_cast<LabeledDoubleRangeSlider*>(editor)) return s->setControlName(name);
  editor->setAccessibleName(name);
}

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
  setup_ui();
}

double ResultOperationParameterDialog::slider_step(const Value& step) {
  const double st = step.is_null() ? 0.0 : real_of(step);
  return st == 0.0 ? 0.01 : st;
}

void ResultOperationParameterDialog::setup_ui() {
  setWindowTitle(q("Edit Parameters: " + operation_name));
  setMinimumWidth(500);
  setMinimumHeight(400);
  setAccessibleName(q("Edit Parameters: " + operation_name));

  auto* layout = new QVBoxLayout(this);

  auto* header = new QLabel(this);
  header->setTextFormat(Qt::RichText);
  header->setText("<b>" + q(operation_name).toHtmlEscaped() + "</b>");
  // Mid green: the dark green of the palette is not readable on the dark
  // dialog background.
  header->setStyleSheet(
      q("font-size: 14px; color: " + BrenlowColors::MID_GREEN.hex() + "; padding: 10px;"));
  header->setAccessibleName(q(operation_name));
  layout->addWidget(header);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAccessibleName("Parameters");
  auto* form_widget = new QWidget();
  params_layout = new QFormLayout(form_widget);
  params_layout->setSpacing(15);
  params_layout->setContentsMargins(10, 10, 10, 10);

  for (const OperationParameter& param : parameters) {
    QWidget* editor = _create_param_widget(param);
    if (!editor) continue;
    const QString label = parameter_label_text(param.name);
    set_control_name(editor, label);
    if (param.description.empty()) {
      auto* plain = new QLabel(label, form_widget);
      plain->setBuddy(editor);
      params_layout->addRow(plain, editor);
    } else {
      auto* cell = new QWidget(form_widget);
      auto* cell_layout = new QHBoxLayout(cell);
      cell_layout->setContentsMargins(0, 0, 0, 0);
      cell_layout->setSpacing(4);
      auto* help = new QToolButton(cell);
      help->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
      help->setIconSize(QSize(12, 12));
      help->setFixedSize(16, 16);
      help->setCursor(Qt::PointingHandCursor);
      help->setStyleSheet(
          q("QToolButton { border: none; background: transparent; } QToolButton:hover { "
            "background-color: " +
            BrenlowColors::LIGHT_GREEN.hex() + "; border-radius: 8px; }"));
      help->setAccessibleName("Help: " + label);
      const QString description = q(param.description);
      help->setAccessibleDescription(description);
      editor->setAccessibleDescription(description);
      connect(help, &QToolButton::clicked, this,
              [help, description] { _show_parameter_tooltip(help, description); });
      auto* text = new QLabel(label, cell);
      text->setBuddy(editor);
      cell_layout->addWidget(help);
      cell_layout->addWidget(text);
      cell_layout->addStretch();
      params_layout->addRow(cell, editor);
    }
    param_widgets[param.name] = editor;
    if (const auto kept = kept_values_.find(param.name); kept != kept_values_.end()) {
      auto* note = new QLabel(form_widget);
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
  scroll->setWidget(form_widget);
  layout->addWidget(scroll);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancel_button = new QPushButton("Cancel", this);
  cancel_button->setAccessibleName("Cancel");
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  ok_button = new QPushButton("OK", this);
  ok_button->setAccessibleName("OK");
  ok_button->setDefault(true);
  ok_button->setStyleSheet(
      q("QPushButton { background-color: " + BrenlowColors::MID_GREEN.hex() +
        "; color: white; padding: 8px 20px; border-radius: 4px; font-weight: bold; } "
        "QPushButton:hover { background-color: " +
        BrenlowColors::DARK_GREEN.hex() + "; }"));
  connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(cancel_button);
  buttons->addWidget(ok_button);
  layout->addLayout(buttons);
}

QWidget* ResultOperationParameterDialog::_create_param_widget(const OperationParameter& param) {
  const auto it = current_values.find(param.name);
  const bool stored = it != current_values.end();
  try {
    return create_editor(param, stored ? it->second : param.default_value);
  } catch (const std::exception& e) {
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
    logger.error("Error creating widget for parameter " + param.name + ": " + e.what());
    return nullptr;
  }
}

void ResultOperationParameterDialog::forget_kept_value_on_edit(const std::string& name,
                                                               QWidget* editor, QLabel* note) {
  const QPointer<QLabel> guarded_note = note;
  auto edited = [this, name, guarded_note] {
    kept_values_.erase(name);
    if (guarded_note) guarded_note->hide();
  };
  if (auto* w = qobject_cast<QSpinBox*>(editor)) {
    connect(w, &QSpinBox::valueChanged, this, edited);
  } else if (auto* w = qobject_cast<QDoubleSpinBox*>(editor)) {
    connect(w, &QDoubleSpinBox::valueChanged, this, edited);
  } else if (auto* w = qobject_cast<QCheckBox*>(editor)) {
    connect(w, &QCheckBox::toggled, this, edited);
  } else if (auto* w = qobject_cast<QComboBox*>(editor)) {
    connect(w, &QComboBox::currentIndexChanged, this, edited);
  } else if (auto* w = qobject_cast<QLineEdit*>(editor)) {
    connect(w, &QLineEdit::textEdited, this, edited);
  } else if (auto* w = qobject_cast<ColorButton*>(editor)) {
    connect(w, &ColorButton::colorChanged, this, edited);
  } else if (auto* w = qobject_cast<LabeledSlider*>(editor)) {
    connect(w, &LabeledSlider::valueChanged, this, edited);
  } else if (auto* w = qobject_cast<LabeledDoubleSlider*>(editor)) {
    connect(w, &LabeledDoubleSlider::valueChanged, this, edited);
  } else if (auto* w = qobject_cast<LabeledRangeSlider*>(editor)) {
    connect(w, &LabeledRangeSlider::valueChanged, this, edited);
  } else if (auto* w = qobject_cast<LabeledDoubleRangeSlider*>(editor)) {
    connect(w, &LabeledDoubleRangeSlider::valueChanged, this, edited);
  }
}

QWidget* ResultOperationParameterDialog::create_editor(const OperationParameter& param,
                                                       const Value& current) {
  switch (param.param_type) {
    case ParameterType::INT: {
      const int64_t lo = param.min_value.is_null() ? -999999 : whole(param.min_value);
      const int64_t hi = param.max_value.is_null() ? 999999 : whole(param.max_value);
      const int64_t value = whole(current);
      auto* spin = new QSpinBox();
      spin->setRange(to_int(lo), to_int(hi));
      spin->setValue(to_int(value));
      return spin;
    }
    case ParameterType::FLOAT: {
      const double lo = param.min_value.is_null() ? -999999.0 : real_of(param.min_value);
      const double hi = param.max_value.is_null() ? 999999.0 : real_of(param.max_value);
      const double value = finite_real(current);
      auto* spin = new QDoubleSpinBox();
      // Decimals first: the box rounds a value to its current decimals.
      spin->setDecimals(3);
      spin->setRange(lo, hi);
      spin->setSingleStep(0.1);
      spin->setValue(value);
      return spin;
    }
    case ParameterType::BOOL: {
      auto* box = new QCheckBox();
      box->setChecked(truth(current));
      return box;
    }
    case ParameterType::CHOICE:
    case ParameterType::CHANNEL_CHOICE: return create_choice_editor(param, current);
    case ParameterType::STRING: {
      auto* line = new QLineEdit();
      line->setText(q(text::str(current)));
      return line;
    }
    case ParameterType::COLOR: {
      int rgb[3] = {255, 255, 255};
      if (current.is_list() && current.as_list().size() == 3) {
        for (size_t i = 0; i < 3; ++i) {
          const Value& c = current.as_list()[i];
          if (!c.is_number()) {
            throw TypeError(std::string("colour component is not a number: ") + c.kind_name());
          }
          rgb[i] = static_cast<int>(std::clamp<int64_t>(whole(c), 0, 255));
        }
      }
      auto* button = new ColorButton(QColor(rgb[0], rgb[1], rgb[2]), this);
      button->setMaximumHeight(24);
      logger.debug("Created color picker button for " + param.name + " with color " +
                   text::repr(current));
      return button;
    }
    case ParameterType::RANGE:
    case ParameterType::IMAGE_PIXEL_RANGE: return create_range_slider(param, current);
    case ParameterType::FLOAT_RANGE: return create_float_range_slider(param, current);
    case ParameterType::INFO_LABEL: {
      auto* label = new QLabel(q(text::str(current)));
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setStyleSheet(q("background-color: " + BrenlowColors::LIGHT_GREEN.hex() +
                             "; border: 1px solid " + BrenlowColors::MID_GREEN.hex() +
                             "; border-radius: 4px; padding: 8px; color: " +
                             BrenlowColors::DARK_GREEN.hex() + "; font-size: 11px;"));
      return label;
    }
    case ParameterType::RECTS_LIST: return nullptr;
  }
  return nullptr;
}

QWidget* ResultOperationParameterDialog::create_choice_editor(const OperationParameter& param,
                                                              const Value& current) {
  // Built without a parent and handed over whole: a failure part-way leaves
  // nothing behind in the dialog.
  auto combo = std::make_unique<QComboBox>();
  const std::string current_text = text::str(current);
  if (param.choices.is_list() && !param.choices.as_list().empty()) {
    const ValueList& choices = param.choices.as_list();
    for (const Value& choice : choices) combo->addItem(q(text::str(choice)));
    for (size_t i = 0; i < choices.size(); ++i) {
      if (choices[i] == current) {
        combo->setCurrentIndex(static_cast<int>(i));
        break;
      }
    }
    logger.debug("Created simple QComboBox for " + param.name + " with " +
                 std::to_string(choices.size()) + " choices");
  } else if (param.choices.is_map() && !param.choices.as_map().empty()) {
    const ValueMap& groups = param.choices.as_map();
    auto* model = new QStandardItemModel(combo.get());
    auto* view = new QTreeView(combo.get());
    view->setHeaderHidden(true);
    view->setRootIsDecorated(false);
    view->setIndentation(0);
    int row = 0;
    int default_row = -1;
    int declared_row = -1;  // the declared default, for an empty stored value
    int first_choice_row = -1;
    const std::string wanted = text::strip(current_text);
    const std::string declared = text::strip(text::str(param.default_value));
    QFont bold;
    bold.setBold(true);
    for (const auto& [group, list] : groups) {
      std::string name = group;
      std::replace(name.begin(), name.end(), '_', ' ');
      auto* header = new QStandardItem(q("\u2500\u2500 " + text::title(name) + " \u2500\u2500"));
      // Not enabled: neither the popup, the keys nor the wheel can make a
      // header the value.
      header->setFlags(Qt::NoItemFlags);
      header->setData(QString(""), Qt::UserRole);
      header->setFont(bold);
      header->setForeground(QColor(q(BrenlowColors::MID_GREEN.hex())));
      model->appendRow(header);
      ++row;
      for (const Value& choice : list.as_list()) {
        const std::string& text = choice.as_text();
        auto* item = new QStandardItem(q("    " + text));
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        item->setData(q(text), Qt::UserRole);
        model->appendRow(item);
        if (text::strip(text) == wanted) default_row = row;
        if (text::strip(text) == declared) declared_row = row;
        if (first_choice_row < 0) first_choice_row = row;
        ++row;
      }
    }
    if (default_row < 0 && !wanted.empty() && !current.is_null()) {
      // A stored value that is no choice: shown first, as itself, and kept
      // unless another row is picked.
      auto* unknown = new QStandardItem(q("    " + current_text + " (not in the list)"));
      unknown->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      unknown->setData(q(current_text), Qt::UserRole);
      unknown->setToolTip("This value is not among the choices.");
      model->insertRow(0, unknown);
      ++row;
      default_row = 0;
    } else if (default_row < 0) {
      default_row = declared_row >= 0 ? declared_row : first_choice_row;
    }
    combo->setModel(model);
    combo->setView(view);
    if (default_row >= 0) {
      combo->setCurrentIndex(default_row);
      logger.debug("Set default value for " + param.name + " at index " +
                   std::to_string(default_row) + ": " + current_text);
    }
    view->expandAll();
    view->setMinimumWidth(250);
    // A list popup of a screen's height is hard to read: a scrolled one.
    combo->setStyleSheet("QComboBox { combobox-popup: 0; }");
    combo->setMaxVisibleItems(20);
    logger.debug("Created tree view QComboBox for " + param.name + " with " +
                 std::to_string(groups.size()) + " categories, " + std::to_string(row) +
                 " total items");
  }
  return combo.release();
}

QWidget* ResultOperationParameterDialog::create_range_slider(const OperationParameter& param,
                                                             const Value& current) {
  const int lo = to_int(param.min_value.is_null() ? 0 : whole(param.min_value));
  const int hi = to_int(param.max_value.is_null() ? 65535 : whole(param.max_value));
  QWidget* slider = nullptr;
  if (is_pair(current)) {
    const int lower = to_int(whole(current.as_list()[0]));
    const int upper = to_int(whole(current.as_list()[1]));
    auto* range = new LabeledRangeSlider();
    range->setRange(lo, hi);
    range->setValue(lower, upper);
    range->setPageStep(1);
    range->setBarMovesAllHandles(false);
    slider = range;
  } else {
    double value = current.is_null() ? 0.0 : real_of(current);
    value = std::max(std::min(value, static_cast<double>(hi)), static_cast<double>(lo));
    auto* single = new LabeledSlider();
    single->setRange(lo, hi);
    single->setSingleStep(1);
    single->setValue(to_int(text::trunc_int(value)));
    patch_slider_click_to_position(single);
    slider = single;
  }
  slider->setToolTip("Use mouse wheel for fine adjustments");
  slider->setStyleSheet(q(labeled_slider_stylesheet()));
  return slider;
}

QWidget* ResultOperationParameterDialog::create_float_range_slider(const OperationParameter& param,
                                                                   const Value& current) {
  const double step = slider_step(param.step);
  const int decimals = decimals_from_step(step);
  const double f_min = param.min_value.is_null() ? 0.0 : real_of(param.min_value);
  const double f_max = param.max_value.is_null() ? 1.0 : real_of(param.max_value);
  QWidget* slider = nullptr;
  if (is_pair(current)) {
    const double lower = finite_real(current.as_list()[0]);
    const double upper = finite_real(current.as_list()[1]);
    auto* range = new LabeledDoubleRangeSlider();
    range->setDecimals(decimals);
    range->setRange(f_min, f_max);
    range->setValue(lower, upper);
    range->setPageStep(step);
    range->setBarMovesAllHandles(false);
    slider = range;
  } else {
    double value = current.is_list() ? f_min : finite_real(current);
    value = std::max(std::min(value, f_max), f_min);
    auto* single = new LabeledDoubleSlider();
    single->setDecimals(decimals);
    single->setRange(f_min, f_max);
    single->setValue(value);
    single->setSingleStep(step);
    patch_slider_click_to_position(single);
    slider = single;
  }
  slider->setToolTip("Use mouse wheel for fine adjustments");
  slider->setStyleSheet(q(labeled_slider_stylesheet()));
  return slider;
}

ParamMap ResultOperationParameterDialog::get_parameter_values() const {
  ParamMap values;
  for (const auto& [name, widget] : param_widgets) {
    if (const auto kept = kept_values_.find(name); kept != kept_values_.end()) {
      values[name] = kept->second;
      continue;
    }
    try {
      if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
        values[name] = static_cast<int64_t>(spin->value());
      } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(widget)) {
        values[name] = dspin->value();
      } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        values[name] = box->isChecked();
      } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        const QVariant data = combo->currentData(Qt::UserRole);
        values[name] =
            data.isValid() ? data.toString().toStdString() : combo->currentText().toStdString();
      } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        values[name] = line->text().toStdString();
      } else if (auto* colour = qobject_cast<ColorButton*>(widget)) {
        values[name] = colour->colorValue();
      } else if (auto* range = qobject_cast<LabeledRangeSlider*>(widget)) {
        const auto [lower, upper] = range->value();
        values[name] = Value::list({lower, upper});
      } else if (auto* drange = qobject_cast<LabeledDoubleRangeSlider*>(widget)) {
        const auto [lower, upper] = drange->value();
        values[name] = Value::list({lower, upper});
      } else if (auto* single = qobject_cast<LabeledSlider*>(widget)) {
        values[name] = static_cast<int64_t>(single->value());
      } else if (auto* dsingle = qobject_cast<LabeledDoubleSlider*>(widget)) {
        values[name] = dsingle->value();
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

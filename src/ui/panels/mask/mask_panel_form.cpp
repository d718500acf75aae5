// The mask panel's parameter form: the form widget (MaskParameterForm),
// which builds a row per parameter from the editors of
// ui/widgets/parameter_kit, checks and collects their values, refits channel
// and pixel range editors and keeps its values across a refresh; and the
// panel's side of it: the form for the chosen operation, its values, and
// the picks on the image viewer that fill it.
#include "ui/panels/mask/mask_panel_form.h"

#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "capture/measurement_core.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/mask/mask_panel_style.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/viewer/image_canvas.h"
#include "ui/widgets/labeled_sliders.h"
#include "ui/widgets/parameter_kit.h"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string hex(const BrenlowColor& c) { return c.hex(); }

// Values outside the int range stop at its ends instead of wrapping: 4294967296 becomes
// 2147483647. refit passes slider limits through here, since the editors take int while a
// parameter's bounds are 64-bit.
int to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A check value below / above its declared bound (strict; a null bound
// passes).
bool below(const Value& v, const Value& bound) {
  // A parameter without a declared bound has nothing to violate. The comparison below is strict,
  // so a value equal to its bound passes: 0 against a minimum of 0 is not below it.
  if (bound.is_null()) return false;
  if (v.is_int() && bound.is_int()) return v.as_int() < bound.as_int();
  return v.as_number() < bound.as_number();
}
bool above(const Value& v, const Value& bound) {
  if (bound.is_null()) return false;
  // Two whole numbers are compared as integers; as soon as one side is real, both go through
  // as_number, so a whole value can be checked against a real bound.
  if (v.is_int() && bound.is_int()) return v.as_int() > bound.as_int();
  return v.as_number() > bound.as_number();
}

std::string type_repr(ParameterType t) {
  return "ParameterType." + text::upper(parameter_type_value(t));
}

std::string interactions_text(const std::vector<PickInteraction>& list) {
  std::vector<std::string> items;
  for (const PickInteraction& p : list) {
    items.push_back("PickInteraction(mode=" + text::quoted(p.mode) + ", group=" +
                    text::quoted(p.group) + ", description=" + text::quoted(p.description) +
                    ", accumulate=" + text::boolean(p.accumulate) + ")");
  }
  return "[" + text::join(items, ", ") + "]";
}

// Widget names for the log line of add_parameter_row only; no decision rests on them. Both combo
// kinds share a name, and the return after the switch covers a value outside the enumerators.
const char* kind_name(ParamWidgetKind k) {
  switch (k) {
    case ParamWidgetKind::IntSpin: return "QSpinBox";
    case ParamWidgetKind::RealSpin: return "QDoubleSpinBox";
    case ParamWidgetKind::Check: return "QCheckBox";
    case ParamWidgetKind::Combo:
    case ParamWidgetKind::ComboTree: return "QComboBox";
    case ParamWidgetKind::Line: return "QLineEdit";
    case ParamWidgetKind::Color: return "ColorButton";
    case ParamWidgetKind::IntRange: return "LabeledRangeSlider";
    case ParamWidgetKind::RealRange: return "LabeledDoubleRangeSlider";
    case ParamWidgetKind::IntSlider: return "LabeledSlider";
    case ParamWidgetKind::RealSlider: return "LabeledDoubleSlider";
    case ParamWidgetKind::RectList: return "RectListWidget";
    case ParamWidgetKind::InfoLabel: return "QLabel";
  }
  return "QWidget";
}

// The cast is unchecked, so W must match w.kind; callers test the kind first. A widget that has
// been deleted gives an exception, which the per-parameter handlers in checked_values, kept_values
// and restore_values turn into an error text or a warning for that one parameter.
template <class W>
W* widget_as(const ParamWidget& w) {
  if (!w.widget) throw RuntimeError("the parameter's widget no longer exists");
  return static_cast<W*>(w.widget.data());
}

// Captions of the pick buttons by mode, built on the first call. A mode that is not listed here is
// captioned with its interaction's description in add_pick_buttons.
const std::map<std::string, std::string>& mode_labels() {
  static const std::map<std::string, std::string> labels{
      {"rect", "Draw rectangle"}, {"points", "Add points"}, {"rects", "Draw rectangles"}};
  return labels;
}

const char* const kPickingStyle =
    "QPushButton { background-color: #c0392b; color: white; border: none; border-radius: 4px; "
    "padding: 5px 8px; font-weight: bold; }";

// What a pick button says while `count` shapes are held: the count where
// the mode counts and there is one, else what the mode's pick is doing.
std::string picking_text(const std::string& mode, int64_t count) {
  // With "rects" and 3 this gives the count text; with "rects" and 0 it gives the "Drawing rects"
  // label. For "rect" the count text is empty whatever the count, so its label from
  // PICK_ACTIVE_LABELS is used, and an unknown mode falls through to the general text.
  const std::string count_text = _pick_count_label(mode, count);
  if (count > 0 && !count_text.empty()) return count_text;
  const auto label = PICK_ACTIVE_LABELS.find(mode);
  return label != PICK_ACTIVE_LABELS.end() ? label->second
                                           : "Picking \u2014 right-click or Esc to cancel";
}

}  // namespace

// ---- Module functions

std::string _pick_count_label(const std::string& mode, int64_t count) {
  if (mode == "rects") return text::counted(count, "rect") + " \u2014 right-click to finish";
  if (mode == "points") return text::counted(count, "point") + " \u2014 right-click to finish";
  return "";
}

// ---- The form

MaskParameterForm::MaskParameterForm(QWidget* dialog_parent, QWidget* parent)
    : QScrollArea(parent), dialog_parent_(dialog_parent) {
  // The nesting, from outside in: this scroll area, form_holder, params_group, params_container,
  // and in it the grid that holds the rows. Rows and pick buttons go into the grid only, so
  // clearing the grid empties the form while the frame around it stays.
  params_group = new QGroupBox("Parameters");
  params_group->setStyleSheet(qs(mask_group_box_sheet("10px")));
  params_group->setAccessibleName("Parameters");
  auto* params_container = new QWidget;
  params_grid_layout = new QGridLayout(params_container);
  params_grid_layout->setContentsMargins(5, 2, 5, 2);
  params_grid_layout->setHorizontalSpacing(8);
  params_grid_layout->setVerticalSpacing(4);
  // Spare width is shared one to two between captions and editors: of 300 spare pixels the caption
  // column gets 100 and the editor column 200.
  params_grid_layout->setColumnStretch(0, 1);
  params_grid_layout->setColumnStretch(1, 2);
  auto* params_layout = new QVBoxLayout(params_group);
  params_layout->setContentsMargins(0, 4, 0, 2);
  params_layout->addWidget(params_container);
  // Hidden until an operation with parameters is chosen; build_form shows the group and
  // on_operation_changed hides it again.
  params_group->hide();
  auto* form_holder = new QWidget;
  auto* form_holder_layout = new QVBoxLayout(form_holder);
  form_holder_layout->setContentsMargins(0, 0, 0, 0);
  form_holder_layout->addWidget(params_group);
  // The stretch takes the height left over, so the group stays at the top at its own height when
  // the pane is taller than the form.
  form_holder_layout->addStretch();
  setWidget(form_holder);
  // The holder follows the width of the viewport. With the horizontal bar switched off below, this
  // is what makes the rows adapt to a narrow pane instead of running out of sight.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  setAccessibleName("Operation parameters");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  // Small enough that the buttons above keep their place in a short pane.
  setMinimumHeight(fontMetrics().height() + 8);
  // A form that grows or shrinks (rows shown, a label wrapped anew) says
  // so once its layout has settled.
  form_holder->installEventFilter(this);
}

// Compares the holder's current height hint with the one wanted_height last measured, so layout
// requests that leave the height alone raise no signal. The event is passed on to QScrollArea,
// which watches its widget through the same filter.
bool MaskParameterForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::LayoutRequest && watched == widget() &&
      widget()->sizeHint().height() != fitted_hint_) {
    emit height_changed();
  }
  return QScrollArea::eventFilter(watched, event);
}

int MaskParameterForm::wanted_height() {
  // As tall as the form is at the width it is shown at even with its scroll
  // bar on show (a wrapped status text is taller when narrower): then the
  // bar is not needed either way, and does not come and go.
  const QWidget* holder = widget();
  // The width left for the form with the bar on show: a 400 pixel wide area with no frame and a 15
  // pixel bar gives 385.
  const int narrow = width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width();
  // Remembering the hint here is what quiets eventFilter. Until this method is called after a
  // change, further layout requests emit height_changed again.
  fitted_hint_ = holder->sizeHint().height();
  return std::max(fitted_hint_, holder->hasHeightForWidth() ? holder->heightForWidth(narrow) : 0);
}

// An empty result means that the parameter gets no row: either it is a text parameter or its
// editor could not be made. A failure is logged and kept from the caller, so one bad parameter
// does not stop the rest of the form.
std::optional<ParamWidget> MaskParameterForm::create_param_widget(const OperationParameter& p) {
  logger.debug("Creating widget for parameter: " + p.name + ", type: " + type_repr(p.param_type));
  if (p.param_type == ParameterType::STRING) return std::nullopt;  // text parameters have none
  try {
    return make_parameter_editor(p, p.default_value,
                                 {.dialog_parent = dialog_parent_, .bold_info_box = true});
  } catch (const std::exception& e) {
    logger.error("MasksBrowserPanel.create_param_widget: Error creating widget for parameter " +
                 p.name + " - " + e.what());
    return std::nullopt;
  }
}

void MaskParameterForm::_connect_widget_to_preview(const ParamWidget& w) {
  // A colour change starts no preview.
  if (!w.widget || w.kind == ParamWidgetKind::Color) return;
  // The form itself is given as the receiver, which is what lets _clear_param_widgets_impl cut
  // these connections with disconnect(this).
  on_parameter_edited(w.widget, this, [this] { emit value_edited(); });
}

void MaskParameterForm::add_parameter_rows(const std::vector<OperationParameter>& parameters) {
  const Rgb mid = BrenlowColors::MID_GREEN.rgb();
  const QString label_bg =
      QString("background-color: rgba(%1, %2, %3, 0.08);").arg(mid.r).arg(mid.g).arg(mid.b);
  // The grid row is the parameter's position in the list, also when an earlier parameter got no
  // row. Pick buttons can therefore start at row parameters.size() without meeting an editor: with
  // 3 parameters of which the second has no editor, rows 0 and 2 are filled and the buttons' block
  // starts at row 3.
  for (size_t r = 0; r < parameters.size(); ++r) {
    add_parameter_row(static_cast<int>(r), parameters[r], label_bg);
  }
}

void MaskParameterForm::add_parameter_row(int row, const OperationParameter& p,
                                          const QString& label_bg) {
  logger.debug("Creating widget for parameter: " + p.name);
  // The editor is made before the label, so that a parameter without one leaves neither a lone
  // caption nor an unowned widget behind.
  std::optional<ParamWidget> made = create_param_widget(p);
  if (!made) {
    logger.error("Failed to create widget for parameter: " + p.name);
    return;
  }
  const QString label_text = parameter_label_text(p.name);
  auto* label_widget = new QWidget;
  label_widget->setStyleSheet(label_bg);
  auto* label_layout = new QHBoxLayout(label_widget);
  QLabel* caption;
  if (!p.description.empty()) {
    label_layout->setContentsMargins(0, 0, 0, 0);
    label_layout->setSpacing(4);
    QToolButton* info_btn = make_parameter_help_button(label_widget, label_text, qs(p.description));
    info_btn->setToolTip(qs(p.description));
    label_layout->addWidget(info_btn);
    caption = new QLabel("  " + label_text + ":", label_widget);
  } else {
    label_layout->setContentsMargins(5, 0, 5, 0);
    caption = new QLabel(label_text + ":", label_widget);
  }
  // Parameter names are shown letter by letter; without this, QLabel would guess the format and
  // could read a name with angle brackets as rich text.
  caption->setTextFormat(Qt::PlainText);
  label_layout->addWidget(caption);
  label_layout->addStretch();

  QWidget* value_widget = made->widget;
  name_parameter_editor(value_widget, label_text);
  // The description is only a fallback here: a tooltip that the editor already carries is kept.
  if (!p.description.empty() && value_widget->toolTip().isEmpty()) {
    value_widget->setToolTip(qs(p.description));
  }
  caption->setBuddy(value_widget);

  // Adding them to the grid hands both widgets to params_container as their parent; before this
  // the label widget has no owner.
  params_grid_layout->addWidget(label_widget, row, 0, Qt::AlignVCenter);
  params_grid_layout->addWidget(value_widget, row, 1);
  // From here on the parameter is found by its name: reading, checking, refitting and restoring
  // all go through this map. A second parameter of the same name would replace the first one's
  // entry.
  param_widgets[p.name] = *made;
  _connect_widget_to_preview(*made);
  logger.info("Added parameter widget: " + p.name + " -> " + kind_name(made->kind));
}

// Lays a separator in first_row and one button in each row below it: with first_row 4 and two
// interactions the separator is in row 4 and the buttons in rows 5 and 6. The buttons come back in
// the order of the interactions, which the panel relies on to pair them by index; it also connects
// them, since nothing is connected here.
std::vector<QPushButton*> MaskParameterForm::add_pick_buttons(
    const std::vector<PickInteraction>& interactions, int first_row) {
  std::vector<QPushButton*> buttons;
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setStyleSheet(qs("color: " + hex(BrenlowColors::MID_GREEN) + ";"));
  params_grid_layout->addWidget(separator, first_row, 0, 1, 2);
  for (size_t i = 0; i < interactions.size(); ++i) {
    const PickInteraction& interaction = interactions[i];
    const auto label = mode_labels().find(interaction.mode);
    const QString caption_text =
        qs(label != mode_labels().end() ? label->second : interaction.description);
    auto* pick_btn = new QPushButton(caption_text);
    pick_btn->setStyleSheet(
        qs("QPushButton { background-color: " + hex(BrenlowColors::DARK_GREEN) +
           "; color: white; border: 1px solid " + hex(BrenlowColors::MID_GREEN) +
           "; padding: 5px 8px; border-radius: 4px; font-weight: bold; } "
           "QPushButton:hover { background-color: " +
           hex(BrenlowColors::MID_GREEN) +
           "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + "; }"));
    pick_btn->setToolTip(qs(interaction.description));
    pick_btn->setAccessibleName(caption_text);
    pick_btn->setAccessibleDescription(qs(interaction.description));
    params_grid_layout->addWidget(pick_btn, first_row + 1 + static_cast<int>(i), 0, 1, 2);
    buttons.push_back(pick_btn);
  }
  return buttons;
}

// The controls of the rows, each once (a control spanning columns too),
// with the controls inside them (a slider's track and labels).
std::vector<QWidget*> MaskParameterForm::focus_chain() const {
  std::vector<QWidget*> chain;
  const auto take = [&](QWidget* w) {
    // A control in a window of its own, such as a popup, is left out because setTabOrder needs
    // both widgets in the same window. A control with a focus proxy is left out because the proxy
    // receives the focus in its place.
    if (w->window() == window() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
      chain.push_back(w);
    }
  };
  for (int r = 0; r < params_grid_layout->rowCount(); ++r) {
    for (int c = 0; c < params_grid_layout->columnCount(); ++c) {
      QLayoutItem* item = params_grid_layout->itemAtPosition(r, c);
      QWidget* w = item ? item->widget() : nullptr;
      // The grid returns the same item for each cell it covers. A pick button over columns 0 and 1
      // is taken at column 0 and recognised at column 1 by its left neighbour being the same item.
      // Only column spans are recognised, which is enough while the rows above are all one row
      // high.
      if (!w || (c > 0 && params_grid_layout->itemAtPosition(r, c - 1) == item)) continue;
      take(w);
      // The search goes down through all levels, so it also finds the help button inside a
      // caption's widget, which comes before the editor in the next column.
      for (QWidget* inner : w->findChildren<QWidget*>()) take(inner);
    }
  }
  return chain;
}

void MaskParameterForm::_set_param_value(const std::string& param_name, const Value& value) {
  const auto it = param_widgets.find(param_name);
  // A name without an editor is passed over quietly: a pick or a saved state may carry values for
  // parameters that have no row. A value the editor refuses is logged and not thrown, so callers
  // can write a whole set in a loop.
  if (it == param_widgets.end()) return;
  try {
    write_parameter_editor(it->second, value);
  } catch (const std::exception& e) {
    logger.warning("MasksBrowserPanel._set_param_value: " + param_name + " = " + text::str(value) +
                   ": " + e.what());
  }
}

// Reads the editors without any bounds check; checked_values is the variant that also compares
// with the declarations. A parameter whose editor gives no value, or fails, is simply absent from
// the result.
ParamMap MaskParameterForm::collect_parameter_values() {
  ParamMap values;
  for (const auto& [name, w] : param_widgets) {
    try {
      if (std::optional<Value> v = read_parameter_editor(w.widget)) values[name] = std::move(*v);
    } catch (const std::exception& e) {
      logger.error("Error getting value for parameter " + name + ": " + e.what());
    }
  }
  return values;
}

// Reads each editor and compares it with the parameter's declaration. Values that fail a check are
// still in the returned map, so a caller must look at the error list before using the values. The
// declarations are taken by value because they are moved into the lookup.
std::pair<ParamMap, std::vector<std::string>> MaskParameterForm::checked_values(
    std::vector<OperationParameter> declarations) {
  ParamMap params;
  std::vector<std::string> errors;
  OrderedMap<std::string, OperationParameter> lookup;
  for (OperationParameter& p : declarations) lookup.insert_or_assign(p.name, std::move(p));
  for (const auto& [name, w] : param_widgets) {
    try {
      if (w.kind == ParamWidgetKind::Combo || w.kind == ParamWidgetKind::ComboTree) {
        auto* combo = widget_as<QComboBox>(w);
        logger.debug("ComboBox " + name + ": currentText='" + combo->currentText().toStdString() +
                     "', currentIndex=" + std::to_string(combo->currentIndex()) +
                     ", count=" + std::to_string(combo->count()));
        for (int i = 0; i < combo->count(); ++i) {
          logger.debug("  Item " + std::to_string(i) + ": '" + combo->itemText(i).toStdString() +
                       "'");
        }
      }
      const std::optional<Value> value = read_parameter_editor(w.widget);
      if (!value) continue;
      // Stored before the checks, and before the declaration is looked up: an editor without a
      // declaration still delivers its value, unchecked.
      params[name] = *value;
      const auto declared = lookup.find(name);
      if (declared == lookup.end()) continue;
      const OperationParameter& p = declared->second;
      const Value& v = *value;
      switch (w.kind) {
        case ParamWidgetKind::IntSpin:
        case ParamWidgetKind::RealSpin:
          // With bounds 0 and 100, a value of 120 adds one "above maximum" text, while 100 itself
          // adds none.
          if (below(v, p.min_value)) {
            errors.push_back(name + ": value " + text::repr(v) + " is below minimum " +
                             text::repr(p.min_value));
          }
          if (above(v, p.max_value)) {
            errors.push_back(name + ": value " + text::repr(v) + " is above maximum " +
                             text::repr(p.max_value));
          }
          break;
        case ParamWidgetKind::IntRange:
        case ParamWidgetKind::RealRange: {
          const ValueList& pair = v.as_list();
          // The editor's pair is lower end first. Each end is compared only with the bound on its
          // own side: with bounds 0 and 255, the pair -5 and 300 gives two errors. A list of
          // another length is reported before its elements are touched.
          if (pair.size() != 2) {
            errors.push_back(name + ": range must have exactly 2 values");
            break;
          }
          if (below(pair[0], p.min_value)) {
            errors.push_back(name + ": minimum value " + text::repr(pair[0]) +
                             " is below allowed minimum " + text::repr(p.min_value));
          }
          // The upper limit of a pixel range depends on the capture, and the panel passes in the
          // declarations as the operation gives them, not fitted. If 255 is declared and the
          // slider was fitted to 4000, an upper end of 3000 is valid and must not be reported
          // here.
          if (p.param_type != ParameterType::IMAGE_PIXEL_RANGE && above(pair[1], p.max_value)) {
            errors.push_back(name + ": maximum value " + text::repr(pair[1]) +
                             " is above allowed maximum " + text::repr(p.max_value));
          }
          break;
        }
        case ParamWidgetKind::IntSlider:
        case ParamWidgetKind::RealSlider:
          if (below(v, p.min_value)) {
            errors.push_back(name + ": value " + text::repr(v) + " is below allowed minimum " +
                             text::repr(p.min_value));
          }
          if (above(v, p.max_value)) {
            errors.push_back(name + ": value " + text::repr(v) + " is above allowed maximum " +
                             text::repr(p.max_value));
          }
          break;
        // Check boxes, combo boxes, lines, colours and rectangle lists have no numeric bounds to
        // compare with.
        default: break;
      }
    } catch (const std::exception& e) {
      // Caught inside the loop, so one unreadable editor adds its own error text while the
      // remaining ones are still read and checked.
      errors.push_back("Error reading parameter " + name + ": " + e.what());
    }
  }
  return {params, errors};
}

void MaskParameterForm::clear_param_widgets() {
  logger.debug("MasksBrowserPanel.clear_param_widgets: Starting to clear parameter widgets");
  try {
    _clear_param_widgets_impl();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.clear_param_widgets: Error clearing parameter "
                             "widgets - ") +
                 e.what());
  }
}

void MaskParameterForm::_clear_param_widgets_impl() {
  logger.debug("MasksBrowserPanel._clear_param_widgets_impl: Clearing parameter widgets");
  try {
    for (const auto& [name, w] : param_widgets) {
      // Cut first, so that nothing the editors emit while they are taken down can ask for a
      // preview of a half-empty form.
      if (w.widget) w.widget->disconnect(this);  // the preview connections
    }
    // Qt removes a widget's item from the layout when the widget leaves its parent, so the items
    // behind it move up by one. Walking from the end keeps the indices still to be visited valid;
    // a forward walk would skip every second widget.
    for (int i = params_grid_layout->count() - 1; i >= 0; --i) {
      QLayoutItem* item = params_grid_layout->itemAt(i);
      if (QWidget* widget = item ? item->widget() : nullptr) {
        // Taken off at once; deleted once the signal that got us here (if
        // any) has returned.
        widget->hide();
        widget->setParent(nullptr);
        widget->deleteLater();
      }
    }
    // The widgets still exist until the event loop deletes them, but the form no longer knows
    // them, so new rows can be added under the same names at once.
    param_widgets.clear();
    logger.debug(
        "MasksBrowserPanel._clear_param_widgets_impl: Parameter widgets cleared successfully");
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._clear_param_widgets_impl: Error in "
                             "implementation - ") +
                 e.what());
  }
}

// Changes choices and limits in the existing editors instead of building the form anew, so what
// the user entered survives where it still fits. The parameters must already be fitted to the new
// capture. Signals are blocked around each change, so a refit does not pass for an edit and starts
// no preview.
void MaskParameterForm::refit(const std::vector<OperationParameter>& parameters) {
  for (const OperationParameter& p : parameters) {
    const auto it = param_widgets.find(p.name);
    if (it == param_widgets.end() || !it->second.widget) continue;
    const ParamWidget& w = it->second;
    if (p.param_type == ParameterType::CHANNEL_CHOICE && w.kind == ParamWidgetKind::Combo &&
        p.choices.is_list() && !p.choices.as_list().empty()) {
      auto* combo = widget_as<QComboBox>(w);
      const QSignalBlocker block(combo);
      // Taken before clear(), which would lose it.
      const QString kept = combo->currentText();
      combo->clear();
      for (const Value& c : p.choices.as_list()) combo->addItem(qs(c.as_text()));
      // The channel shown before wins, then the parameter's default, then the first choice. With
      // "B" shown and new choices "A" and "C", a default of "C" selects index 1; a default that is
      // missing too gives -1, which the max below turns into 0.
      int at = combo->findText(kept, Qt::MatchExactly | Qt::MatchCaseSensitive);
      if (at < 0) at = combo->findText(qs(text::str(p.default_value)), Qt::MatchExactly);
      combo->setCurrentIndex(std::max(at, 0));
    } else if (p.param_type == ParameterType::IMAGE_PIXEL_RANGE && !p.max_value.is_null()) {
      // A missing minimum counts as 0. A missing maximum means that there is no limit to apply,
      // and the condition above then leaves the slider alone.
      const int lo = to_int(p.min_value.is_null() ? 0 : editor_whole(p.min_value));
      const int hi = to_int(editor_whole(p.max_value));
      if (w.kind == ParamWidgetKind::IntRange) {
        auto* slider = widget_as<LabeledRangeSlider>(w);
        const QSignalBlocker block(slider);
        // Read before setRange, so that the test below judges the range the user had and not one
        // already moved by the new limits.
        const auto [lower, upper] = slider->value();
        slider->setRange(lo, hi);
        // The pair is kept whole or not at all. The range 100 to 900 stays under limits 0 to 4095;
        // under 0 to 255 it is replaced by the default pair, because cutting one end would make a
        // range nobody chose.
        if (lower >= lo && upper <= hi && lower <= upper) {
          slider->setValue(lower, upper);
        } else if (p.default_value.is_list() && p.default_value.as_list().size() == 2) {
          const ValueList& d = p.default_value.as_list();
          slider->setValue(to_int(editor_whole(d[0])), to_int(editor_whole(d[1])));
        }
      } else if (w.kind == ParamWidgetKind::IntSlider) {
        auto* slider = widget_as<LabeledSlider>(w);
        const QSignalBlocker block(slider);
        const int value = slider->value();
        slider->setRange(lo, hi);
        // A single value is moved to the nearest limit rather than reset: 900 under limits 0 to
        // 255 becomes 255.
        slider->setValue(std::clamp(value, lo, hi));
      }
    }
  }
}

std::string MaskParameterForm::chosen_channel(
    const std::vector<OperationParameter>& parameters) const {
  // Goes in declared order, so with several channel parameters the first one that shows a text
  // decides. An empty result means that the form names no channel, and preview_image_hint then
  // turns to the capture's own list.
  for (const OperationParameter& p : parameters) {
    if (p.param_type != ParameterType::CHANNEL_CHOICE) continue;
    const auto it = param_widgets.find(p.name);
    if (it == param_widgets.end() || !it->second.widget) continue;
    if (auto* combo = qobject_cast<QComboBox*>(it->second.widget.data())) {
      if (!combo->currentText().isEmpty()) return combo->currentText().toStdString();
    }
  }
  return "";
}

// Combo boxes are kept as a record of text, index and item data, because after a refresh any one
// of these may have changed; restore_values tries them in turn. Other editors are kept as their
// plain value, and one that cannot be read is left out with a warning.
OrderedMap<std::string, Value> MaskParameterForm::kept_values() const {
  OrderedMap<std::string, Value> kept;
  for (const auto& [name, w] : param_widgets) {
    try {
      if (w.kind == ParamWidgetKind::Combo || w.kind == ParamWidgetKind::ComboTree) {
        auto* combo = widget_as<QComboBox>(w);
        const QVariant data = combo->currentData(Qt::UserRole);
        ValueMap record;
        record["text"] = combo->currentText().toStdString();
        record["index"] = combo->currentIndex();
        // An item without data is kept as null, which restore_values can tell from an item whose
        // data is an empty text.
        record["data"] = data.isValid() ? Value(data.toString().toStdString()) : Value();
        kept[name] = Value(std::move(record));
      } else if (std::optional<Value> v = read_parameter_editor(w.widget)) {
        kept[name] = std::move(*v);
      }
    } catch (const std::exception& e) {
      logger.warning("Failed to save parameter " + name + ": " + e.what());
    }
  }
  return kept;
}

// Writes kept values into the editors that exist now, so the form of the saved operation has to be
// built first. Names without an editor are skipped, and a failure with one combo box does not stop
// the others.
void MaskParameterForm::restore_values(const OrderedMap<std::string, Value>& kept) {
  for (const auto& [name, value] : kept) {
    const auto it = param_widgets.find(name);
    if (it == param_widgets.end()) continue;
    const ParamWidget& w = it->second;
    const bool combo_kind =
        w.kind == ParamWidgetKind::Combo || w.kind == ParamWidgetKind::ComboTree;
    // Only a complete record from kept_values is taken apart here; any other value, also one for a
    // combo box, goes through _set_param_value.
    if (combo_kind && value.is_map() && value.contains("text") && value.contains("index") &&
        value.contains("data")) {
      try {
        auto* combo = widget_as<QComboBox>(w);
        auto select = [combo](int i) {
          // Restoring is not an edit, so the combo box changes without telling its listeners.
          const QSignalBlocker block(combo);
          combo->setCurrentIndex(i);
        };
        bool restored = false;
        const Value& data = value.at("data");
        if (!data.is_null()) {
          // Item data is tried first, since it still identifies an entry whose text or place has
          // changed: an entry kept at index 2 is found again at index 4.
          for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemData(i, Qt::UserRole).toString().toStdString() == data.as_text() &&
                combo->itemData(i, Qt::UserRole).isValid()) {
              select(i);
              restored = true;
              break;
            }
          }
        }
        const std::string text_kept = value.at("text").is_text() ? value.at("text").as_text() : "";
        if (!restored && !text_kept.empty()) {
          const int i = combo->findText(qs(text_kept), Qt::MatchExactly | Qt::MatchCaseSensitive);
          if (i >= 0) {
            select(i);
            restored = true;
          }
        }
        const Value& index = value.at("index");
        // The position is the last resort, used only if neither data nor text was found and it
        // still exists: a kept index of 5 in a list of 4 leaves the current choice as it is.
        if (!restored && index.is_int() && index.as_int() >= 0 && index.as_int() < combo->count()) {
          select(static_cast<int>(index.as_int()));
        }
      } catch (const std::exception& e) {
        logger.warning("MasksBrowserPanel._restore_ui_state: Failed to restore " + name + ": " +
                       e.what());
      }
    } else {
      _set_param_value(name, value);
    }
  }
}

// ---- The panel's form

// The form is built after the panel, so its controls would come last in
// the window's tab chain: put them, row by row, between the chooser and
// "Preview Mask".
void MasksBrowserPanel::order_form_tab_chain() {
  std::vector<QWidget*> chain{mask_operation_combobox};
  for (QWidget* w : parameter_form->focus_chain()) chain.push_back(w);
  chain.push_back(preview_button);
  // Each call places one widget directly after its predecessor, so the pairs have to be linked
  // from front to back. The chooser, two controls and the preview button make three calls.
  for (size_t i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
}

// Ends what belonged to the previous operation, then builds the form of the new one, records the
// choice in the state, and enables the buttons. An empty key stops after the first part, with the
// group hidden and the buttons disabled. The pane heights are fitted later, once the new rows have
// been laid out.
void MasksBrowserPanel::on_operation_changed(const std::string& operation_key) {
  // Picks of the previous operation end here, and so does its preview.
  _pick_accumulator.clear();
  // Must come before _pick_btn is dropped and the rows are cleared, since it gives the button of a
  // running pick its own text and style back.
  _on_pick_mode_changed(false);
  _pick_btn = nullptr;
  try {
    clear_preview();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.on_operation_changed: Error clearing preview - ") +
                 e.what());
  }

  if (operation_key.empty()) {
    parameter_form->params_group->hide();
    enable_operation_buttons(false);
    request_fit_panes();
    return;
  }

  try {
    // The old rows have to leave the grid before new ones are added, because both use the same
    // cells.
    clear_param_widgets();
    const OperationClass& operation_class = controller->get_mask_operation_class(operation_key);
    std::vector<OperationParameter> parameters = operation_class.get_parameters();  // a copy
    if (!parameters.empty()) {
      build_form(operation_class, operation_key, parameters);
    } else {
      parameter_form->params_group->hide();
    }
    record_operation_choice(operation_class, operation_key);
    enable_operation_buttons(true);
    request_fit_panes();
  } catch (const std::exception& e) {
    logger.error("MasksBrowserPanel.on_operation_changed: Error setting up operation " +
                     operation_key + " - " + e.what(),
                 e);
    prompter().warning(this, "Error",
                       QString("Failed to setup mask operation: ") + QString::fromUtf8(e.what()));
  }
}

// The parameters are fitted to the capture first, so that the editors are created with the
// capture's channels and limits. The tab order comes last because it needs the editors and the
// pick buttons in the grid.
void MasksBrowserPanel::build_form(const OperationClass& operation_class,
                                   const std::string& operation_key,
                                   std::vector<OperationParameter>& parameters) {
  _update_dynamic_parameters(parameters);
  const std::vector<PickInteraction> pick_interactions = operation_class.get_pick_interactions();
  logger.info("MasksBrowserPanel.on_operation_changed: pick_interactions for " + operation_key +
              ": " + interactions_text(pick_interactions));
  parameter_form->add_parameter_rows(parameters);
  logger.info("Created " + std::to_string(parameter_form->param_widgets.size()) +
              " parameter widgets for operation " + operation_key);
  if (!pick_interactions.empty()) {
    add_pick_buttons(pick_interactions, static_cast<int>(parameters.size()));
  }
  parameter_form->params_group->show();
  order_form_tab_chain();
}

void MasksBrowserPanel::add_pick_buttons(const std::vector<PickInteraction>& interactions,
                                         int first_row) {
  const std::vector<QPushButton*> buttons =
      parameter_form->add_pick_buttons(interactions, first_row);
  for (size_t i = 0; i < buttons.size(); ++i) {
    QPointer<QPushButton> guarded_btn = buttons[i];
    // The interaction is captured by value: the list it comes from is a local of build_form and is
    // gone by the time the button is clicked. The button is held through a QPointer, which turns
    // null if it has been deleted.
    connect(buttons[i], &QPushButton::clicked, this,
            [this, interaction = interactions[i], guarded_btn](bool checked) {
              guarded("_on_pick_requested", [&] {
                // The clicked button shows the pick, whichever it is.
                if (guarded_btn) _pick_btn = guarded_btn;
                _on_pick_requested(interaction, checked);
              });
            });
    // With several buttons the last one stands as _pick_btn until a click names another.
    _pick_btn = buttons[i];
  }
}

void MasksBrowserPanel::record_operation_choice(const OperationClass& operation_class,
                                                const std::string& operation_key) {
  // Marks the new form as fitted to this capture, so _refit_form_to_capture has nothing to do
  // until the state holds a different one.
  parameter_form->fitted_capture = controller->state.current_capture();
  controller->state.set_current_mask_operation(operation_key);
  const std::unique_ptr<BaseOperation> operation_instance = operation_class.create();
  const ParamMap default_params = operation_class.get_default_params();
  // The state receives the operation's own defaults after validate_params, not what the editors
  // show.
  controller->state.set_mask_operation_params(operation_instance->validate_params(default_params));
  logger.debug("MasksBrowserPanel.on_operation_changed: Set operation " + operation_key +
               " with default params " + text::repr(Value(default_params)));
}

void MasksBrowserPanel::enable_operation_buttons(bool enabled) {
  preview_button->setEnabled(enabled);
  add_mask_to_workflow_button->setEnabled(enabled);
  reset_button->setEnabled(enabled);
}

// ---- Capture-dependent choices

void MasksBrowserPanel::_update_dynamic_parameters(std::vector<OperationParameter>& parameters) {
  if (!controller) return;
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  // Without a capture the declared choices and limits stay as they are, and the form is built from
  // those. A failed fit is logged and does not keep the form from being built.
  if (!capture) return;
  try {
    fit_parameters_to_capture(parameters, *capture);
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._update_dynamic_parameters: Error - ") + e.what());
  }
}

void MasksBrowserPanel::_refit_form_to_capture() {
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  const std::string key = current_operation_key();
  // Nothing to do without a capture, an operation or a form, or when the form already fits this
  // very capture. The comparison is by identity: if the earlier capture has been released, lock()
  // gives null, which differs from the current one, and the form is refitted.
  if (!capture || key.empty() || parameter_form->param_widgets.empty() ||
      parameter_form->fitted_capture.lock() == capture) {
    return;
  }
  // Starts from the operation's own declarations again, so limits fitted to the previous capture
  // do not carry over into this fit.
  std::vector<OperationParameter> parameters =
      controller->get_mask_operation_class(key).get_parameters();
  _update_dynamic_parameters(parameters);
  parameter_form->refit(parameters);
  parameter_form->fitted_capture = capture;
  logger.debug("MasksBrowserPanel._refit_form_to_capture: Form of " + key +
               " fitted to the capture " + capture->name());
}

std::string MasksBrowserPanel::preview_image_hint() const {
  const std::string key = current_operation_key();
  if (!key.empty()) {
    // The form's choice comes first, even if other channels precede it in the capture.
    const std::string channel =
        parameter_form->chosen_channel(controller->get_mask_operation_class(key).get_parameters());
    if (!channel.empty()) return channel;
  }
  if (const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture()) {
    const std::vector<std::string> channels = _get_capture_channel_choices(*capture);
    if (!channels.empty()) return channels.front();
  }
  return "";
}

// ---- Values

void MasksBrowserPanel::_set_param_value(const std::string& param_name, const Value& value) {
  parameter_form->_set_param_value(param_name, value);
}

// Gives the form's values with the error texts; an empty list means that all checks passed. A
// missing operation and an exception are also reported as errors in the list, so callers need one
// test only. Values that failed a check are still in the map.
std::pair<ParamMap, std::vector<std::string>> MasksBrowserPanel::get_current_parameters() {
  ParamMap params;
  std::vector<std::string> errors;
  try {
    const std::string key = current_operation_key();
    if (key.empty()) return {params, {"No operation selected"}};
    std::tie(params, errors) =
        parameter_form->checked_values(controller->get_mask_operation_class(key).get_parameters());
    logger.debug("MasksBrowserPanel.get_current_parameters: Collected parameters: " +
                 text::repr(Value(params)));
    if (!errors.empty()) {
      logger.warning("MasksBrowserPanel.get_current_parameters: Validation errors: " +
                     text::text_list(errors));
    }
    return {params, errors};
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.get_current_parameters: Error collecting "
                             "parameters - ") +
                 e.what());
    return {params, {std::string("Error collecting parameters: ") + e.what()}};
  }
}

ParamMap MasksBrowserPanel::collect_parameter_values() {
  return parameter_form->collect_parameter_values();
}

void MasksBrowserPanel::clear_param_widgets() { parameter_form->clear_param_widgets(); }

// ---- Form state across a refresh

void MasksBrowserPanel::_save_ui_state() {
  try {
    const std::string selection = current_operation_key();
    _saved_operation_selection = selection;
    _saved_parameter_values = parameter_form->kept_values();
    // Set last, so that a failure while reading the form does not announce a state that was never
    // fully saved.
    _should_restore_state = true;
    logger.debug("MasksBrowserPanel._save_ui_state: Saved operation=" + selection +
                 ", params=" + text::repr(Value(ValueMap(_saved_parameter_values))));
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._save_ui_state: Error saving UI state - ") +
                 e.what());
  }
}

void MasksBrowserPanel::_restore_ui_state() {
  if (!_should_restore_state) return;
  try {
    if (_saved_operation_selection && !_saved_operation_selection->empty()) {
      const QString wanted = qs(*_saved_operation_selection);
      // The operation is selected before any value is written, since restore_values reaches only
      // the editors of the form on show. Rows are compared by their item data, because the row
      // texts are indented. If the operation is no longer listed, the current choice stays.
      for (int i = 0; i < mask_operation_combobox->count(); ++i) {
        if (mask_operation_combobox->itemData(i, Qt::UserRole).toString() == wanted) {
          mask_operation_combobox->setCurrentIndex(i);
          logger.debug("MasksBrowserPanel._restore_ui_state: Restored operation selection: " +
                       *_saved_operation_selection);
          break;
        }
      }
    }
    parameter_form->restore_values(_saved_parameter_values);
    logger.debug("MasksBrowserPanel._restore_ui_state: UI state restoration completed");
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._restore_ui_state: Error restoring UI state - ") +
                 e.what());
  }
  // Cleared after a failure too: a saved state is applied once, and a later call does nothing
  // until _save_ui_state runs again.
  _should_restore_state = false;
}

// ---- Picks on the image viewer

void MasksBrowserPanel::_on_pick_requested(const PickInteraction& interaction, bool /*checked*/) {
  logger.info("MasksBrowserPanel._on_pick_requested: mode=" + interaction.mode);
  if (!controller->state.current_capture()) {
    logger.warning("MasksBrowserPanel._on_pick_requested: no current capture, aborting");
    return;
  }
  InteractiveImageViewer* viewer = analysis_viewer();
  if (viewer && is_visualisation(viewer->current_image_name().toStdString())) {
    prompter().information(this, "Drawing not available",
                           "Drawing is not available on curve visualisation images.\nSwitch to a "
                           "data image in the viewer and try again.");
    return;
  }
  if (_pick_btn) {
    // Remembered before the button changes its look, because _on_pick_mode_changed(false) puts
    // exactly these two back when the pick ends.
    _pick_btn_default_text = _pick_btn->text();
    _pick_btn_default_style = _pick_btn->styleSheet();
    _pick_btn->setStyleSheet(kPickingStyle);
  }
  if (viewer) {
    // The earlier connection is cut first. Otherwise each pick started on the same viewer would
    // add another one, and a single count change would be handled several times.
    if (_pick_viewer) QObject::disconnect(pick_count_connection_);
    _pick_viewer = viewer;
    pick_count_connection_ =
        connect(viewer, &InteractiveImageViewer::pick_count_changed, this, [this](int count) {
          guarded("_on_pick_count_changed", [&] { _on_pick_count_changed(count); });
        });
  }
  _pick_mode_type = interaction.mode;
  const std::string op_key = current_operation_key();

  // A pick that does not accumulate starts from nothing. An accumulating one continues with the
  // shapes held for this operation; if there are none, it takes over those that the form's current
  // values describe, so shapes already entered are not lost. A form holding 2 such items starts
  // the count at 2.
  if (!interaction.accumulate) {
    _pick_accumulator.erase(op_key);
  } else if (_pick_accumulator.find(op_key) == _pick_accumulator.end()) {
    const OperationClass& cls = controller->get_mask_operation_class(op_key);
    const ParamMap current = get_current_parameters().first;
    if (std::optional<PickItems> items = cls.items_from_params(current); items && !items->empty()) {
      const auto n = static_cast<int64_t>(items->size());
      _pick_accumulator[op_key] = PickAccumulatorEntry{std::move(*items), n};
    }
  }
  const auto entry = _pick_accumulator.find(op_key);
  const int64_t existing = entry == _pick_accumulator.end() ? 0 : entry->second.geom_count;
  _pick_existing_count = existing;

  if (_pick_btn) _pick_btn->setText(qs(picking_text(interaction.mode, existing)));
  // The callback may be called after the panel is gone, so it holds the panel through a QPointer
  // and then does nothing.
  QPointer<MasksBrowserPanel> self = this;
  controller->enter_pick_mode(
      interaction, op_key,
      [self](const std::string& key, const PickInteraction& i, const PickGeometry& g) {
        if (self) self->_on_pick_completed(key, i, g);
      },
      existing);
}

void MasksBrowserPanel::_on_pick_count_changed(int count) {
  // 0 too: the viewer dropped the shapes of this pick (a cleared image), so
  // the button goes back to what the pick started with.
  if (!_pick_btn || _pick_mode_type.empty()) return;
  // The viewer counts only the shapes of the running pick, so those held at its start are added: 2
  // held and 1 drawn in "rects" mode show "3 rects".
  _pick_btn->setText(qs(picking_text(_pick_mode_type, _pick_existing_count + count)));
}

// Only the end of a pick is handled here; its start is prepared in _on_pick_requested. The viewer
// is let go, the button gets its own text and style back, and clearing the mode makes a late count
// change have no effect.
void MasksBrowserPanel::_on_pick_mode_changed(bool active) {
  if (active) return;
  if (_pick_viewer) {
    QObject::disconnect(pick_count_connection_);
    _pick_viewer = nullptr;
  }
  if (_pick_btn) {
    _pick_btn->setText(_pick_btn_default_text);
    _pick_btn->setStyleSheet(_pick_btn_default_style);
    _pick_btn_default_text.clear();
    _pick_btn_default_style.clear();
  }
  _pick_mode_type.clear();
  _pick_existing_count = 0;
}

// Turns the picked shapes into parameter values, writes them into the form and asks for a preview.
// An operation that samples items has its values fitted from everything picked so far; for one
// that gives no items, the values come from this pick alone.
void MasksBrowserPanel::_on_pick_completed(const std::string& op_key,
                                           const PickInteraction& interaction,
                                           const PickGeometry& geometry) {
  try {
    const OperationClass& cls = controller->get_mask_operation_class(op_key);
    const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
    std::optional<Image> image;
    // Without a capture the image stays empty, and the operation is handed that empty value.
    if (capture) image = cls.get_image_data_for_pick(*capture, interaction);
    std::optional<PickItems> new_items = cls.sample_pick_items(geometry, image);
    ParamMap values;
    if (!new_items) {
      values = cls.params_from_pick(interaction, geometry, image);
    } else {
      // Works on a copy of what is held and stores it back once the new items are in. The fit
      // below then uses old and new items together, so a further pick refines the earlier result
      // instead of replacing it.
      PickAccumulatorEntry entry;
      if (auto it = _pick_accumulator.find(op_key); it != _pick_accumulator.end()) {
        entry = it->second;
      }
      for (PickItem& item : *new_items) entry.items.push_back(std::move(item));
      // Counts shapes, not items, because the pick button speaks of shapes and the number of items
      // sampled need not be the same. Lists of rectangles or points count their length, any other
      // geometry counts as one: 2 held and 3 new rectangles make 5.
      int64_t shapes = 1;
      if (const auto* rects = std::get_if<PickRects>(&geometry)) {
        shapes = static_cast<int64_t>(rects->rects.size());
      } else if (const auto* points = std::get_if<PickPoints>(&geometry)) {
        shapes = static_cast<int64_t>(points->points.size());
      }
      entry.geom_count += shapes;
      _pick_accumulator[op_key] = entry;
      values = cls.fit_from_items(entry.items);
    }
    for (const auto& [name, value] : values) _set_param_value(name, value);
    // Called after the loop, so this preview reads the form with all values of the pick in place.
    on_preview_clicked();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._on_pick_completed: ") + e.what());
  }
}

}  // namespace vx

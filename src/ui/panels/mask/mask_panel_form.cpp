// The mask panel's parameter form: building it for the chosen operation,
// its widgets, reading and writing their values, fitting channel and pixel
// range parameters to the capture, keeping the form across a refresh, and
// the picks on the image viewer that fill it.
#include <QResizeEvent>
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/viewer/image_canvas.h"
#include "ui/widgets/labeled_sliders.h"
#include "ui/widgets/parameter_kit.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string hex(const BrenlowColor& c) { return c.hex(); }

// An information box whose wrapped text is never cut: the form sits in a
// splitter pane and a scroll area, which give a label only its minimum
// height, so the minimum follows the lines the text takes at its width.
class InfoBoxLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The least height, whatever the text.
  void set_floor_height(int height) {
    floor_height_ = height;
    updateGeometry();
  }
  QSize minimumSizeHint() const override {
    QSize hint = QLabel::minimumSizeHint();
    hint.setHeight(std::max(hint.height(), floor_height_));
    if (wordWrap() && width() > 0) hint.setHeight(std::max(hint.height(), heightForWidth(width())));
    return hint;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) updateGeometry();
  }

 private:
  int floor_height_ = 0;
};

// A whole number from a value as the form writes one: whole numbers as
// they are, reals cut toward zero, truth values 0 or 1, texts that spell a
// whole number.
int64_t whole_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Real: return text::trunc_int(v.as_real());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Text: {
      int64_t n = 0;
      if (text::parse_int(v.as_text(), n)) return n;
      throw ValueError("invalid literal for int() with base 10: " + text::repr(v));
    }
    default: throw TypeError(std::string("expected a whole number, got ") + v.kind_name());
  }
}

double real_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Real:
    case Value::Kind::Bool: return v.as_number();
    case Value::Kind::Text: {
      double d = 0.0;
      if (text::parse_real(v.as_text(), d)) return d;
      throw ValueError("could not convert string to float: " + text::repr(v));
    }
    default: throw TypeError(std::string("expected a number, got ") + v.kind_name());
  }
}

int to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A check value below / above its declared bound (strict; a null bound
// passes).
bool below(const Value& v, const Value& bound) {
  if (bound.is_null()) return false;
  if (v.is_int() && bound.is_int()) return v.as_int() < bound.as_int();
  return v.as_number() < bound.as_number();
}
bool above(const Value& v, const Value& bound) {
  if (bound.is_null()) return false;
  if (v.is_int() && bound.is_int()) return v.as_int() > bound.as_int();
  return v.as_number() > bound.as_number();
}

std::string type_repr(ParameterType t) {
  return "ParameterType." + text::upper(parameter_type_value(t));
}

std::string interactions_text(const std::vector<PickInteraction>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const PickInteraction& p = list[i];
    if (i) out += ", ";
    out += "PickInteraction(mode=" + text::quoted(p.mode) + ", group=" + text::quoted(p.group) +
           ", description=" + text::quoted(p.description) +
           ", accumulate=" + text::boolean(p.accumulate) + ")";
  }
  return out + "]";
}

const char* kind_name(ParamWidgetKind k) {
  switch (k) {
    case ParamWidgetKind::IntSpin: return "QSpinBox";
    case ParamWidgetKind::RealSpin: return "QDoubleSpinBox";
    case ParamWidgetKind::Check: return "QCheckBox";
    case ParamWidgetKind::Combo:
    case ParamWidgetKind::ComboTree: return "QComboBox";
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

template <class W>
W* widget_as(const ParamWidget& w) {
  if (!w.widget) throw RuntimeError("the parameter's widget no longer exists");
  return static_cast<W*>(w.widget.data());
}

const std::map<std::string, std::string>& mode_labels() {
  static const std::map<std::string, std::string> labels{
      {"rect", "Draw rectangle"}, {"points", "Add points"}, {"rects", "Draw rectangles"}};
  return labels;
}

const char* const kPickingStyle =
    "QPushButton { background-color: #c0392b; color: white; border: none; border-radius: 4px; "
    "padding: 5px 8px; font-weight: bold; }";

}  // namespace

// ---- Module functions

std::string _pick_count_label(const std::string& mode, int64_t count) {
  const std::string plural = count == 1 ? "" : "s";
  if (mode == "rects") {
    return std::to_string(count) + " rect" + plural + " \u2014 right-click to finish";
  }
  if (mode == "points") {
    return std::to_string(count) + " point" + plural + " \u2014 right-click to finish";
  }
  return "";
}

// ---- RectListWidget

RectListWidget::RectListWidget(QWidget* parent) : QLabel("No rectangles selected", parent) {
  setTextFormat(Qt::PlainText);
}

void RectListWidget::setValue(const Value& val) {
  _value = val.is_list() ? val.as_list() : ValueList{};
  const size_t n = _value.size();
  setText(QString("%1 rectangle%2 selected").arg(n).arg(n == 1 ? "" : "s"));
}

// ---- Building the form

// The form is built after the panel, so its controls would come last in
// the window's tab chain: put them, row by row, between the chooser and
// "Preview Mask".
void MasksBrowserPanel::order_form_tab_chain() {
  std::vector<QWidget*> chain{mask_operation_combobox};
  const auto take = [&](QWidget* w) {
    if (w->window() == window() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
      chain.push_back(w);
    }
  };
  for (int r = 0; r < params_grid_layout->rowCount(); ++r) {
    for (int c = 0; c < params_grid_layout->columnCount(); ++c) {
      QLayoutItem* item = params_grid_layout->itemAtPosition(r, c);
      QWidget* w = item ? item->widget() : nullptr;
      if (!w || (c > 0 && params_grid_layout->itemAtPosition(r, c - 1) == item)) continue;
      take(w);
      for (QWidget* inner : w->findChildren<QWidget*>()) take(inner);
    }
  }
  chain.push_back(preview_button);
  for (size_t i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
}

void MasksBrowserPanel::on_operation_changed(const std::string& operation_key) {
  // Picks of the previous operation end here.
  _pick_accumulator.clear();
  _on_pick_mode_changed(false);
  _pick_btn = nullptr;

  try {
    controller->state.update([](AppStateFields& f) {
      f.preview_mask.reset();
      f.show_mask_preview = false;
    });
    controller->refresh_specific_panel("ResultsBrowserPanel");
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.on_operation_changed: Error clearing preview - ") +
                 e.what());
  }

  if (operation_key.empty()) {
    params_group->hide();
    preview_button->setEnabled(false);
    add_mask_to_workflow_button->setEnabled(false);
    reset_button->setEnabled(false);
    request_fit_panes();
    return;
  }

  try {
    clear_param_widgets();
    const OperationClass& operation_class = controller->get_mask_operation_class(operation_key);
    std::vector<OperationParameter> parameters = operation_class.get_parameters();  // a copy
    if (!parameters.empty()) {
      _update_dynamic_parameters(parameters);
      const std::vector<PickInteraction> pick_interactions =
          operation_class.get_pick_interactions();
      logger.info("MasksBrowserPanel.on_operation_changed: pick_interactions for " + operation_key +
                  ": " + interactions_text(pick_interactions));
      const Rgb mid = BrenlowColors::MID_GREEN.rgb();
      const QString label_bg =
          QString("background-color: rgba(%1, %2, %3, 0.08);").arg(mid.r).arg(mid.g).arg(mid.b);

      for (size_t r = 0; r < parameters.size(); ++r) {
        const OperationParameter& p = parameters[r];
        logger.debug("Creating widget for parameter: " + p.name);
        std::optional<ParamWidget> made = create_param_widget(p);
        if (!made) {
          logger.error("Failed to create widget for parameter: " + p.name);
          continue;
        }
        const QString label_text = parameter_label_text(p.name);
        auto* label_widget = new QWidget;
        label_widget->setStyleSheet(label_bg);
        auto* label_layout = new QHBoxLayout(label_widget);
        QLabel* caption;
        if (!p.description.empty()) {
          label_layout->setContentsMargins(0, 0, 0, 0);
          label_layout->setSpacing(4);
          auto* info_btn = new QToolButton(label_widget);
          info_btn->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
          info_btn->setIconSize(QSize(12, 12));
          info_btn->setFixedSize(16, 16);
          info_btn->setStyleSheet(
              qs("QToolButton { border: none; background: transparent; } QToolButton:hover { "
                 "background-color: " +
                 hex(BrenlowColors::LIGHT_GREEN) + "; border-radius: 8px; }"));
          info_btn->setCursor(Qt::PointingHandCursor);
          info_btn->setAccessibleName("Help: " + label_text);
          info_btn->setToolTip(qs(p.description));
          const QString description = qs(p.description);
          QPointer<QToolButton> btn = info_btn;
          connect(info_btn, &QToolButton::clicked, this, [btn, description] {
            if (btn) _show_parameter_tooltip(btn, description);
          });
          label_layout->addWidget(info_btn);
          caption = new QLabel("  " + label_text + ":", label_widget);
        } else {
          label_layout->setContentsMargins(5, 0, 5, 0);
          caption = new QLabel(label_text + ":", label_widget);
        }
        caption->setTextFormat(Qt::PlainText);
        label_layout->addWidget(caption);
        label_layout->addStretch();

        QWidget* value_widget = made->widget;
        value_widget->setAccessibleName(label_text);
        if (auto* s = qobject_cast<LabeledSlider*>(value_widget)) s->setControlName(label_text);
        if (auto* s = qobject_cast<LabeledDoubleSlider*>(value_widget)) {
          s->setControlName(label_text);
        }
        if (auto* s = qobject_cast<LabeledRangeSlider*>(value_widget)) {
          s->setControlName(label_text);
        }
        if (auto* s = qobject_cast<LabeledDoubleRangeSlider*>(value_widget)) {
          s->setControlName(label_text);
        }
        if (!p.description.empty() && value_widget->toolTip().isEmpty()) {
          value_widget->setToolTip(qs(p.description));
        }
        caption->setBuddy(value_widget);

        const int row = static_cast<int>(r);
        params_grid_layout->addWidget(label_widget, row, 0, Qt::AlignVCenter);
        params_grid_layout->addWidget(value_widget, row, 1);
        param_widgets[p.name] = *made;
        _connect_widget_to_preview(*made);
        logger.info("Added parameter widget: " + p.name + " -> " + kind_name(made->kind));
      }
      logger.info("Created " + std::to_string(param_widgets.size()) +
                  " parameter widgets for operation " + operation_key);

      if (!pick_interactions.empty()) {
        const int next_row = static_cast<int>(parameters.size());
        auto* separator = new QFrame;
        separator->setFrameShape(QFrame::HLine);
        separator->setStyleSheet(qs("color: " + hex(BrenlowColors::MID_GREEN) + ";"));
        params_grid_layout->addWidget(separator, next_row, 0, 1, 2);
        for (size_t i = 0; i < pick_interactions.size(); ++i) {
          const PickInteraction& interaction = pick_interactions[i];
          const auto label = mode_labels().find(interaction.mode);
          const QString caption_text =
              qs(label != mode_labels().end() ? label->second : interaction.description);
          auto* pick_btn = new QPushButton(caption_text);
          pick_btn->setStyleSheet(
              qs("QPushButton { background-color: " + hex(BrenlowColors::DARK_GREEN) +
                 "; color: white; border: 1px solid " + hex(BrenlowColors::MID_GREEN) +
                 "; padding: 5px 8px; border-radius: 4px; font-weight: bold; } "
                 "QPushButton:hover { background-color: " +
                 hex(BrenlowColors::MID_GREEN) + "; }"));
          pick_btn->setToolTip(qs(interaction.description));
          pick_btn->setAccessibleName(caption_text);
          pick_btn->setAccessibleDescription(qs(interaction.description));
          QPointer<QPushButton> guarded_btn = pick_btn;
          connect(pick_btn, &QPushButton::clicked, this,
                  [this, interaction, guarded_btn](bool checked) {
                    guarded("_on_pick_requested", [&] {
                      // The clicked button shows the pick, whichever it is.
                      if (guarded_btn) _pick_btn = guarded_btn;
                      _on_pick_requested(interaction, checked);
                    });
                  });
          params_grid_layout->addWidget(pick_btn, next_row + 1 + static_cast<int>(i), 0, 1, 2);
          _pick_btn = pick_btn;
        }
      }
      params_group->show();
      order_form_tab_chain();
    } else {
      params_group->hide();
    }

    _form_capture = controller->state.current_capture();
    controller->state.set_current_mask_operation(operation_key);
    const std::unique_ptr<BaseOperation> operation_instance = operation_class.create();
    const ParamMap default_params = operation_class.get_default_params();
    controller->state.set_mask_operation_params(
        operation_instance->validate_params(default_params));
    logger.debug("MasksBrowserPanel.on_operation_changed: Set operation " + operation_key +
                 " with default params " + text::repr(Value(default_params)));

    preview_button->setEnabled(true);
    add_mask_to_workflow_button->setEnabled(true);
    reset_button->setEnabled(true);
    request_fit_panes();
  } catch (const std::exception& e) {
    logger.error("MasksBrowserPanel.on_operation_changed: Error setting up operation " +
                     operation_key + " - " + e.what(),
                 e);
    prompter().warning(this, "Error",
                       QString("Failed to setup mask operation: ") + QString::fromUtf8(e.what()));
  }
}

std::optional<ParamWidget> MasksBrowserPanel::create_param_widget(const OperationParameter& p) {
  logger.debug("Creating widget for parameter: " + p.name + ", type: " + type_repr(p.param_type));
  try {
    const std::string slider_sheet = labeled_slider_stylesheet();
    switch (p.param_type) {
      case ParameterType::INT: {
        auto w = std::make_unique<QSpinBox>();
        w->setMinimum(to_int(p.min_value.is_null() ? -999999 : whole_of(p.min_value)));
        w->setMaximum(to_int(p.max_value.is_null() ? 999999 : whole_of(p.max_value)));
        w->setValue(to_int(whole_of(p.default_value)));
        w->setEnabled(true);
        logger.debug("Created QSpinBox for " + p.name + " with value " +
                     std::to_string(w->value()));
        return ParamWidget{ParamWidgetKind::IntSpin, w.release()};
      }
      case ParameterType::FLOAT: {
        auto w = std::make_unique<QDoubleSpinBox>();
        w->setMinimum(p.min_value.is_null() ? -999999.0 : real_of(p.min_value));
        w->setMaximum(p.max_value.is_null() ? 999999.0 : real_of(p.max_value));
        w->setDecimals(3);
        w->setValue(real_of(p.default_value));
        w->setSingleStep(0.1);
        w->setEnabled(true);
        logger.debug("Created QDoubleSpinBox for " + p.name + " with value " +
                     text::real(w->value()));
        return ParamWidget{ParamWidgetKind::RealSpin, w.release()};
      }
      case ParameterType::BOOL: {
        auto w = std::make_unique<QCheckBox>();
        w->setChecked(truth(p.default_value));
        w->setEnabled(true);
        logger.debug("Created QCheckBox for " + p.name + " with checked " +
                     text::boolean(w->isChecked()));
        return ParamWidget{ParamWidgetKind::Check, w.release()};
      }
      case ParameterType::CHOICE:
      case ParameterType::CHANNEL_CHOICE: {
        auto w = std::make_unique<QComboBox>();
        ParamWidgetKind kind = ParamWidgetKind::Combo;
        if (p.choices.is_list() && !p.choices.as_list().empty()) {
          const ValueList& choices = p.choices.as_list();
          for (const Value& c : choices) w->addItem(qs(c.as_text()));
          for (const Value& c : choices) {
            if (c == p.default_value) {
              w->setCurrentIndex(w->findText(qs(c.as_text()), Qt::MatchExactly));
              break;
            }
          }
          logger.debug("Created simple QComboBox for " + p.name + " with " +
                       std::to_string(choices.size()) + " choices");
        } else if (p.choices.is_map() && !p.choices.as_map().empty()) {
          kind = ParamWidgetKind::ComboTree;
          auto* model = new QStandardItemModel(w.get());
          auto* tree_view = new QTreeView;
          tree_view->setHeaderHidden(true);
          tree_view->setRootIsDecorated(false);
          tree_view->setIndentation(0);
          int item_index = 0;
          int default_index = -1;
          const std::string wanted = text::strip(text::str(p.default_value));
          const Rgb mid = BrenlowColors::MID_GREEN.rgb();
          for (const auto& [category_name, choice_list] : p.choices.as_map()) {
            auto* category_item = new QStandardItem(
                "\u2500\u2500 " + parameter_label_text(category_name) + " \u2500\u2500");
            category_item->setFlags(Qt::ItemIsEnabled);
            category_item->setData(QString(""), Qt::UserRole);
            QFont bold = category_item->font();
            bold.setBold(true);
            category_item->setFont(bold);
            category_item->setForeground(QColor(mid.r, mid.g, mid.b));
            model->appendRow(category_item);
            ++item_index;
            for (const Value& choice : choice_list.as_list()) {
              const std::string& c = choice.as_text();
              auto* choice_item = new QStandardItem("    " + qs(c));
              choice_item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
              choice_item->setData(qs(c), Qt::UserRole);
              model->appendRow(choice_item);
              if (text::strip(c) == wanted) default_index = item_index;
              ++item_index;
            }
          }
          w->setModel(model);
          w->setView(tree_view);
          if (default_index >= 0) {
            w->setCurrentIndex(default_index);
            logger.debug("Set default value for " + p.name + " at index " +
                         std::to_string(default_index) + ": " + text::str(p.default_value));
          }
          tree_view->expandAll();
          tree_view->setMinimumWidth(250);
          logger.debug("Created tree view QComboBox for " + p.name + " with " +
                       std::to_string(p.choices.as_map().size()) + " categories, " +
                       std::to_string(item_index) + " total items");
        }
        w->setEnabled(true);
        logger.debug("Created QComboBox for " + p.name +
                     ", current: " + w->currentText().toStdString());
        return ParamWidget{kind, w.release()};
      }
      case ParameterType::COLOR: {
        int rgb[3] = {255, 255, 255};
        if (p.default_value.is_list() && p.default_value.as_list().size() == 3) {
          for (int i = 0; i < 3; ++i) {
            rgb[i] = static_cast<int>(
                std::clamp<int64_t>(whole_of(p.default_value.as_list()[i]), 0, 255));
          }
        }
        auto w = std::make_unique<ColorButton>(QColor(rgb[0], rgb[1], rgb[2]), this);
        w->setEnabled(true);
        logger.debug("Created color picker button for " + p.name + " with color " +
                     text::repr(p.default_value));
        return ParamWidget{ParamWidgetKind::Color, w.release()};
      }
      case ParameterType::RANGE:
      case ParameterType::IMAGE_PIXEL_RANGE: {
        const int min_val = to_int(p.min_value.is_null() ? 0 : whole_of(p.min_value));
        const int max_val = to_int(p.max_value.is_null() ? 65535 : whole_of(p.max_value));
        if (p.default_value.is_list() && p.default_value.as_list().size() == 2) {
          const ValueList& d = p.default_value.as_list();
          auto w = std::make_unique<LabeledRangeSlider>();
          w->setRange(min_val, max_val);
          w->setValue(to_int(whole_of(d[0])), to_int(whole_of(d[1])));
          w->setPageStep(1);
          w->setBarMovesAllHandles(false);
          w->setEnabled(true);
          w->setStyleSheet(qs(slider_sheet));
          logger.debug("Created LabeledRangeSlider for " + p.name + " with range [" +
                       std::to_string(min_val) + ", " + std::to_string(max_val) + "] and value [" +
                       std::to_string(w->value().first) + ", " + std::to_string(w->value().second) +
                       "]");
          return ParamWidget{ParamWidgetKind::IntRange, w.release()};
        }
        double single_default = 0.0;
        if (!p.default_value.is_null() && !p.default_value.is_list()) {
          try {
            single_default = real_of(p.default_value);
          } catch (const std::exception&) {
            single_default = 0.0;
          }
        }
        single_default = std::max(std::min(single_default, double(max_val)), double(min_val));
        auto w = std::make_unique<LabeledSlider>();
        w->setRange(min_val, max_val);
        w->setValue(to_int(text::trunc_int(single_default)));
        w->setSingleStep(1);
        patch_slider_click_to_position(w.get());
        w->setEnabled(true);
        w->setStyleSheet(qs(slider_sheet));
        logger.debug("Created LabeledSlider for " + p.name + " with range [" +
                     std::to_string(min_val) + ", " + std::to_string(max_val) + "] and value " +
                     std::to_string(w->value()));
        return ParamWidget{ParamWidgetKind::IntSlider, w.release()};
      }
      case ParameterType::FLOAT_RANGE: {
        double step = 0.01;
        if (!p.step.is_null() && real_of(p.step) != 0.0) step = real_of(p.step);
        const int decimals = decimals_from_step(step);
        const double f_min = p.min_value.is_null() ? 0.0 : real_of(p.min_value);
        const double f_max = p.max_value.is_null() ? 1.0 : real_of(p.max_value);
        if (p.default_value.is_list() && p.default_value.as_list().size() == 2) {
          const ValueList& d = p.default_value.as_list();
          auto w = std::make_unique<LabeledDoubleRangeSlider>();
          w->setDecimals(decimals);
          w->setRange(f_min, f_max);
          w->setValue(real_of(d[0]), real_of(d[1]));
          w->setPageStep(step);
          w->setBarMovesAllHandles(false);
          w->setEnabled(true);
          w->setStyleSheet(qs(slider_sheet));
          logger.debug("Created LabeledDoubleRangeSlider for " + p.name + " with range [" +
                       text::real(f_min) + ", " + text::real(f_max) + "]");
          return ParamWidget{ParamWidgetKind::RealRange, w.release()};
        }
        double f_default = p.default_value.is_list() ? f_min : real_of(p.default_value);
        f_default = std::max(std::min(f_default, f_max), f_min);
        auto w = std::make_unique<LabeledDoubleSlider>();
        w->setDecimals(decimals);
        w->setRange(f_min, f_max);
        w->setValue(f_default);
        w->setSingleStep(step);
        w->setEnabled(true);
        patch_slider_click_to_position(w.get());
        w->setStyleSheet(qs(slider_sheet));
        logger.debug("Created LabeledDoubleSlider for " + p.name + " with range [" +
                     text::real(f_min) + ", " + text::real(f_max) + "]");
        return ParamWidget{ParamWidgetKind::RealSlider, w.release()};
      }
      case ParameterType::RECTS_LIST: {
        auto w = std::make_unique<RectListWidget>();
        w->setValue(truth(p.default_value) ? p.default_value : Value(ValueList{}));
        logger.debug("Created RectListWidget for " + p.name);
        return ParamWidget{ParamWidgetKind::RectList, w.release()};
      }
      case ParameterType::INFO_LABEL: {
        auto w = std::make_unique<InfoBoxLabel>(qs(text::str(p.default_value)));
        w->setTextFormat(Qt::PlainText);
        w->setWordWrap(true);
        w->setStyleSheet(
            qs("QLabel { background-color: " + hex(BrenlowColors::LIGHT_GREEN) +
               "; border: 1px solid " + hex(BrenlowColors::MID_GREEN) +
               "; border-radius: 4px; padding: 8px; color: " + hex(BrenlowColors::DARK_GREEN) +
               "; font-size: 11px; font-weight: bold; }"));
        // Room for two lines of status text even where the form is tight.
        QFont info_font = w->font();
        info_font.setPixelSize(11);
        info_font.setBold(true);
        w->set_floor_height(2 * QFontMetrics(info_font).lineSpacing() + 2 * 8 + 2);
        w->setEnabled(true);
        logger.debug("Created info QLabel for " + p.name +
                     " with text: " + w->text().toStdString());
        return ParamWidget{ParamWidgetKind::InfoLabel, w.release()};
      }
      case ParameterType::STRING: return std::nullopt;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logger.error("MasksBrowserPanel.create_param_widget: Error creating widget for parameter " +
                 p.name + " - " + e.what());
    return std::nullopt;
  }
}

void MasksBrowserPanel::_connect_widget_to_preview(const ParamWidget& w) {
  if (!w.widget) return;
  auto preview = [this] { guarded("on_preview_clicked", [this] { on_preview_clicked(); }); };
  switch (w.kind) {
    case ParamWidgetKind::RectList:
    case ParamWidgetKind::InfoLabel:
    case ParamWidgetKind::Color: return;
    case ParamWidgetKind::IntSpin:
      connect(static_cast<QSpinBox*>(w.widget.data()), &QSpinBox::valueChanged, this, preview);
      return;
    case ParamWidgetKind::RealSpin:
      connect(static_cast<QDoubleSpinBox*>(w.widget.data()), &QDoubleSpinBox::valueChanged, this,
              preview);
      return;
    case ParamWidgetKind::Check:
      connect(static_cast<QCheckBox*>(w.widget.data()), &QCheckBox::toggled, this, preview);
      return;
    case ParamWidgetKind::Combo:
    case ParamWidgetKind::ComboTree:
      connect(static_cast<QComboBox*>(w.widget.data()), &QComboBox::currentTextChanged, this,
              preview);
      return;
    case ParamWidgetKind::IntRange:
      connect(static_cast<LabeledRangeSlider*>(w.widget.data()), &LabeledRangeSlider::valueChanged,
              this, preview);
      return;
    case ParamWidgetKind::RealRange:
      connect(static_cast<LabeledDoubleRangeSlider*>(w.widget.data()),
              &LabeledDoubleRangeSlider::valueChanged, this, preview);
      return;
    case ParamWidgetKind::IntSlider:
      connect(static_cast<LabeledSlider*>(w.widget.data()), &LabeledSlider::valueChanged, this,
              preview);
      return;
    case ParamWidgetKind::RealSlider:
      connect(static_cast<LabeledDoubleSlider*>(w.widget.data()),
              &LabeledDoubleSlider::valueChanged, this, preview);
      return;
  }
}

// ---- Capture-dependent choices

void MasksBrowserPanel::_update_dynamic_parameters(std::vector<OperationParameter>& parameters) {
  if (!controller) return;
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  if (!capture) return;
  try {
    for (OperationParameter& p : parameters) {
      if (p.param_type == ParameterType::CHANNEL_CHOICE) {
        const std::vector<std::string> channels = _get_capture_channel_choices(*capture);
        if (channels.empty()) continue;
        ValueList choices;
        for (const std::string& c : channels) choices.emplace_back(c);
        p.choices = Value(std::move(choices));
        p.default_value = _match_channel_default(p.default_value, channels);
        logger.debug("CHANNEL_CHOICE " + p.name + ": " + std::to_string(channels.size()) +
                     " channels, default=" + p.default_value.as_text());
      } else if (p.param_type == ParameterType::IMAGE_PIXEL_RANGE) {
        const std::optional<std::pair<int, int>> shape = capture->get_shape();
        if (!shape || shape->first == 0 || shape->second == 0) continue;
        const int64_t h = shape->first;
        const int64_t w = shape->second;
        p.max_value = h * w;
        if (p.default_value.is_list() && p.default_value.as_list().size() == 2) {
          p.default_value.as_list()[1] = Value(h * w / 2);
        }
        logger.debug("IMAGE_PIXEL_RANGE " + p.name + ": max=" + std::to_string(h * w) +
                     ", upper_default=" +
                     (p.default_value.is_list() && p.default_value.as_list().size() == 2
                          ? text::repr(p.default_value.as_list()[1])
                          : text::repr(p.default_value)) +
                     " (" + std::to_string(h) + "x" + std::to_string(w) + ")");
      }
    }
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._update_dynamic_parameters: Error - ") + e.what());
  }
}

void MasksBrowserPanel::_refit_form_to_capture() {
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  const std::string key = current_operation_key();
  if (!capture || key.empty() || param_widgets.empty() || _form_capture.lock() == capture) return;
  std::vector<OperationParameter> parameters =
      controller->get_mask_operation_class(key).get_parameters();
  _update_dynamic_parameters(parameters);
  for (const OperationParameter& p : parameters) {
    const auto it = param_widgets.find(p.name);
    if (it == param_widgets.end() || !it->second.widget) continue;
    const ParamWidget& w = it->second;
    if (p.param_type == ParameterType::CHANNEL_CHOICE && w.kind == ParamWidgetKind::Combo &&
        p.choices.is_list() && !p.choices.as_list().empty()) {
      auto* combo = widget_as<QComboBox>(w);
      const QSignalBlocker block(combo);
      const QString kept = combo->currentText();
      combo->clear();
      for (const Value& c : p.choices.as_list()) combo->addItem(qs(c.as_text()));
      int at = combo->findText(kept, Qt::MatchExactly | Qt::MatchCaseSensitive);
      if (at < 0) at = combo->findText(qs(text::str(p.default_value)), Qt::MatchExactly);
      combo->setCurrentIndex(std::max(at, 0));
    } else if (p.param_type == ParameterType::IMAGE_PIXEL_RANGE && !p.max_value.is_null()) {
      const int lo = to_int(p.min_value.is_null() ? 0 : whole_of(p.min_value));
      const int hi = to_int(whole_of(p.max_value));
      if (w.kind == ParamWidgetKind::IntRange) {
        auto* slider = widget_as<LabeledRangeSlider>(w);
        const QSignalBlocker block(slider);
        const auto [lower, upper] = slider->value();
        slider->setRange(lo, hi);
        if (lower >= lo && upper <= hi && lower <= upper) {
          slider->setValue(lower, upper);
        } else if (p.default_value.is_list() && p.default_value.as_list().size() == 2) {
          const ValueList& d = p.default_value.as_list();
          slider->setValue(to_int(whole_of(d[0])), to_int(whole_of(d[1])));
        }
      } else if (w.kind == ParamWidgetKind::IntSlider) {
        auto* slider = widget_as<LabeledSlider>(w);
        const QSignalBlocker block(slider);
        const int value = slider->value();
        slider->setRange(lo, hi);
        slider->setValue(std::clamp(value, lo, hi));
      }
    }
  }
  _form_capture = capture;
  logger.debug("MasksBrowserPanel._refit_form_to_capture: Form of " + key +
               " fitted to the capture " + capture->name());
}

std::string MasksBrowserPanel::preview_image_hint() const {
  const std::string key = current_operation_key();
  if (!key.empty()) {
    for (const OperationParameter& p : controller->get_mask_operation_class(key).get_parameters()) {
      if (p.param_type != ParameterType::CHANNEL_CHOICE) continue;
      const auto it = param_widgets.find(p.name);
      if (it == param_widgets.end() || !it->second.widget) continue;
      if (auto* combo = qobject_cast<QComboBox*>(it->second.widget.data())) {
        if (!combo->currentText().isEmpty()) return combo->currentText().toStdString();
      }
    }
  }
  if (const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture()) {
    const std::vector<std::string> channels = _get_capture_channel_choices(*capture);
    if (!channels.empty()) return channels.front();
  }
  return "";
}

// ---- Values

void MasksBrowserPanel::_set_param_value(const std::string& param_name, const Value& value) {
  auto it = param_widgets.find(param_name);
  if (it == param_widgets.end()) return;
  const ParamWidget w = it->second;
  if (!w.widget) return;
  const QSignalBlocker block(w.widget.data());
  try {
    switch (w.kind) {
      case ParamWidgetKind::IntSpin:
        widget_as<QSpinBox>(w)->setValue(to_int(whole_of(value)));
        break;
      case ParamWidgetKind::RealSpin: widget_as<QDoubleSpinBox>(w)->setValue(real_of(value)); break;
      case ParamWidgetKind::Check: widget_as<QCheckBox>(w)->setChecked(truth(value)); break;
      case ParamWidgetKind::Combo: {
        auto* combo = widget_as<QComboBox>(w);
        const int i =
            combo->findText(qs(text::str(value)), Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (i >= 0) combo->setCurrentIndex(i);
        break;
      }
      case ParamWidgetKind::ComboTree: {
        auto* combo = widget_as<QComboBox>(w);
        const int i = combo->findData(qs(text::str(value)), Qt::UserRole,
                                      Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (i >= 0) combo->setCurrentIndex(i);
        break;
      }
      case ParamWidgetKind::Color: {
        if (!value.is_list() || value.as_list().size() != 3) {
          throw TypeError("a colour is a list of three numbers");
        }
        const ValueList& c = value.as_list();
        auto comp = [](const Value& v) {
          return static_cast<int>(std::clamp<int64_t>(whole_of(v), 0, 255));
        };
        widget_as<ColorButton>(w)->setCurrentColor(QColor(comp(c[0]), comp(c[1]), comp(c[2])));
        break;
      }
      case ParamWidgetKind::IntRange:
        if (value.is_list() && value.as_list().size() == 2) {
          const ValueList& v = value.as_list();
          widget_as<LabeledRangeSlider>(w)->setValue(to_int(whole_of(v[0])),
                                                     to_int(whole_of(v[1])));
        }
        break;
      case ParamWidgetKind::RealRange:
        if (value.is_list() && value.as_list().size() == 2) {
          const ValueList& v = value.as_list();
          widget_as<LabeledDoubleRangeSlider>(w)->setValue(real_of(v[0]), real_of(v[1]));
        }
        break;
      case ParamWidgetKind::IntSlider:
        widget_as<LabeledSlider>(w)->setValue(to_int(whole_of(value)));
        break;
      case ParamWidgetKind::RealSlider:
        widget_as<LabeledDoubleSlider>(w)->setValue(real_of(value));
        break;
      case ParamWidgetKind::RectList: widget_as<RectListWidget>(w)->setValue(value); break;
      case ParamWidgetKind::InfoLabel: break;
    }
  } catch (const std::exception& e) {
    logger.warning("MasksBrowserPanel._set_param_value: " + param_name + " = " + text::str(value) +
                   ": " + e.what());
  }
}

namespace {

// One widget's value; nullopt for a widget that holds none (a label).
// `validated` reads combo boxes as the validated read does.
std::optional<Value> read_widget(const ParamWidget& w, bool validated) {
  switch (w.kind) {
    case ParamWidgetKind::IntSpin: return Value(widget_as<QSpinBox>(w)->value());
    case ParamWidgetKind::RealSpin: return Value(widget_as<QDoubleSpinBox>(w)->value());
    case ParamWidgetKind::Check: return Value(widget_as<QCheckBox>(w)->isChecked());
    case ParamWidgetKind::Combo:
    case ParamWidgetKind::ComboTree: {
      auto* combo = widget_as<QComboBox>(w);
      const QVariant data = combo->currentData(Qt::UserRole);
      const bool use_data = w.kind == ParamWidgetKind::ComboTree || (!validated && data.isValid());
      if (use_data && data.isValid()) return Value(data.toString().toStdString());
      return Value(combo->currentText().toStdString());
    }
    case ParamWidgetKind::Color: return widget_as<ColorButton>(w)->colorValue();
    case ParamWidgetKind::IntRange: {
      const auto [lo, hi] = widget_as<LabeledRangeSlider>(w)->value();
      return Value::list({lo, hi});
    }
    case ParamWidgetKind::RealRange: {
      const auto [lo, hi] = widget_as<LabeledDoubleRangeSlider>(w)->value();
      return Value::list({lo, hi});
    }
    case ParamWidgetKind::IntSlider: return Value(widget_as<LabeledSlider>(w)->value());
    case ParamWidgetKind::RealSlider: return Value(widget_as<LabeledDoubleSlider>(w)->value());
    case ParamWidgetKind::RectList: return Value(widget_as<RectListWidget>(w)->value());
    case ParamWidgetKind::InfoLabel: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::pair<ParamMap, std::vector<std::string>> MasksBrowserPanel::get_current_parameters() {
  ParamMap params;
  std::vector<std::string> errors;
  try {
    const std::string key = current_operation_key();
    if (key.empty()) return {params, {"No operation selected"}};
    OrderedMap<std::string, OperationParameter> lookup;
    for (OperationParameter& p : controller->get_mask_operation_class(key).get_parameters()) {
      lookup.insert_or_assign(p.name, std::move(p));
    }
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
        const std::optional<Value> value = read_widget(w, true);
        if (!value) continue;
        params[name] = *value;
        const auto declared = lookup.find(name);
        if (declared == lookup.end()) continue;
        const OperationParameter& p = declared->second;
        const Value& v = *value;
        switch (w.kind) {
          case ParamWidgetKind::IntSpin:
          case ParamWidgetKind::RealSpin:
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
            if (pair.size() != 2) {
              errors.push_back(name + ": range must have exactly 2 values");
              break;
            }
            if (below(pair[0], p.min_value)) {
              errors.push_back(name + ": minimum value " + text::repr(pair[0]) +
                               " is below allowed minimum " + text::repr(p.min_value));
            }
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
          default: break;
        }
      } catch (const std::exception& e) {
        errors.push_back("Error reading parameter " + name + ": " + e.what());
      }
    }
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
  ParamMap values;
  for (const auto& [name, w] : param_widgets) {
    try {
      if (std::optional<Value> v = read_widget(w, false)) values[name] = std::move(*v);
    } catch (const std::exception& e) {
      logger.error("Error getting value for parameter " + name + ": " + e.what());
    }
  }
  return values;
}

void MasksBrowserPanel::clear_param_widgets() {
  logger.debug("MasksBrowserPanel.clear_param_widgets: Starting to clear parameter widgets");
  try {
    _clear_param_widgets_impl();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.clear_param_widgets: Error clearing parameter "
                             "widgets - ") +
                 e.what());
  }
}

void MasksBrowserPanel::_clear_param_widgets_impl() {
  logger.debug("MasksBrowserPanel._clear_param_widgets_impl: Clearing parameter widgets");
  try {
    for (const auto& [name, w] : param_widgets) {
      if (w.widget) w.widget->disconnect(this);  // the preview connections
    }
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
    param_widgets.clear();
    logger.debug(
        "MasksBrowserPanel._clear_param_widgets_impl: Parameter widgets cleared successfully");
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._clear_param_widgets_impl: Error in "
                             "implementation - ") +
                 e.what());
  }
}

// ---- Form state across a refresh

void MasksBrowserPanel::_save_ui_state() {
  try {
    const std::string selection = current_operation_key();
    _saved_operation_selection = selection;
    _saved_parameter_values = {};
    for (const auto& [name, w] : param_widgets) {
      try {
        if (w.kind == ParamWidgetKind::Combo || w.kind == ParamWidgetKind::ComboTree) {
          auto* combo = widget_as<QComboBox>(w);
          const QVariant data = combo->currentData(Qt::UserRole);
          ValueMap record;
          record["text"] = combo->currentText().toStdString();
          record["index"] = combo->currentIndex();
          record["data"] = data.isValid() ? Value(data.toString().toStdString()) : Value();
          _saved_parameter_values[name] = Value(std::move(record));
        } else if (std::optional<Value> v = read_widget(w, false)) {
          _saved_parameter_values[name] = std::move(*v);
        }
      } catch (const std::exception& e) {
        logger.warning("Failed to save parameter " + name + ": " + e.what());
      }
    }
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
      for (int i = 0; i < mask_operation_combobox->count(); ++i) {
        if (mask_operation_combobox->itemData(i, Qt::UserRole).toString() == wanted) {
          mask_operation_combobox->setCurrentIndex(i);
          logger.debug("MasksBrowserPanel._restore_ui_state: Restored operation selection: " +
                       *_saved_operation_selection);
          break;
        }
      }
    }
    for (const auto& [name, kept] : _saved_parameter_values) {
      const auto it = param_widgets.find(name);
      if (it == param_widgets.end()) continue;
      const ParamWidget& w = it->second;
      const bool combo_kind =
          w.kind == ParamWidgetKind::Combo || w.kind == ParamWidgetKind::ComboTree;
      if (combo_kind && kept.is_map() && kept.contains("text") && kept.contains("index") &&
          kept.contains("data")) {
        try {
          auto* combo = widget_as<QComboBox>(w);
          auto select = [combo](int i) {
            const QSignalBlocker block(combo);
            combo->setCurrentIndex(i);
          };
          bool restored = false;
          const Value& data = kept.at("data");
          if (!data.is_null()) {
            for (int i = 0; i < combo->count(); ++i) {
              if (combo->itemData(i, Qt::UserRole).toString().toStdString() == data.as_text() &&
                  combo->itemData(i, Qt::UserRole).isValid()) {
                select(i);
                restored = true;
                break;
              }
            }
          }
          const std::string text_kept = kept.at("text").is_text() ? kept.at("text").as_text() : "";
          if (!restored && !text_kept.empty()) {
            const int i = combo->findText(qs(text_kept), Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (i >= 0) {
              select(i);
              restored = true;
            }
          }
          const Value& index = kept.at("index");
          if (!restored && index.is_int() && index.as_int() >= 0 &&
              index.as_int() < combo->count()) {
            select(static_cast<int>(index.as_int()));
          }
        } catch (const std::exception& e) {
          logger.warning("MasksBrowserPanel._restore_ui_state: Failed to restore " + name + ": " +
                         e.what());
        }
      } else {
        _set_param_value(name, kept);
      }
    }
    logger.debug("MasksBrowserPanel._restore_ui_state: UI state restoration completed");
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._restore_ui_state: Error restoring UI state - ") +
                 e.what());
  }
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
  if (viewer && viewer->current_image_name().toLower().contains("visualisation")) {
    prompter().information(this, "Drawing not available",
                           "Drawing is not available on curve visualisation images.\nSwitch to a "
                           "data image in the viewer and try again.");
    return;
  }
  if (_pick_btn) {
    _pick_btn_default_text = _pick_btn->text();
    _pick_btn_default_style = _pick_btn->styleSheet();
    _pick_btn->setStyleSheet(kPickingStyle);
  }
  if (viewer) {
    if (_pick_viewer) QObject::disconnect(pick_count_connection_);
    _pick_viewer = viewer;
    pick_count_connection_ =
        connect(viewer, &InteractiveImageViewer::pick_count_changed, this, [this](int count) {
          guarded("_on_pick_count_changed", [&] { _on_pick_count_changed(count); });
        });
  }
  _pick_mode_type = interaction.mode;
  const std::string op_key = current_operation_key();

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

  if (_pick_btn) {
    const std::string count_text = _pick_count_label(interaction.mode, existing);
    if (existing > 0 && !count_text.empty()) {
      _pick_btn->setText(qs(count_text));
    } else {
      const auto label = _PICK_ACTIVE_LABELS.find(interaction.mode);
      _pick_btn->setText(qs(label != _PICK_ACTIVE_LABELS.end()
                                ? label->second
                                : "Picking \u2014 right-click or Esc to cancel"));
    }
  }
  QPointer<MasksBrowserPanel> self = this;
  controller->enter_pick_mode(
      interaction, op_key,
      [self](const std::string& key, const PickInteraction& i, const PickGeometry& g) {
        if (self) self->_on_pick_completed(key, i, g);
      },
      existing);
}

void MasksBrowserPanel::_on_pick_count_changed(int count) {
  if (!_pick_btn || count == 0) return;
  const std::string text = _pick_count_label(_pick_mode_type, _pick_existing_count + count);
  if (!text.empty()) _pick_btn->setText(qs(text));
}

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

void MasksBrowserPanel::_on_pick_completed(const std::string& op_key,
                                           const PickInteraction& interaction,
                                           const PickGeometry& geometry) {
  try {
    const OperationClass& cls = controller->get_mask_operation_class(op_key);
    const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
    std::optional<Image> image;
    if (capture) image = cls.get_image_data_for_pick(*capture, interaction);
    std::optional<PickItems> new_items = cls.sample_pick_items(geometry, image);
    ParamMap values;
    if (!new_items) {
      values = cls.params_from_pick(interaction, geometry, image);
    } else {
      PickAccumulatorEntry entry;
      if (auto it = _pick_accumulator.find(op_key); it != _pick_accumulator.end()) {
        entry = it->second;
      }
      for (PickItem& item : *new_items) entry.items.push_back(std::move(item));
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
    on_preview_clicked();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel._on_pick_completed: ") + e.what());
  }
}

}  // namespace vx

/*
 * Builds a Qt editor widget for an operation parameter, chosen by the parameter's type and
 * sometimes by the shape of its current value, and moves values between such widgets and the
 * program's Value type. The maker returns the widget with a kind tag; writing goes by that tag,
 * while reading, naming and change notices go by the widget's class, so a new sort of editor has
 * to be added to several of these chains. Fitting parameters to a capture rewrites their choices,
 * bounds and defaults, and has to run before the editors are made, since an editor takes these in
 * only while it is built. Conversions throw on values they cannot use, and the makers let that
 * reach their caller. The colour button and the rectangle list display at the end are two of the
 * editors used here.
 */
#include "ui/widgets/parameter_kit.h"

#include <QResizeEvent>
#include <QToolTip>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "capture/capture_group.h"
#include "capture/measurement_core.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/labeled_sliders.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Qt's integer widgets take int, so a wider number is pinned to the nearest end instead of
// wrapping: 3000000000 becomes 2147483647.
int to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Decides between one handle and two when a slider is built, and guards the two-handle writes
// later. The two items are not looked at here; converting them may still throw.
bool is_pair(const Value& v) { return v.is_list() && v.as_list().size() == 2; }

// A real that an editor can hold: NaN and infinities cannot be shown.
double finite_real(const Value& v) {
  // Conversion comes first, so numeric text is accepted here too and the finite check sees the
  // number it stands for.
  const double x = editor_real(v);
  if (!std::isfinite(x)) throw ValueError("an editor cannot hold " + text::repr(v));
  return x;
}

// An information box whose wrapped text is never cut: a form in a splitter
// pane and a scroll area gives a label only its minimum height, so the
// minimum follows the lines the text takes at its width.
class InfoBoxLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The least height, whatever the text.
  void set_floor_height(int height) {
    floor_height_ = height;
    // The size hint has just changed, and a layout asks for it again only when told to.
    updateGeometry();
  }
  QSize minimumSizeHint() const override {
    QSize hint = QLabel::minimumSizeHint();
    hint.setHeight(std::max(hint.height(), floor_height_));
    // Before the first layout the width may be 0 and a height for it would mean nothing, so the
    // wrapped height counts only once there is a width. The largest of Qt's hint, the floor and
    // the wrapped height wins.
    if (wordWrap() && width() > 0) hint.setHeight(std::max(hint.height(), heightForWidth(width())));
    return hint;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Only a new width changes how the text wraps. Reacting to height changes as well would make
    // the layout answer its own adjustments again and again.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
  }

 private:
  int floor_height_ = 0;
};

// Text is refused here, although editor_whole would parse it. Numbers outside a colour channel are
// pinned: 300 gives 255 and -5 gives 0.
int64_t colour_part(const Value& c) {
  if (!c.is_number()) {
    throw TypeError(std::string("colour component is not a number: ") + c.kind_phrase());
  }
  return std::clamp<int64_t>(editor_whole(c), 0, 255);
}

// A value that is not a list of three gives white, so a colour button can be built from a missing
// value. A list of three with a part that is no number still throws, from colour_part.
QColor colour_of(const Value& v) {
  if (!v.is_list() || v.as_list().size() != 3) return QColor(255, 255, 255);
  const ValueList& c = v.as_list();
  return QColor(colour_part(c[0]), colour_part(c[1]), colour_part(c[2]));
}

// The cast is unchecked: W must be the class that the maker paired with w.kind. The only check
// made is that the widget still exists.
template <class W>
W* as(const ParamWidget& w) {
  if (!w.widget) throw RuntimeError("the parameter's widget no longer exists");
  return static_cast<W*>(w.widget.data());
}

// Both settings go on the composite; its track and value label are child widgets, and a style
// sheet set on a parent applies to its children as well.
void slider_finish(QWidget* slider, const EditorLook& look) {
  if (look.wheel_hint) slider->setToolTip("Use mouse wheel for fine adjustments");
  slider->setStyleSheet(qs(labeled_slider_stylesheet()));
}

// Builds a flat box from a list of choices or a grouped one from a map of lists. With neither, or
// with an empty one, the box has no rows. The test that make_parameter_editor uses to tag the box
// has to agree with these branches.
std::unique_ptr<QComboBox> make_choice_editor(const OperationParameter& p, const Value& current) {
  auto combo = std::make_unique<QComboBox>();
  const std::string current_text = text::str(current);
  if (p.choices.is_list() && !p.choices.as_list().empty()) {
    const ValueList& choices = p.choices.as_list();
    for (const Value& choice : choices) combo->addItem(qs(text::str(choice)));
    for (size_t i = 0; i < choices.size(); ++i) {
      // The comparison is between Values, not their texts, and the first equal choice wins.
      // Without a match the box stays on its first row, which Qt makes current when an item enters
      // an empty box.
      if (choices[i] == current) {
        combo->setCurrentIndex(static_cast<int>(i));
        break;
      }
    }
    logger.debug("Created simple QComboBox for " + p.name + " with " +
                 std::to_string(choices.size()) + " choices");
  } else if (p.choices.is_map() && !p.choices.as_map().empty()) {
    const ValueMap& groups = p.choices.as_map();
    // The model and the view are children of the box, so they are freed with it if a later step
    // throws.
    auto* model = new QStandardItemModel(combo.get());
    auto* view = new QTreeView(combo.get());
    view->setHeaderHidden(true);
    view->setRootIsDecorated(false);
    view->setIndentation(0);
    // Headers and choices are all top-level rows, so one counter numbers both. Groups of two and
    // three choices give a header at 0, choices at 1 and 2, a header at 3 and choices at 4 to 6.
    int row = 0;
    int default_row = -1;
    int declared_row = -1;  // the declared default, for an empty value
    int first_choice_row = -1;
    // Both sides are stripped before they are compared, so spaces around a stored value do not
    // turn it into an unknown one.
    const std::string wanted = text::strip(current_text);
    const std::string declared = text::strip(text::str(p.default_value));
    QFont bold;
    bold.setBold(true);
    for (const auto& [group, list] : groups) {
      auto* header =
          new QStandardItem("\u2500\u2500 " + parameter_label_text(group) + " \u2500\u2500");
      // Not enabled: neither the popup, the keys nor the wheel can make a
      // header the value.
      header->setFlags(Qt::NoItemFlags);
      header->setData(QString(""), Qt::UserRole);
      header->setFont(bold);
      header->setForeground(QColor(qs(BrenlowColors::MID_GREEN.hex())));
      model->appendRow(header);
      ++row;
      for (const Value& choice : list.as_list()) {
        const std::string& text = choice.as_text();
        auto* item = new QStandardItem(qs("    " + text));
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        // The indent belongs to the shown text only. The bare choice is kept under UserRole, where
        // read_parameter_editor takes it from and write_parameter_editor looks for it.
        item->setData(qs(text), Qt::UserRole);
        model->appendRow(item);
        // The search does not stop at a match, so a choice listed in two groups selects its later
        // row.
        if (text::strip(text) == wanted) default_row = row;
        if (text::strip(text) == declared) declared_row = row;
        if (first_choice_row < 0) first_choice_row = row;
        ++row;
      }
    }
    if (default_row < 0 && !wanted.empty() && !current.is_null()) {
      // A value that is no choice: shown first, as itself, and kept unless
      // another row is picked.
      auto* unknown = new QStandardItem(qs("    " + current_text + " (not in the list)"));
      unknown->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      unknown->setData(qs(current_text), Qt::UserRole);
      unknown->setToolTip("This value is not among the choices.");
      // This pushes the other rows down by one, so the row numbers recorded above no longer hold;
      // of them only default_row is used from here on, and it is set anew.
      model->insertRow(0, unknown);
      ++row;
      default_row = 0;
    } else if (default_row < 0) {
      // Reached for an empty or null value: the declared default if it is among the choices, else
      // the first choice. It stays -1 only when the groups hold no choices at all, and then no row
      // is set below.
      default_row = declared_row >= 0 ? declared_row : first_choice_row;
    }
    // The model goes in before the index is set, because setModel picks a current row of its own
    // and would undo an earlier choice.
    combo->setModel(model);
    combo->setView(view);
    if (default_row >= 0) {
      combo->setCurrentIndex(default_row);
      logger.debug("Set default value for " + p.name + " at index " + std::to_string(default_row) +
                   ": " + current_text);
    }
    view->expandAll();
    view->setMinimumWidth(250);
    // A list popup of a screen's height is hard to read: a scrolled one.
    combo->setStyleSheet("QComboBox { combobox-popup: 0; }");
    // Styles that show the popup like a menu ignore this limit, which is why the style sheet above
    // sets combobox-popup to 0.
    combo->setMaxVisibleItems(20);
    logger.debug("Created tree view QComboBox for " + p.name + " with " +
                 std::to_string(groups.size()) + " categories, " + std::to_string(row) +
                 " total items");
  }
  logger.debug("Created QComboBox for " + p.name +
               ", current: " + combo->currentText().toStdString());
  return combo;
}

ParamWidget make_whole_slider(const OperationParameter& p, const Value& current,
                              const EditorLook& look) {
  // A missing bound becomes 0 or 65535. Other bounds are converted and pinned to int, since the
  // track counts in int.
  const int lo = to_int(p.min_value.is_null() ? 0 : editor_whole(p.min_value));
  const int hi = to_int(p.max_value.is_null() ? 65535 : editor_whole(p.max_value));
  const std::string range = "[" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
  // The shape of the current value, not the parameter's type, decides between two handles and one.
  // The choice is final for this widget: a two-handle slider later ignores a single value, and a
  // one-handle slider throws on a pair.
  if (is_pair(current)) {
    const ValueList& pair = current.as_list();
    auto w = std::make_unique<LabeledRangeSlider>();
    w->setRange(lo, hi);
    // The range is set before the value because the slider holds values to the range in force at
    // that moment; under a narrower starting range a large value would be cut.
    w->setValue(to_int(editor_whole(pair[0])), to_int(editor_whole(pair[1])));
    w->setPageStep(1);
    w->setBarMovesAllHandles(false);
    slider_finish(w.get(), look);
    logger.debug("Created LabeledRangeSlider for " + p.name + " with range " + range +
                 " and value [" + std::to_string(w->value().first) + ", " +
                 std::to_string(w->value().second) + "]");
    return {ParamWidgetKind::IntRange, w.release()};
  }
  const double value = current.is_null() ? 0.0 : editor_real(current);
  auto w = std::make_unique<LabeledSlider>();
  w->setRange(lo, hi);
  // The value is read as a real, so decimal text is accepted, and it is brought between the bounds
  // before it is turned into a whole number. With a range of 0 to 100, a value of 1e30 becomes 100
  // and never has to fit an integer type as it was.
  w->setValue(to_int(text::trunc_int(std::max(std::min(value, double(hi)), double(lo)))));
  w->setSingleStep(1);
  patch_slider_click_to_position(w.get());
  slider_finish(w.get(), look);
  logger.debug("Created LabeledSlider for " + p.name + " with range " + range + " and value " +
               std::to_string(w->value()));
  return {ParamWidgetKind::IntSlider, w.release()};
}

ParamWidget make_decimal_slider(const OperationParameter& p, const Value& current,
                                const EditorLook& look) {
  // A step that is missing or 0 becomes 0.01, which gives two decimals. The step fixes the grid of
  // the slider as well as the size of a move, so a step of 0.05 also means two decimals.
  const double declared_step = p.step.is_null() ? 0.0 : editor_real(p.step);
  const double step = declared_step == 0.0 ? 0.01 : declared_step;
  const int decimals = decimals_from_step(step);
  const double f_min = p.min_value.is_null() ? 0.0 : editor_real(p.min_value);
  const double f_max = p.max_value.is_null() ? 1.0 : editor_real(p.max_value);
  const std::string range = "[" + text::real(f_min) + ", " + text::real(f_max) + "]";
  if (is_pair(current)) {
    const ValueList& pair = current.as_list();
    auto w = std::make_unique<LabeledDoubleRangeSlider>();
    // Decimals come first, then the range, then the value. The slider starts with two decimals and
    // rounds to its grid, so with a step of 0.001 a value of 0.123 set too early would be kept as
    // 0.12.
    w->setDecimals(decimals);
    w->setRange(f_min, f_max);
    w->setValue(finite_real(pair[0]), finite_real(pair[1]));
    w->setPageStep(step);
    w->setBarMovesAllHandles(false);
    slider_finish(w.get(), look);
    logger.debug("Created LabeledDoubleRangeSlider for " + p.name + " with range " + range);
    return {ParamWidgetKind::RealRange, w.release()};
  }
  // A list that is not a pair has no single value to show, so the slider starts at its minimum.
  const double value = current.is_list() ? f_min : finite_real(current);
  auto w = std::make_unique<LabeledDoubleSlider>();
  w->setDecimals(decimals);
  w->setRange(f_min, f_max);
  w->setValue(std::max(std::min(value, f_max), f_min));
  w->setSingleStep(step);
  patch_slider_click_to_position(w.get());
  slider_finish(w.get(), look);
  logger.debug("Created LabeledDoubleSlider for " + p.name + " with range " + range);
  return {ParamWidgetKind::RealSlider, w.release()};
}

// The Info Label editor: a parameter's information text.
ParamWidget make_info_label(const OperationParameter& p, const Value& current,
                            const EditorLook& look) {
  std::unique_ptr<QLabel> w;
  if (look.bold_info_box) {
    auto box = std::make_unique<InfoBoxLabel>(qs(text::str(current)));
    box->setStyleSheet(qs(
        "QLabel { background-color: " + BrenlowColors::LIGHT_GREEN.hex() + "; border: 1px solid " +
        BrenlowColors::MID_GREEN.hex() + "; border-radius: 4px; padding: 8px; color: " +
        BrenlowColors::DARK_GREEN.hex() + "; font-size: 11px; font-weight: bold; }"));
    // Room for two lines of status text even where the form is tight.
    QFont info_font = box->font();
    // A style sheet's font reaches the widget only when it is polished, so the size and weight are
    // repeated here for measuring. They have to match the 11px and bold in the style sheet above.
    info_font.setPixelSize(11);
    info_font.setBold(true);
    // Two text lines, the 8px padding above and below, and the 1px border on both sides. With a
    // line spacing of 14 pixels that is 28 + 16 + 2 = 46.
    box->set_floor_height(2 * QFontMetrics(info_font).lineSpacing() + 2 * 8 + 2);
    w = std::move(box);
  } else {
    w = std::make_unique<QLabel>(qs(text::str(current)));
    w->setStyleSheet(qs("background-color: " + BrenlowColors::LIGHT_GREEN.hex() +
                        "; border: 1px solid " + BrenlowColors::MID_GREEN.hex() +
                        "; border-radius: 4px; padding: 8px; color: " +
                        BrenlowColors::DARK_GREEN.hex() + "; font-size: 11px;"));
  }
  // Parameter text is shown as it stands; with Qt's automatic format, text that looks like HTML
  // would be rendered as markup.
  w->setTextFormat(Qt::PlainText);
  set_state_text(w.get(), w->text());  // a screen reader reads the changing text
  w->setWordWrap(true);
  logger.debug("Created info QLabel for " + p.name + " with text: " + w->text().toStdString());
  return {ParamWidgetKind::InfoLabel, w.release()};
}

}  // namespace

// ---- Editors

int64_t editor_whole(const Value& v) {
  // Bool counts as 1 or 0, and text has to parse as a whole number or a ValueError is thrown.
  // Kinds without a case, null among them, throw a TypeError, so callers with an optional bound
  // test for null before they ask.
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Real: return text::trunc_int(v.as_real());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Text: {
      int64_t n = 0;
      if (text::parse_int(v.as_text(), n)) return n;
      throw ValueError("not a whole number: " + text::repr(v));
    }
    default: throw TypeError(std::string("expected a whole number, got ") + v.kind_phrase());
  }
}

double editor_real(const Value& v) {
  // Takes the same kinds as editor_whole. NaN and infinities are not looked for here; finite_real
  // adds that check for values about to be shown.
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Real:
    case Value::Kind::Bool: return v.as_number();
    case Value::Kind::Text: {
      double d = 0.0;
      if (text::parse_real(v.as_text(), d)) return d;
      throw ValueError("not a number: " + text::repr(v));
    }
    default: throw TypeError(std::string("expected a number, got ") + v.kind_phrase());
  }
}

ParamWidget make_parameter_editor(const OperationParameter& p, const Value& current,
                                  const EditorLook& look) {
  // A widget is held by a unique_ptr while it is set up, so a bound or value that fails to convert
  // frees it on the way out. On success the bare pointer is released into the result, and the
  // caller has to put the widget under a parent or delete it.
  switch (p.param_type) {
    case ParameterType::INT: {
      auto w = std::make_unique<QSpinBox>();
      // Bounds come before the value: a new QSpinBox runs from 0 to 99 and would cut a value of
      // 500 to 99.
      w->setMinimum(to_int(p.min_value.is_null() ? -999999 : editor_whole(p.min_value)));
      w->setMaximum(to_int(p.max_value.is_null() ? 999999 : editor_whole(p.max_value)));
      w->setValue(to_int(editor_whole(current)));
      logger.debug("Created QSpinBox for " + p.name + " with value " + std::to_string(w->value()));
      return {ParamWidgetKind::IntSpin, w.release()};
    }
    case ParameterType::FLOAT: {
      const double lo = p.min_value.is_null() ? -999999.0 : editor_real(p.min_value);
      const double hi = p.max_value.is_null() ? 999999.0 : editor_real(p.max_value);
      const double value = finite_real(current);
      auto w = std::make_unique<QDoubleSpinBox>();
      // Decimals first: the box rounds its bounds and value to its decimals.
      w->setDecimals(3);
      w->setRange(lo, hi);
      w->setValue(value);
      w->setSingleStep(0.1);
      logger.debug("Created QDoubleSpinBox for " + p.name + " with value " +
                   text::real(w->value()));
      return {ParamWidgetKind::RealSpin, w.release()};
    }
    case ParameterType::BOOL: {
      auto w = std::make_unique<QCheckBox>();
      w->setChecked(truth(current));
      logger.debug("Created QCheckBox for " + p.name + " with checked " +
                   text::boolean(w->isChecked()));
      return {ParamWidgetKind::Check, w.release()};
    }
    case ParameterType::CHOICE:
    case ParameterType::CHANNEL_CHOICE: {
      // True just when make_choice_editor takes its grouped branch. The tag matters for writing: a
      // flat box is searched by its shown text, a grouped one by the data of its rows, because its
      // shown texts are indented.
      const bool tree = !(p.choices.is_list() && !p.choices.as_list().empty()) &&
                        p.choices.is_map() && !p.choices.as_map().empty();
      return {tree ? ParamWidgetKind::ComboTree : ParamWidgetKind::Combo,
              make_choice_editor(p, current).release()};
    }
    case ParameterType::STRING: {
      auto w = std::make_unique<QLineEdit>(qs(text::str(current)));
      return {ParamWidgetKind::Line, w.release()};
    }
    case ParameterType::COLOR: {
      auto w = std::make_unique<ColorButton>(colour_of(current), look.dialog_parent);
      logger.debug("Created color picker button for " + p.name + " with color " +
                   text::repr(current));
      return {ParamWidgetKind::Color, w.release()};
    }
    case ParameterType::RANGE:
    case ParameterType::IMAGE_PIXEL_RANGE: return make_whole_slider(p, current, look);
    case ParameterType::FLOAT_RANGE: return make_decimal_slider(p, current, look);
    case ParameterType::RECTS_LIST: {
      auto w = std::make_unique<RectListWidget>();
      w->setValue(truth(current) ? current : Value(ValueList{}));
      logger.debug("Created RectListWidget for " + p.name);
      return {ParamWidgetKind::RectList, w.release()};
    }
    case ParameterType::INFO_LABEL: return make_info_label(p, current, look);
  }
  // Reached only when param_type holds a value that has no case above.
  throw ValueError("no editor for the kind of parameter " + p.name);
}

std::optional<Value> read_parameter_editor(const QWidget* editor) {
  // The widget's own class picks the branch, so no ParamWidget is needed. A null editor throws
  // here, while write_parameter_editor quietly does nothing when its widget is gone.
  if (!editor) throw RuntimeError("the parameter's widget no longer exists");
  if (auto* w = qobject_cast<const QSpinBox*>(editor)) return Value(int64_t{w->value()});
  if (auto* w = qobject_cast<const QDoubleSpinBox*>(editor)) return Value(w->value());
  if (auto* w = qobject_cast<const QCheckBox*>(editor)) return Value(w->isChecked());
  if (auto* w = qobject_cast<const QComboBox*>(editor)) {
    // Only rows of a grouped box carry this data; rows of a flat box were added as bare text, so
    // their shown text is the value. Either way the result is text, even where the declared choice
    // was a number: 8 is read back as "8".
    const QVariant data = w->currentData(Qt::UserRole);
    return Value(data.isValid() ? data.toString().toStdString() : w->currentText().toStdString());
  }
  if (auto* w = qobject_cast<const QLineEdit*>(editor)) return Value(w->text().toStdString());
  if (auto* w = qobject_cast<const ColorButton*>(editor)) return w->colorValue();
  if (auto* w = qobject_cast<const LabeledRangeSlider*>(editor)) {
    const auto [lower, upper] = w->value();
    return Value::list({lower, upper});
  }
  if (auto* w = qobject_cast<const LabeledDoubleRangeSlider*>(editor)) {
    const auto [lower, upper] = w->value();
    return Value::list({lower, upper});
  }
  if (auto* w = qobject_cast<const LabeledSlider*>(editor)) return Value(int64_t{w->value()});
  if (auto* w = qobject_cast<const LabeledDoubleSlider*>(editor)) return Value(w->value());
  if (auto* w = qobject_cast<const RectListWidget*>(editor)) return Value(w->value());
  // An editor without a value to read, such as the info label, gives nothing, which differs from a
  // null Value.
  return std::nullopt;
}

void write_parameter_editor(const ParamWidget& w, const Value& value) {
  if (!w.widget) return;
  // Keeps a write by the program from being taken for an edit by the user: the callbacks set up by
  // on_parameter_edited do not run. Only signals of the editor itself are held back, so child
  // widgets inside a composite still emit theirs. The blocker also lifts when a conversion below
  // throws.
  const QSignalBlocker block(w.widget.data());
  switch (w.kind) {
    case ParamWidgetKind::IntSpin: as<QSpinBox>(w)->setValue(to_int(editor_whole(value))); return;
    case ParamWidgetKind::RealSpin: as<QDoubleSpinBox>(w)->setValue(editor_real(value)); return;
    case ParamWidgetKind::Check: as<QCheckBox>(w)->setChecked(truth(value)); return;
    case ParamWidgetKind::Combo: {
      auto* combo = as<QComboBox>(w);
      const int i =
          combo->findText(qs(text::str(value)), Qt::MatchExactly | Qt::MatchCaseSensitive);
      // A value that is not among the rows leaves the selection as it was.
      if (i >= 0) combo->setCurrentIndex(i);
      return;
    }
    case ParamWidgetKind::ComboTree: {
      auto* combo = as<QComboBox>(w);
      // Searches the bare texts under UserRole. The extra row for a value outside the list carries
      // its text there too, so it can be found again.
      const int i = combo->findData(qs(text::str(value)), Qt::UserRole,
                                    Qt::MatchExactly | Qt::MatchCaseSensitive);
      if (i >= 0) combo->setCurrentIndex(i);
      return;
    }
    case ParamWidgetKind::Line: as<QLineEdit>(w)->setText(qs(text::str(value))); return;
    case ParamWidgetKind::Color:
      // Stricter than building the button: colour_of would turn such a value into white and so
      // overwrite the colour that is shown.
      if (!value.is_list() || value.as_list().size() != 3) {
        throw TypeError("a colour is a list of three numbers");
      }
      as<ColorButton>(w)->setCurrentColor(colour_of(value));
      return;
    case ParamWidgetKind::IntRange:
      // A value of another shape is passed over and both handles stay where they are.
      if (is_pair(value)) {
        const ValueList& v = value.as_list();
        as<LabeledRangeSlider>(w)->setValue(to_int(editor_whole(v[0])), to_int(editor_whole(v[1])));
      }
      return;
    case ParamWidgetKind::RealRange:
      if (is_pair(value)) {
        const ValueList& v = value.as_list();
        as<LabeledDoubleRangeSlider>(w)->setValue(editor_real(v[0]), editor_real(v[1]));
      }
      return;
    case ParamWidgetKind::IntSlider:
      as<LabeledSlider>(w)->setValue(to_int(editor_whole(value)));
      return;
    case ParamWidgetKind::RealSlider:
      as<LabeledDoubleSlider>(w)->setValue(editor_real(value));
      return;
    case ParamWidgetKind::RectList: as<RectListWidget>(w)->setValue(value); return;
    // The text of an info label is not changed through this function.
    case ParamWidgetKind::InfoLabel: return;
  }
}

void on_parameter_edited(QWidget* editor, QObject* context, const std::function<void()>& edited) {
  // The callback is copied into the slot and must not be empty. The connection ends when the
  // editor or the context is destroyed, so whatever the callback captures should live as long as
  // the context. A class without a branch below, such as RectListWidget or the info label, is left
  // unconnected.
  auto slot = [edited] { edited(); };
  if (auto* w = qobject_cast<QSpinBox*>(editor)) {
    QObject::connect(w, &QSpinBox::valueChanged, context, slot);
  } else if (auto* w = qobject_cast<QDoubleSpinBox*>(editor)) {
    QObject::connect(w, &QDoubleSpinBox::valueChanged, context, slot);
  } else if (auto* w = qobject_cast<QCheckBox*>(editor)) {
    QObject::connect(w, &QCheckBox::toggled, context, slot);
  } else if (auto* w = qobject_cast<QComboBox*>(editor)) {
    QObject::connect(w, &QComboBox::currentIndexChanged, context, slot);
  } else if (auto* w = qobject_cast<QLineEdit*>(editor)) {
    // Unlike textChanged, textEdited stays silent when code sets the text, so only typing by the
    // user is reported.
    QObject::connect(w, &QLineEdit::textEdited, context, slot);
  } else if (auto* w = qobject_cast<ColorButton*>(editor)) {
    QObject::connect(w, &ColorButton::colorChanged, context, slot);
  } else if (auto* w = qobject_cast<LabeledRangeSlider*>(editor)) {
    QObject::connect(w, &LabeledRangeSlider::valueChanged, context, slot);
  } else if (auto* w = qobject_cast<LabeledDoubleRangeSlider*>(editor)) {
    QObject::connect(w, &LabeledDoubleRangeSlider::valueChanged, context, slot);
  } else if (auto* w = qobject_cast<LabeledSlider*>(editor)) {
    QObject::connect(w, &LabeledSlider::valueChanged, context, slot);
  } else if (auto* w = qobject_cast<LabeledDoubleSlider*>(editor)) {
    QObject::connect(w, &LabeledDoubleSlider::valueChanged, context, slot);
  }
}

// The slider composites pass the name on to their track and labels, which are what a screen reader
// meets. Other editors are single widgets and take the name themselves.
void name_parameter_editor(QWidget* editor, const QString& name) {
  if (auto* s = qobject_cast<LabeledSlider*>(editor)) return s->setControlName(name);
  if (auto* s = qobject_cast<LabeledDoubleSlider*>(editor)) return s->setControlName(name);
  if (auto* s = qobject_cast<LabeledRangeSlider*>(editor)) return s->setControlName(name);
  if (auto* s = qobject_cast<LabeledDoubleRangeSlider*>(editor)) return s->setControlName(name);
  // Qt's own reader interface of a combo box gives its current text as the name.
  if (auto* c = qobject_cast<QComboBox*>(editor)) return set_combo_box_name(c, name);
  editor->setAccessibleName(name);
}

// ---- Parameters fitted to a capture

void fit_parameters_to_capture(std::vector<OperationParameter>& parameters,
                               const CaptureSet& capture) {
  // Changes the parameters in place; types other than the two handled here are left alone. A
  // parameter also stays as declared when the capture has no channels or no usable shape.
  for (OperationParameter& p : parameters) {
    if (p.param_type == ParameterType::CHANNEL_CHOICE) {
      const std::vector<std::string> channels = _get_capture_channel_choices(capture);
      if (channels.empty()) continue;
      ValueList choices;
      for (const std::string& c : channels) choices.emplace_back(c);
      p.choices = Value(std::move(choices));
      // From here on the default is a single text taken from the channels found, even if a list of
      // candidates was declared.
      p.default_value = _match_channel_default(p.default_value, channels);
      logger.debug("CHANNEL_CHOICE " + p.name + ": " + std::to_string(channels.size()) +
                   " channels, default=" + p.default_value.as_text());
    } else if (p.param_type == ParameterType::IMAGE_PIXEL_RANGE) {
      const std::optional<std::pair<int, int>> shape = capture.get_shape();
      if (!shape || shape->first == 0 || shape->second == 0) continue;
      const int64_t h = shape->first;
      const int64_t w = shape->second;
      // Both factors are 64-bit so that the product cannot overflow int: 50000 by 50000 is
      // 2500000000 pixels. The slider itself pins that to the largest int when it is built.
      const int64_t pixels = h * w;
      p.max_value = pixels;
      // Only the upper end of a pair is moved, to half the pixels. An image of 1000 by 2000 gets a
      // maximum of 2000000 and an upper default of 1000000; the lower end stays.
      if (is_pair(p.default_value)) p.default_value.as_list()[1] = Value(pixels / 2);
      const std::string upper = is_pair(p.default_value) ? text::repr(p.default_value.as_list()[1])
                                                         : text::repr(p.default_value);
      logger.debug("IMAGE_PIXEL_RANGE " + p.name + ": max=" + std::to_string(pixels) +
                   ", upper_default=" + upper + " (" + std::to_string(h) + "x" + std::to_string(w) +
                   ")");
    }
  }
}

std::vector<std::string> _get_capture_channel_choices(const CaptureSet& capture) {
  std::vector<std::string> choices;
  try {
    for (const std::string& code : capture.get_measurement_types()) {
      const Measurement* m = capture.get_measurement(code);
      if (!m) continue;
      for (const auto& [key, image] : m->images()) {
        // Lower case serves only this comparison; the key goes into the choice as written, so that
        // it can still name the image.
        const std::string low = text::lower(key);
        if (low == "rgb" || low == "fbase") continue;
        if (is_visualisation(key)) continue;
        if (image.empty()) continue;  // an entry without an array is no channel
        choices.push_back(code + "/" + key);
      }
    }
  } catch (const std::exception&) {
    // What was gathered so far stands.
  }
  return choices;
}

std::string _match_channel_default(const Value& default_value,
                                   const std::vector<std::string>& choices) {
  // Candidates are tried in order, and an exact match comes before a suffix match only within one
  // candidate. With the choices A/x and B/y, the default [y, A/x] gives B/y, because y is tried
  // first.
  if (choices.empty()) return "";
  const ValueList candidates =
      default_value.is_list() ? default_value.as_list() : ValueList{default_value};
  for (const Value& c : candidates) {
    const std::string& candidate = c.as_text();
    for (const std::string& choice : choices) {
      if (choice == candidate) return candidate;
    }
    // A candidate with a slash already names a full path, so only an exact match counts: C/x does
    // not fall back to A/x.
    if (candidate.find('/') != std::string::npos) continue;
    // The slash is part of the suffix, so the whole last part has to match: m finds A/m but not
    // A/Fm.
    const std::string suffix = "/" + candidate;
    for (const std::string& choice : choices) {
      if (choice.size() >= suffix.size() &&
          choice.compare(choice.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return choice;
      }
    }
  }
  // No candidate fitted, so the first choice stands in. It exists because an empty list has
  // returned at the top.
  return choices.front();
}

void _show_parameter_tooltip(QWidget* button, const QString& description) {
  if (!button) return;
  // showText wants screen coordinates, hence the mapping; the tip opens at the button's lower left
  // corner.
  QToolTip::showText(button->mapToGlobal(button->rect().bottomLeft()), description, button);
}

QToolButton* make_parameter_help_button(QWidget* parent, const QString& caption,
                                        const QString& description) {
  auto* button = new QToolButton(parent);
  button->setIcon(button->style()->standardIcon(QStyle::SP_MessageBoxQuestion));
  button->setIconSize(QSize(12, 12));
  // The 8px radius of the hover style below is half this size, which makes the highlight a circle.
  button->setFixedSize(16, 16);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      qs("QToolButton { border: none; background: transparent; } QToolButton:hover { "
         "background-color: " +
         BrenlowColors::LIGHT_GREEN.hex() + "; border-radius: 8px; }"));
  button->setAccessibleName("Help: " + caption);
  // The button is also the context of the connection, so the pointer held by the lambda is not
  // used after the button is gone.
  QObject::connect(button, &QToolButton::clicked, button,
                   [button, description] { _show_parameter_tooltip(button, description); });
  return button;
}

QString parameter_label_text(const std::string& name) {
  // Works on a copy, and underscores become spaces before the title form is made: pixel_size is
  // passed on as "pixel size". Group headers of the choice boxes use this too.
  std::string spaced = name;
  for (char& ch : spaced) {
    if (ch == '_') ch = ' ';
  }
  return QString::fromStdString(text::title(spaced));
}

// Counts the decimals left after trailing zeros are dropped: 0.05 prints as 0.0500000000, shrinks
// to 0.05 and gives 2, while 1 shrinks to "1." and gives 0. The result lies between 0 and 10, the
// span that setDecimals takes. A step too small for ten decimals, such as 1e-11, prints as zeros
// and gives 0.
int decimals_from_step(double step) {
  // Wide enough for the largest double, which has 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", step);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  const auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

// ---- ColorButton

ColorButton::ColorButton(const QColor& colour, QWidget* dialog_parent, QWidget* parent)
    : QPushButton(parent),
      colour_(colour.red(), colour.green(), colour.blue()),
      dialog_parent_(dialog_parent) {
  setMaximumHeight(24);
  connect(this, &QPushButton::clicked, this, [this] { pick_color(); });
  // Sets the text and colours for the starting colour without emitting colorChanged.
  update_button_style();
}

void ColorButton::setCurrentColor(const QColor& colour) {
  // Rebuilt from the three parts, because QColor also compares alpha and colour model. Without
  // this, a half-transparent red would count as a change from plain red.
  const QColor rgb(colour.red(), colour.green(), colour.blue());
  const bool changed = rgb != colour_;
  colour_ = rgb;
  update_button_style();
  // Emitted last, so a listener that reads the button back finds the new colour and text. Setting
  // the same colour again emits nothing.
  if (changed) emit colorChanged(colour_);
}

Value ColorButton::colorValue() const {
  // The same three-number list that write_parameter_editor accepts, so a value read here can be
  // written back.
  return Value::list({colour_.red(), colour_.green(), colour_.blue()});
}

// The weights add up to 1, so the result runs from 0 to 255 like the parts. Pure red gives about
// 76 and gets white text; pure green gives about 150 and gets black.
double ColorButton::luminance(int r, int g, int b) { return (0.299 * r + 0.587 * g) + 0.114 * b; }

void ColorButton::update_button_style() {
  const int r = colour_.red();
  const int g = colour_.green();
  const int b = colour_.blue();
  const char* text_color = luminance(r, g, b) < 128 ? "white" : "black";
  const QString rgb = QString("%1, %2, %3").arg(r).arg(g).arg(b);
  setStyleSheet(QString("QPushButton { background-color: rgb(%1); color: %2; border: 1px solid "
                        "#cccccc; border-radius: 3px; padding: 2px 6px; font-weight: bold; "
                        "min-width: 100px; } QPushButton:hover { border: 1px solid #666666; }")
                    .arg(rgb, text_color));
  setText("RGB(" + rgb + ")");
  // Reads the caption back from the button, so it has to follow setText.
  setAccessibleDescription("Colour " + text());
}

void ColorButton::pick_color() {
  // Runs as a slot, and an exception must not escape into Qt's event loop, so failures are logged
  // and the colour stays.
  try {
    const QColor chosen = prompter().color(dialog_parent_ ? dialog_parent_ : this, colour_,
                                           QStringLiteral("Select Color"));
    // An invalid colour means that none was chosen; the button then keeps its own.
    if (chosen.isValid()) setCurrentColor(chosen);
  } catch (const std::exception& e) {
    logger.error(std::string("ColorButton.pick_color: ") + e.what());
  }
}

// ---- RectListWidget

RectListWidget::RectListWidget(QWidget* parent) : QLabel("No rectangles selected", parent) {
  setTextFormat(Qt::PlainText);
}

void RectListWidget::setValue(const Value& val) {
  // A value that is not a list empties the selection instead of throwing. The entries are kept
  // without a look at their form; only their number is shown, and no signal is emitted here.
  _value = val.is_list() ? val.as_list() : ValueList{};
  const size_t n = _value.size();
  setText(
      QString::fromStdString(text::counted(static_cast<int64_t>(n), "rectangle") + " selected"));
}

}  // namespace vx

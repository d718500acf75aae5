// The mask panel's frame, its operation chooser, the choice handling, the
// preview, adding to the workflow, reset and refresh.
#include "ui/panels/mask/mask_panel.h"

#include <QResizeEvent>
#include <QShowEvent>
#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "capture/measurement_core.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "operations/mask/op_scan.h"
#include "ui/panels/mask/mask_panel_style.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/viewer/image_canvas.h"
#include "ui/widgets/parameter_kit.h"
#include "ui/widgets/ui_widgets_kit.h"
#include "ui/widgets/waiting_spinner.h"
#include "workflow/workflow.h"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string hex(const BrenlowColor& c) { return c.hex(); }
QColor colour_of(const BrenlowColor& c) {
  const Rgb rgb = c.rgb();
  return QColor(rgb.r, rgb.g, rgb.b);
}

const QString kBoxRule = QStringLiteral("\u2500\u2500");

std::string chooser_sheet() {
  const std::string dark = hex(BrenlowColors::DARK_GREEN);
  const std::string mid = hex(BrenlowColors::MID_GREEN);
  const std::string light = hex(BrenlowColors::LIGHT_GREEN);
  const std::string gray = hex(BrenlowColors::DARK_GRAY);
  const std::string silver = hex(BrenlowColors::SILVER);
  // A light green triangle on the drop-down's green (style sheets draw no
  // arrow of their own there).
  const std::string arrow = get_resource_path("resources/combo_arrow_down.png");
  // The closed box, its drop-down part and the popup list need rules of their own, since the popup
  // is a separate item view. Text on the mid green goes through readable_text with white as the
  // wish, so a change of that green carries its text colour along.
  return "QComboBox { font-size: 14px; font-weight: bold; color: " + dark +
         "; background-color: " + light + "; border: 2px solid " + mid +
         "; border-radius: 8px; padding: 4px 8px; selection-background-color: " + light +
         "; } QComboBox:hover { border-color: " + dark + "; background-color: " + light +
         "; } QComboBox:focus { border-color: " + dark + "; background-color: " + light +
         "; } QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; "
         "width: 28px; border-left-width: 2px; border-left-color: " +
         mid +
         "; border-left-style: solid; border-top-right-radius: 8px; "
         "border-bottom-right-radius: 8px; background-color: " +
         mid + "; } QComboBox::down-arrow { image: url(\"" + arrow +
         "\"); width: 12px; height: 7px; "
         "} QComboBox QAbstractItemView { border: 1px solid " +
         mid + "; background-color: " + gray + "; color: " + silver +
         "; selection-background-color: " + mid +
         "; selection-color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) +
         "; font-size: 14px; font-weight: normal; outline: none; } "
         "QComboBox QAbstractItemView::item { padding: 6px 10px; border: none; "
         "background-color: transparent; color: " +
         silver + "; } QComboBox QAbstractItemView::item:hover { background-color: " + light +
         "; color: #000000; } QComboBox QAbstractItemView::item:selected { background-color: " +
         mid + "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + "; }";
}

// The status text a preview left on an operation instance; nullopt for an
// instance that keeps none.
std::optional<Value> info_value_of(const MaskStepOperation& op) {
  Value v = op.get_parameter_value("info_label");
  if (v.is_null()) return std::nullopt;
  return v;
}

// Each entry begins with its own line break, so the result can be appended straight to a log
// sentence and adds nothing when there are no parameters.
std::string params_log(const ParamMap& params) {
  std::string out;
  for (const auto& [name, v] : params) {
    out += "\n  - " + name + ": " + text::str(v) + " (type: " + v.kind_name() + ")";
  }
  return out;
}

}  // namespace

// ---- Module functions

std::pair<int, std::string> _op_group(const std::string& display_name, bool is_roi, bool is_draw) {
  // The number orders the groups in the chooser and the text is their heading. The words are
  // tested in turn and the first hit wins: a name with both "segmentation" and "analysis" lands in
  // group 0. Among ROI operations, being drawn outranks the name, so a drawn tracer is listed
  // under Draw.
  const std::string name = text::lower(display_name);
  auto has = [&](const char* word) { return name.find(word) != std::string::npos; };
  if (is_roi) {
    if (is_draw) return {1, "Draw"};
    if (has("tracer")) return {2, "Tracer"};
    return {0, "Rectangle ROI"};
  }
  if (has("segmentation")) return {0, "Segmentation"};
  if (has("crop")) return {1, "Crop"};
  if (has("analysis")) return {2, "Analysis"};
  return {3, "Other"};
}

// Sorts a drawn operation next to its plain namesake by leaving the mark out of the comparison:
// "Leaf (Draw)" is compared as "Leaf". The shown name keeps the mark.
std::string _op_sort_key(const std::string& display_name) {
  static const std::string draw = " (Draw)";
  std::string s = display_name;
  // After an erase the rest of the text has moved up to the same position, so the search goes on
  // from there and not behind it.
  for (size_t at = s.find(draw); at != std::string::npos; at = s.find(draw, at)) {
    s.erase(at, draw.size());
  }
  return s;
}

// ---- Construction

MasksBrowserPanel::MasksBrowserPanel(Controller* controller_, QWidget* parent,
                                     OperationsPanelFactory operations_panel_factory)
    : BaseQtfacePanel(controller_, parent),
      operations_panel_factory_(std::move(operations_panel_factory)) {
  set_panel_module("analysis_mode.panels.mask_panel");
  // By default a background job goes to the panel's spinner. As a stored function it can be
  // replaced by another runner, which must take the same job and the same two callbacks.
  background_runner = [this](SpinnerOperation op, OnFinished done, OnError failed) {
    return run_with_spinner(std::move(op), std::move(done), std::move(failed));
  };
}

void MasksBrowserPanel::resizeEvent(QResizeEvent* event) {
  // Only the height counts here, because the panes are stacked one above the other. Before the
  // first show nothing has been fitted yet, so there is nothing to redo.
  BaseQtfacePanel::resizeEvent(event);
  // A new height is shared out anew, the form first.
  if (panes_fitted_ && event->size().height() != event->oldSize().height()) request_fit_panes();
}

void MasksBrowserPanel::showEvent(QShowEvent* event) {
  BaseQtfacePanel::showEvent(event);
  // Only the first show asks for a fit. Hiding the panel and showing it again therefore does not
  // by itself undo the sizes the user has dragged.
  if (panes_fitted_) return;
  panes_fitted_ = true;
  request_fit_panes();  // once the window has its size
}

void MasksBrowserPanel::request_fit_panes() {
  if (!fit_timer_) {
    // A single shot with a zero interval fires once control is back in the event loop, so many
    // requests from one handler cost one fit. The panel is the timer's parent and the connection's
    // context, so no fit runs after the panel is gone.
    fit_timer_ = new QTimer(this);
    fit_timer_->setSingleShot(true);
    fit_timer_->setInterval(0);
    connect(fit_timer_, &QTimer::timeout, this,
            [this] { guarded("fit_panes", [this] { fit_panes(); }); });
  }
  // Started again at each request: the fit comes after the last one, once
  // the event loop has shown the rows just added and laid out the form.
  fit_timer_->start();
}

// Shares out the splitter's height by pane index: the form first, then the workflow list, then
// what is left to the third pane. With 900 px of room, least heights of 200, 150 and 250 and a
// form pane that wants 600, the first gets min(600, 900 - 400) = 500, the second max(150,
// min(wanted, 900 - 500 - 250)) = 150 and the third 250.
void MasksBrowserPanel::fit_panes() {
  QSplitter* splitter = pane_splitter_;
  // Heights mean nothing before the panel is on screen and laid out, so a request that comes too
  // early has no effect. The first show makes a new one.
  if (!splitter || !isVisible() || splitter->height() <= 0) return;
  const int n = splitter->count();
  std::vector<int> least(static_cast<size_t>(n));
  int others = 0;
  for (int i = 0; i < n; ++i) {
    const QWidget* w = splitter->widget(i);
    // A minimum height set on the widget itself goes before the one its layout suggests; 0 means
    // that none was set.
    least[i] = w->minimumHeight() > 0 ? w->minimumHeight() : w->minimumSizeHint().height();
    if (i > 0) others += least[i];
  }
  // The handles between the panes take height as well: three panes have two of them.
  const int room = splitter->height() - (n - 1) * splitter->handleWidth();
  // The form whole, as far as the others keep their least heights: what
  // the pane holds above and below the form's scroll area, and the form.
  const int around = operations_pane_->height() - parameter_form->height();
  std::vector<int> sizes{
      std::max(least[0], std::min(around + parameter_form->wanted_height(), room - others))};
  if (n > 1) {
    // Then the workflow list as long as its rows; the rest to the tree.
    const int wanted = least[1] + workflow_steps->wanted_extra_height();
    // The third pane's least height is held back before the workflow list takes its share. With
    // two panes there is nothing to hold back, and the list is bounded by the room alone.
    const int after = room - sizes[0] - (n > 2 ? least[2] : 0);
    sizes.push_back(std::max(least[1], std::min(wanted, after)));
  }
  if (n > 2) sizes.push_back(std::max(least[2], room - sizes[0] - sizes[1]));
  splitter->setSizes(QList<int>(sizes.begin(), sizes.end()));
  // The form's scroll bar is decided anew for the pane's new height (it
  // may otherwise stay on show, narrowing a form that no longer scrolls).
  QCoreApplication::postEvent(parameter_form, new QEvent(QEvent::LayoutRequest));
}

// Wraps the body of a signal handler, because Qt does not support exceptions that travel through
// its signal delivery. Whatever the body throws ends as a log line with the handler's name, and
// the event loop goes on. The user sees no message from here, so a handler that wants one must
// catch the error itself.
void MasksBrowserPanel::guarded(const char* handler, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.") + handler + ": " + e.what(), e);
  } catch (...) {
    logger.error(std::string("MasksBrowserPanel.") + handler + ": unknown error");
  }
}

// The key is kept in the item's user data and not in its text, which is indented for display. The
// result is empty before the chooser is made, for the placeholder and when no item is current, so
// callers take "" as nothing chosen.
std::string MasksBrowserPanel::current_operation_key() const {
  if (!mask_operation_combobox) return "";
  return mask_operation_combobox->currentData(Qt::UserRole).toString().toStdString();
}

// Gives null without a controller, without a viewer, and for a viewer of another type, so the
// caller has to test the result.
InteractiveImageViewer* MasksBrowserPanel::analysis_viewer() const {
  if (!controller) return nullptr;
  const std::optional<IImageViewer*> viewer = controller->_get_image_viewer();
  return viewer ? dynamic_cast<InteractiveImageViewer*>(*viewer) : nullptr;
}

// The mask and its flag are dropped in the same update, and the results panel is refreshed
// afterwards so that it draws from the cleared state. The controller must be there; it is not
// tested.
void MasksBrowserPanel::clear_preview() {
  controller->state.update([](AppStateFields& f) {
    f.preview_mask.reset();
    f.show_mask_preview = false;
  });
  controller->refresh_specific_panel("ResultsBrowserPanel");
}

void MasksBrowserPanel::setup_ui() {
  connect_event_bus();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The chooser, the buttons, the form and the workflow list all come into being in this call, so
  // it has to run before anything below that uses them.
  layout->addWidget(make_panes());

  // A newly built page has no pick under way. These fields go back to their empty values together,
  // so that none of them points to a button or viewer of an earlier pick.
  _pick_accumulator.clear();
  _pick_btn = nullptr;
  _pick_btn_default_text.clear();
  _pick_btn_default_style.clear();
  _pick_mode_type.clear();
  _pick_viewer = nullptr;
  _pick_existing_count = 0;

  _update_workflow_display();
}

void MasksBrowserPanel::connect_event_bus() {
  UIEventBus& bus = controller->events;
  // One redraw serves the four workflow events below. The panel is the context object of each
  // connection, so Qt cuts them when the panel is destroyed and the captured pointer is not used
  // after that.
  auto redraw = [this] {
    guarded("_update_workflow_display", [this] { _update_workflow_display(); });
  };
  connect(&bus, &UIEventBus::workflow_result_operations_changed, this, redraw);
  connect(&bus, &UIEventBus::mask_operation_added, this, redraw);
  connect(&bus, &UIEventBus::mask_operation_removed, this, redraw);
  connect(&bus, &UIEventBus::workflow_loaded, this, redraw);
  connect(&bus, &UIEventBus::pick_mode_changed, this, [this](bool active) {
    // guarded runs the body before it returns, so the reference to the signal's argument is still
    // valid inside it.
    guarded("_on_pick_mode_changed", [&] { _on_pick_mode_changed(active); });
  });
  connect(&bus, &UIEventBus::image_selected, this, [this](const QString&, const QString& name) {
    guarded("_on_image_selected", [&] { _on_image_selected(name.toStdString()); });
  });
}

// Three panes that always share the page: the operation with its form (the
// form scrolls on its own below the chooser and its buttons), the current
// workflow, and the result operations with "Save All Results" at the
// bottom. No pane collapses and nothing scrolls the page as a whole, so
// every group keeps its place on the screen.
QSplitter* MasksBrowserPanel::make_panes() {
  auto* splitter = new QSplitter(Qt::Vertical);
  pane_splitter_ = splitter;
  // The order in which the panes are added is a rule: fit_panes takes index 0 for the form's pane,
  // 1 for the workflow list and 2 for the result operations.
  operations_pane_ = create_mask_operations_section();
  operations_pane_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  splitter->addWidget(operations_pane_);
  QWidget* workflow_section = create_workflow_section();
  workflow_section->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  splitter->addWidget(workflow_section);
  // Both an empty factory and a factory that returns null leave the splitter with two panes, which
  // fit_panes allows for.
  if (operations_panel_factory_) {
    operations_panel = operations_panel_factory_(*controller, this);
    if (operations_panel) splitter->addWidget(operations_panel);
  }
  for (int i = 0; i < splitter->count(); ++i) splitter->setCollapsible(i, false);
  splitter->setStretchFactor(0, 2);
  splitter->setStretchFactor(1, 1);
  splitter->setStretchFactor(2, 2);
  return splitter;
}

QWidget* MasksBrowserPanel::create_mask_operations_section() {
  auto* container = new QWidget;
  auto* container_layout = new QVBoxLayout(container);
  container_layout->setContentsMargins(0, 0, 0, 0);
  container_layout->setSpacing(6);

  auto* group = new QGroupBox("Add Mask Operation");
  group->setStyleSheet(qs(mask_group_box_sheet("5px")));
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(6, 4, 6, 6);
  // These two helpers also set the chooser and button members, so they must run before the
  // connections further down.
  group_layout->addLayout(make_chooser_row());
  group_layout->addLayout(make_action_buttons());

  // The form comes below the buttons, in a scroll area of its own: the
  // chooser, "Preview Mask" and "Add to Workflow" stay in sight however
  // long the form is and however small the pane.
  parameter_form = new MaskParameterForm(this);
  // Its panes are fitted again once a form that grew or shrank has settled.
  connect(parameter_form, &MaskParameterForm::height_changed, this,
          [this] { request_fit_panes(); });
  // An edit in the form takes the same path as the button. It is therefore dropped, not queued,
  // while an earlier preview is still being made.
  connect(parameter_form, &MaskParameterForm::value_edited, this,
          [this] { guarded("on_preview_clicked", [this] { on_preview_clicked(); }); });
  group_layout->addWidget(parameter_form, 1);
  container_layout->addWidget(group, 1);

  // Connected after make_chooser_row has added the placeholder, so that first item does not set
  // off an operation change.
  connect(mask_operation_combobox, &QComboBox::currentIndexChanged, this, [this](int index) {
    guarded("on_operation_index_changed", [&] { on_operation_index_changed(index); });
  });
  connect(preview_button, &QPushButton::clicked, this,
          [this] { guarded("on_preview_clicked", [this] { on_preview_clicked(); }); });
  connect(add_mask_to_workflow_button, &QPushButton::clicked, this,
          [this] { guarded("on_add_mask_clicked", [this] { on_add_mask_clicked(); }); });
  connect(reset_button, &QPushButton::clicked, this,
          [this] { guarded("on_reset_clicked", [this] { on_reset_clicked(); }); });
  return container;
}

QLayout* MasksBrowserPanel::make_chooser_row() {
  auto* row = new QHBoxLayout;
  auto* label = new QLabel("Operation:");
  // At least 60 px and never narrower than its text in the sheet's 16 px
  // bold, so the chooser beside it cannot squeeze it.
  QFont caption_font = label->font();
  // The size and weight repeat those in the sheet below, because the width is measured from this
  // font. Change them together, or the measured width no longer fits the text as drawn.
  caption_font.setPixelSize(16);
  caption_font.setBold(true);
  const int caption_width =
      std::max(60, QFontMetrics(caption_font).horizontalAdvance(label->text()) + 6);
  label->setStyleSheet(
      qs("QLabel { font-size: 16px; font-weight: bold; color: " + hex(BrenlowColors::DARK_GREEN) +
         "; background-color: " + hex(BrenlowColors::LIGHT_GREEN) +
         "; padding: 4px 8px; border: 2px solid " + hex(BrenlowColors::MID_GREEN) +
         "; border-radius: 6px; min-width: " + std::to_string(caption_width) + "px; }"));
  mask_operation_combobox = new QComboBox;
  // The empty string in the item's data is what current_operation_key returns for nothing chosen.
  mask_operation_combobox->addItem("Select Operation...", QString(""));
  mask_operation_combobox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  mask_operation_combobox->setMinimumHeight(28);
  mask_operation_combobox->setStyleSheet(qs(chooser_sheet()));
  // The longest operation name would otherwise set the panel's least width.
  mask_operation_combobox->setMinimumContentsLength(14);
  set_combo_box_name(mask_operation_combobox, "Mask operation");
  label->setBuddy(mask_operation_combobox);
  row->addWidget(label);
  row->addWidget(mask_operation_combobox);
  row->addStretch();
  return row;
}

QLayout* MasksBrowserPanel::make_action_buttons() {
  const std::string mid = hex(BrenlowColors::MID_GREEN);
  const std::string dark = hex(BrenlowColors::DARK_GREEN);
  const std::string light = hex(BrenlowColors::LIGHT_GREEN);
  const std::string gray = hex(BrenlowColors::GRAY);
  const std::string light_gray = hex(BrenlowColors::LIGHT_GRAY);
  const std::string disabled = mask_disabled_look();
  const std::string on_mid = readable_text(kWhite, {BrenlowColors::MID_GREEN});
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  preview_button =
      make_mask_button("Preview Mask",
                       {light, "#000000", mid, "6px 10px", "28px",
                        "background-color: " + mid + "; color: " + on_mid + ";", disabled},
                       nullptr);
  add_mask_to_workflow_button =
      make_mask_button("Add to Workflow",
                       {mid, on_mid, dark, "6px 10px", "28px",
                        "background-color: " + dark + "; color: white;", disabled},
                       nullptr);
  reset_button =
      make_mask_button("Reset",
                       {gray, readable_text(kWhite, {BrenlowColors::GRAY}), light_gray, "6px 10px",
                        "28px", "background-color: " + light_gray + "; color: #000000;", disabled},
                       nullptr);
  for (QPushButton* b : {preview_button, add_mask_to_workflow_button, reset_button}) {
    // Nothing can be chosen yet when the buttons are made. refresh later sets each of them from
    // the loaded capture and the chosen operation.
    b->setEnabled(false);
    b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    buttons->addWidget(b);
  }
  return buttons;
}

QWidget* MasksBrowserPanel::create_workflow_section() {
  // The list widget brings its own load and save buttons; the panel only supplies what they do.
  workflow_steps = new WorkflowStepList;
  connect(workflow_steps->load_workflow_btn, &QPushButton::clicked, this,
          [this] { guarded("on_load_workflow_clicked", [this] { on_load_workflow_clicked(); }); });
  connect(workflow_steps->save_workflow_btn, &QPushButton::clicked, this,
          [this] { guarded("on_save_workflow_clicked", [this] { on_save_workflow_clicked(); }); });
  return workflow_steps;
}

// ---- Chooser

void MasksBrowserPanel::_clear_operations_cache() {
  try {
    reset_mask_operations_cache();
  } catch (...) {
    // The cache stays as it was.
  }
}

bool MasksBrowserPanel::_is_operation_available(
    const MaskOperationInfo& op_info, const std::set<std::string>& available_measurements) {
  // An operation that states no requirement is offered for every capture, and so is one whose list
  // of codes is empty.
  if (!op_info.required_measurements) return true;
  const RequiredMeasurements& req = *op_info.required_measurements;
  auto has = [&](const std::string& code) { return available_measurements.count(code) != 0; };
  if (!req.is_any_of) {
    if (req.all_of.empty()) return true;
    return std::any_of(req.all_of.begin(), req.all_of.end(), has);
  }
  if (req.any_of.empty()) return true;
  // A member is either one code or a list of codes that must all be present. With the members "A"
  // and ["B", "C"], a capture with only B fails and one with B and C passes. An empty inner list
  // is refused expressly, because std::all_of is true over nothing.
  for (const RequiredMeasurements::Member& m : req.any_of) {
    if (const auto* code = std::get_if<std::string>(&m)) {
      if (has(*code)) return true;
    } else {
      const auto& all = std::get<std::vector<std::string>>(m);
      if (!all.empty() && std::all_of(all.begin(), all.end(), has)) return true;
    }
  }
  return false;
}

void MasksBrowserPanel::populate_mask_operations() {
  if (!controller || !controller->state.current_capture()) {
    logger.info(
        "MasksBrowserPanel.populate_mask_operations: No current capture available, skipping "
        "population");
    return;
  }
  try {
    // The shared pointer keeps this capture alive until the list is built, even if the state takes
    // up another one meanwhile.
    const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
    // The model and the view are built aside and handed to the chooser only when complete. If
    // something throws before that, both are freed and the chooser keeps the items it had.
    auto model = std::make_unique<QStandardItemModel>();
    auto view = std::make_unique<QTreeView>();
    view->setHeaderHidden(true);
    view->setRootIsDecorated(false);
    // Dropped before the operation infos are asked for below, so that the list is not made from
    // cached entries.
    _clear_operations_cache();
    std::set<std::string> available;
    for (const std::string& code : capture->get_measurement_types()) available.insert(code);

    std::vector<OpEntry> mask_ops;
    std::vector<OpEntry> roi_ops;
    for (const auto& [key, info] : controller->get_mask_operation_infos()) {
      if (!_is_operation_available(*info, available)) continue;
      // An operation counts as drawn when its class declares at least one pick interaction; the
      // display name plays no part in this.
      const bool is_draw = !info->operation_class->get_pick_interactions().empty();
      OpEntry entry{key, info->display_name, is_draw};
      // A class that leaves this attribute unset is listed among the mask operations.
      if (info->operation_class->attributes()._is_roi_operation.value_or(false)) {
        roi_ops.push_back(std::move(entry));
      } else {
        mask_ops.push_back(std::move(entry));
      }
    }

    auto* placeholder = new QStandardItem("Select Operation...");
    placeholder->setData(QString(""), Qt::UserRole);
    placeholder->setEnabled(true);
    model->appendRow(placeholder);
    auto header = [&](const QString& text) {
      auto* item = new QStandardItem(text);
      // A disabled item cannot be chosen from the list. The empty key is a second line: should a
      // heading's data be read all the same, it means nothing chosen.
      item->setEnabled(false);
      item->setData(QString(""), Qt::UserRole);
      item->setForeground(colour_of(BrenlowColors::MID_GREEN));
      QFont f = item->font();
      f.setBold(true);
      item->setFont(f);
      return item;
    };
    if (!mask_ops.empty()) {
      model->appendRow(header(kBoxRule + " Mask Operations " + kBoxRule));
      _render_op_group(mask_ops, model.get(), false);
    }
    if (!roi_ops.empty()) {
      QStandardItem* roi = header(kBoxRule + " ROI Operations " + kBoxRule);
      roi->setToolTip(
          "ROI operations are used to define regions of interest in the image. These operations "
          "may include drawing shapes to specify areas for analysis. Each ROI generates a result "
          "folder.");
      model->appendRow(roi);
      _render_op_group(roi_ops, model.get(), true);
    }
    // QComboBox::setModel does not take ownership, so the model is released here and given the
    // chooser as its parent by hand. setView does take the view over, which is why that one needs
    // no parent.
    QStandardItemModel* m = model.release();
    mask_operation_combobox->setModel(m);
    m->setParent(mask_operation_combobox);  // dropped with the next model
    mask_operation_combobox->setView(view.release());
    // Starts from the placeholder. refresh looks for the earlier operation afterwards and selects
    // it again if it is still offered.
    mask_operation_combobox->setCurrentIndex(0);
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.populate_mask_operations: Error populating mask "
                             "operations - ") +
                 e.what());
  }
}

// Appends one family of operations to the model, with headings in between. The list is taken by
// value because it is sorted here. The headings depend on that sort: one is written whenever the
// group label changes, so an unsorted list would repeat them.
void MasksBrowserPanel::_render_op_group(std::vector<OpEntry> ops, QStandardItemModel* model,
                                         bool is_roi) {
  auto group_of = [is_roi](const OpEntry& e) {
    return is_roi ? _op_group(e.display_name, true, e.is_draw) : _op_group(e.display_name, false);
  };
  // Orders by group number, then puts drawn mask operations after the others, then goes by name.
  // "Crop", "Disc Crop (Draw)" and "Leaf Segmentation" come out as "Leaf Segmentation" under
  // Segmentation, then "Crop" under Crop and "Disc Crop (Draw)" under its Draw heading. For ROI
  // operations the drawn ones already have a group of their own, so the middle step is left out.
  std::stable_sort(ops.begin(), ops.end(), [&](const OpEntry& a, const OpEntry& b) {
    const int ga = group_of(a).first;
    const int gb = group_of(b).first;
    if (ga != gb) return ga < gb;
    if (!is_roi && a.is_draw != b.is_draw) return !a.is_draw;
    return _op_sort_key(a.display_name) < _op_sort_key(b.display_name);
  });
  std::optional<std::string> current_group;
  bool in_draw_section = false;
  auto header = [&](const QString& text) {
    auto* item = new QStandardItem(text);
    item->setEnabled(false);
    item->setData(QString(""), Qt::UserRole);
    QFont f = item->font();
    f.setItalic(true);
    item->setFont(f);
    item->setForeground(colour_of(BrenlowColors::MID_GREEN));
    model->appendRow(item);
  };
  for (const OpEntry& e : ops) {
    const std::string label = group_of(e).second;
    // The label differs from an unset group too, so the first operation gets its heading without a
    // special case. A new group also ends the Draw section, which lets the next group open its
    // own.
    if (label != current_group) {
      current_group = label;
      in_draw_section = false;
      header("  " + kBoxRule + " " + qs(label) + " " + kBoxRule);
    }
    if (!is_roi && e.is_draw && !in_draw_section) {
      in_draw_section = true;
      header("    " + kBoxRule + " Draw " + kBoxRule);
    }
    // The leading spaces only show the nesting, one step deeper below a Draw heading. Nothing may
    // look an operation up by this text; the key in the user data serves for that.
    const QString indent = (!is_roi && e.is_draw) ? "      " : "    ";
    auto* item = new QStandardItem(indent + qs(e.display_name));
    item->setData(qs(e.op_key), Qt::UserRole);
    model->appendRow(item);
  }
}

void MasksBrowserPanel::on_operation_index_changed(int index) {
  // Without a capture there is nothing to set a form up for, so the change is logged and has no
  // further effect.
  if (!controller->state.current_capture()) {
    logger.warning(
        "MasksBrowserPanel.on_operation_changed: No current capture available, cannot setup "
        "operation parameters");
    return;
  }
  // Index 0 is the placeholder and -1 is Qt's value for no current item; both are passed on as an
  // empty key.
  if (index <= 0) {
    on_operation_changed("");
  } else {
    const std::string key =
        mask_operation_combobox->itemData(index, Qt::UserRole).toString().toStdString();
    // The form is dealt with before the preview, because on_preview_clicked collects its parameter
    // values from the form.
    on_operation_changed(key);
    const OperationClass& cls = controller->get_mask_operation_class(key);
    // Such an operation cannot give a preview before the user has picked something, so the
    // automatic preview is left out. An unset attribute counts as no pick needed.
    if (cls.attributes()._requires_pick_before_preview.value_or(false)) return;
  }
  // For the placeholder no mask is made, because the key is empty.
  on_preview_clicked();
}

// ---- Preview

namespace {
// These beginnings double as marks: _on_image_selected knows the panel's own status texts by them.
// A text that should be swapped when the image changes must start with one of the two.
const std::string kShowingPreview = "Showing mask preview: ";
const std::string kCurveImage = "Mask preview is not shown on curve visualisation images";
}  // namespace

std::string MasksBrowserPanel::curve_image_hint() const {
  const std::string example = preview_image_hint();
  // With "PSD/Fm" as the example the text ends in "select a data image (for example PSD/Fm) in
  // Measurements & Images."; without an example the bracket is left out.
  return kCurveImage + ": select a data image" +
         (example.empty() ? std::string() : " (for example " + example + ")") +
         " in Measurements & Images.";
}

// The status text follows what the viewer draws: the preview layer is kept
// but not drawn over a curve picture.
void MasksBrowserPanel::_on_image_selected(const std::string& name) {
  // One snapshot serves the whole decision, so the status text, the flag and the mask are not read
  // at different times.
  const AppStateFields st = controller->state.snapshot();
  const std::string message = st.status.message().value_or("");
  const bool curve = is_visualisation(name);
  // Unset means that the status row shows a text of someone else, which must stay. An empty string
  // is a different answer: the panel's own hint is to be taken away with nothing in its place.
  std::optional<std::string> next;
  if (curve && message.starts_with(kShowingPreview)) {
    next = curve_image_hint();
  } else if (!curve && message.starts_with(kCurveImage)) {
    // Back on a data image, the preview text returns only if a mask is still held and switched on
    // and the name of the last finished preview is known. Otherwise the hint is simply cleared.
    next = st.show_mask_preview && st.preview_mask && !_preview_display_name.empty()
               ? kShowingPreview + _preview_display_name
               : std::string();
  }
  if (!next) return;
  // An empty text clears the status row's note.
  controller->state.show(next->empty() ? StatusNote{} : StatusNote::success(*next));
  controller->refresh_only_status();
}

void MasksBrowserPanel::on_preview_clicked() {
  if (!controller) {
    logger.debug(
        "MasksBrowserPanel.on_preview_clicked: No operation selected or controller missing, "
        "skipping preview");
    return;
  }
  // Checks come first, work second: a curve image, a running preview, a missing key, a missing
  // capture and invalid values each end the call. The order decides what the user is told; on a
  // curve image, for instance, the hint appears even when no operation is chosen. Only after the
  // last check does the mask job start in the background.
  const AppStateFields st = controller->state.snapshot();
  logger.debug("MasksBrowserPanel.on_preview_clicked: Selected image context: " +
               (st.selected_image_context ? *st.selected_image_context : text::none()));
  logger.debug("MasksBrowserPanel.on_preview_clicked: Selected image name: " +
               (st.selected_image_name ? *st.selected_image_name : text::none()));
  if (st.selected_image_name && !st.selected_image_name->empty() &&
      is_visualisation(*st.selected_image_name)) {
    logger.debug("MasksBrowserPanel.on_preview_clicked: Preview disabled for visualisation images");
    // Said where the user looks, with an image that would do.
    controller->show_success(curve_image_hint());
    controller->refresh_only_status();
    return;
  }
  // The flag is raised just before the job is set up and lowered when the job ends, fails or is
  // not accepted. While it is up, further clicks and edits are dropped without a message.
  if (_preview_in_progress) {
    logger.debug("MasksBrowserPanel.on_preview_clicked: Preview already in progress, skipping");
    return;
  }
  const std::string key = current_operation_key();
  if (key.empty() || !controller) {
    logger.debug(
        "MasksBrowserPanel.on_preview_clicked: No operation selected or controller missing, "
        "skipping preview");
    return;
  }
  if (!st.current_capture) {
    logger.warning("MasksBrowserPanel.on_preview_clicked: No capture set loaded");
    prompter().warning(this, "No Data", "No capture set loaded. Please load data first.");
    return;
  }
  auto [parameters, errors] = get_current_parameters();
  if (!errors.empty()) {
    std::string message = "Parameter validation failed:\n";
    for (size_t i = 0; i < errors.size(); ++i) message += (i ? "\n" : "") + errors[i];
    logger.error("MasksBrowserPanel.on_preview_clicked: " + message);
    prompter().warning(this, "Parameter Validation Error", qs(message));
    // The form stays as the user left it; only the stale preview goes.
    clear_preview();
    return;
  }
  try {
    _preview_in_progress = true;
    logger.info("User clicked preview mask button");
    logger.debug("MasksBrowserPanel.on_preview_clicked: Generating preview for operation " + key);
    const OperationClass& operation_class = controller->get_mask_operation_class(key);
    // The job holds the controller, the key and its own copy of the values, but not the panel. So
    // it touches no widget, and edits made in the form while it runs do not reach it.
    Controller* ctl = controller;
    const ParamMap params = parameters;
    auto preview_operation = [ctl, key, params,
                              &operation_class]() -> std::shared_ptr<MaskStepOperation> {
      logger.info("MasksBrowserPanel.on_preview_clicked: Using validated parameters - " +
                  text::repr(Value(params)) + params_log(params));
      Controller::MaskPreview preview = ctl->run_mask_preview(key, params);
      const std::string display_name = operation_class.get_display_name();
      // The mask, its flag and the status text are stored before the job returns, so the refreshes
      // in the finished callback find them in the state.
      ctl->state.update([&](AppStateFields& f) {
        f.preview_mask = preview.mask;
        f.show_mask_preview = true;
        f.show(StatusNote::success(kShowingPreview + display_name));
      });
      logger.info("Successfully generated mask preview for " + display_name);
      return std::shared_ptr<MaskStepOperation>(std::move(preview.operation));
    };
    // The panel may be destroyed while the job runs. A QPointer then turns null, and both
    // callbacks test it before they touch anything.
    QPointer<MasksBrowserPanel> self = this;
    auto finished = [self, shown = operation_class.get_display_name()](
                        const std::shared_ptr<MaskStepOperation>& operation) {
      if (!self) return;
      // Lowers the flag on every way out of the callback, also when one of the refreshes throws.
      // If it stayed up, no further preview would start.
      struct Lower {
        MasksBrowserPanel* p;
        ~Lower() { p->_preview_in_progress = false; }
      } lower{self};
      // Kept so that _on_image_selected can put the status text back after a visit to a curve
      // image.
      self->_preview_display_name = shown;
      self->controller->refresh_specific_panel("ResultsBrowserPanel");
      self->controller->refresh_only_status();
      // Only the operation instance knows the text it left during the run, so it is brought back
      // from the job to fill the form's info label.
      if (operation) self->update_info_labels_from_operation(operation.get());
    };
    auto failed = [self](const QString& error_msg) {
      if (!self) return;
      prompter().warning(self, "Error", "Failed to preview mask: " + error_msg);
      self->_preview_in_progress = false;
      self->controller->show_failure("Failed to preview mask: " + error_msg.toStdString());
      // An older mask would not belong to the values now in the form, so a failed preview takes it
      // away as well.
      self->clear_preview();
      self->controller->refresh_only_status();
    };
    // A false result means that the job was not accepted. The flag was raised above for this job,
    // so it is lowered here.
    if (!run_background(preview_operation, finished, failed)) {
      logger.debug("MasksBrowserPanel.on_preview_clicked: Preview already in progress, skipping");
      _preview_in_progress = false;
    }
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.on_preview_clicked: Error in preview setup - ") +
                 e.what());
    prompter().warning(this, "Error",
                       QString("Failed to setup preview: ") + QString::fromUtf8(e.what()));
    _preview_in_progress = false;
  }
}

// ---- Add to workflow

void MasksBrowserPanel::on_add_mask_clicked() {
  const std::string key = current_operation_key();
  if (key.empty()) {
    logger.warning("MasksBrowserPanel.on_add_mask_clicked: No mask operation selected");
    prompter().warning(this, "Error", "No mask operation selected");
    return;
  }
  // The values are checked before anything is started, and one invalid value stops the add. Unlike
  // in on_preview_clicked, the preview on show is left alone.
  auto [values, errors] = get_current_parameters();
  if (!errors.empty()) {
    std::string message = "Parameter validation failed:\n";
    for (size_t i = 0; i < errors.size(); ++i) message += (i ? "\n" : "") + errors[i];
    logger.error("MasksBrowserPanel.on_add_mask_clicked: " + message);
    prompter().warning(this, "Parameter Validation Error", qs(message));
    return;
  }
  std::string display_name;
  try {
    const OperationClass& cls = controller->get_mask_operation_class(key);
    display_name = cls.get_display_name();
    // A workflow holds at most one ROI operation. Each existing step is looked up by its key, and
    // the first ROI step found ends the add with a message, before any background work has begun.
    // Mask operations skip the search.
    if (cls.is_roi_operation()) {
      if (const std::shared_ptr<const Workflow> wf = controller->state.current_workflow()) {
        for (const MaskOperationConfig& step : wf->mask_operations) {
          if (controller->get_mask_operation_class(step.op).is_roi_operation()) {
            prompter().warning(this, "ROI Conflict",
                               "Only one ROI operation is allowed per workflow.\nRemove the "
                               "existing ROI operation before adding another.");
            return;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // A key the registry does not hold (the chosen one, or a step of a
    // workflow read from a file): the add does not happen, and says why.
    logger.error(std::string("MasksBrowserPanel.on_add_mask_clicked: Error applying mask - ") +
                 e.what());
    prompter().critical(this, "Error",
                        QString("Failed to apply mask: ") + QString::fromUtf8(e.what()));
    return;
  }

  Controller* ctl = controller;
  // The job carries its own copy of the values, so it does not depend on the form, which may
  // change or be cleared before the job ends.
  auto apply_mask = [ctl, key, values = values]() -> std::shared_ptr<const CaptureSet> {
    logger.info("Applying mask operation: " + key);
    logger.info("MasksBrowserPanel: Collected parameters: " + text::repr(Value(values)) +
                params_log(values));
    try {
      return ctl->apply_mask_to_workflow(key, values);
    } catch (const std::exception& e) {
      // Logged here, where the key is at hand, and thrown on so that the runner still learns of
      // the failure.
      logger.error("MasksBrowserPanel._apply_mask: Error applying mask operation '" + key + "' - " +
                   e.what());
      throw;
    }
  };
  QPointer<MasksBrowserPanel> self = this;
  auto finished = [self, display_name](const std::shared_ptr<const CaptureSet>& masked) {
    if (!self) return;
    try {
      // This comes before the panel is reset. The reset moves the chooser to index 0, which runs
      // on_operation_index_changed and through it on_preview_clicked; with no image name selected,
      // that call stops at the empty key and does not put up the curve image hint.
      self->controller->state.update([](AppStateFields& f) {
        f.preview_mask.reset();
        f.show_mask_preview = false;
        f.selected_image_context.reset();
        f.selected_image_name.reset();
      });
      self->reset_mask_operations_panel();
      self->_pick_accumulator.clear();
      // Set after the reset, so that nothing written to the status while the chooser changes can
      // replace this text.
      self->controller->state.update([&](AppStateFields& f) {
        f.show(StatusNote::success("Applied '" + display_name +
                                   "' mask to workflow, ready for next operation"));
        f.current_mask_operation.reset();
      });
      // The status row says so now, not at some later refresh.
      self->controller->refresh_only_status();
      self->_update_workflow_display();
      const std::shared_ptr<const Workflow> wf = self->controller->state.current_workflow();
      if (wf && !wf->mask_operations.empty()) {
        // The new step is the last one, so three steps give index 2. The event carries the masked
        // capture with it, and the panel listens to it as well, which redraws its workflow list
        // once more.
        const int index = static_cast<int>(wf->mask_operations.size()) - 1;
        logger.info("MasksBrowserPanel: Emitting mask_operation_added event for index " +
                    std::to_string(index));
        emit self->controller->events.mask_operation_added(index, masked);
      } else {
        logger.warning("MasksBrowserPanel: No workflow or mask operations found after adding mask");
      }
    } catch (const std::exception& e) {
      logger.error(std::string("MasksBrowserPanel._on_apply_finished: Error during post-apply UI "
                               "update - ") +
                   e.what());
    }
  };
  auto failed = [self, display_name](const QString& e) {
    if (!self) return;
    logger.error("MasksBrowserPanel.on_add_mask_clicked: Error applying mask - " + e.toStdString());
    prompter().critical(self, "Error", "Failed to apply mask: " + e);
    const std::string cause = e.toStdString();
    self->controller->show_failure("Failed to add mask to workflow: " + cause,
                                   "Error applying '" + display_name + "' mask: " + cause);
    self->controller->refresh_only_status();
  };
  try {
    // A job that was not accepted is turned into an exception, so that it ends in the same log
    // line as a start that throws.
    if (!run_background(apply_mask, finished, failed)) {
      throw RuntimeError("another background task of this panel is still running");
    }
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.on_add_mask_clicked: Error applying mask - ") +
                 e.what());
  }
}

bool MasksBrowserPanel::apply_mask_operation_parameters() {
  if (!controller) {
    logger.warning("MasksBrowserPanel.apply_mask_operation_parameters: No controller available");
    return false;
  }
  try {
    // All values are checked before any is sent: a single invalid one leaves the controller's
    // parameters untouched and gives false. An exception from the controller gives false too, so
    // true means that the update call went through.
    auto [values, errors] = get_current_parameters();
    if (!errors.empty()) {
      std::string message = "Parameter validation failed:\n";
      for (size_t i = 0; i < errors.size(); ++i) message += (i ? "\n" : "") + errors[i];
      logger.error("MasksBrowserPanel.apply_mask_operation_parameters: " + message);
      prompter().warning(this, "Parameter Validation Error", qs(message));
      return false;
    }
    logger.info(
        "MasksBrowserPanel.apply_mask_operation_parameters: Applying parameters for operation " +
        current_operation_key() + ": " + text::repr(Value(values)));
    controller->update_mask_operation_params(values);
    logger.info(
        "MasksBrowserPanel.apply_mask_operation_parameters: Parameters applied successfully");
    return true;
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.apply_mask_operation_parameters: Error applying "
                             "parameters - ") +
                 e.what());
    prompter().critical(this, "Error",
                        QString("Failed to apply parameters: ") + QString::fromUtf8(e.what()));
    return false;
  }
}

void MasksBrowserPanel::_on_apply_spinner_finished() {
  // The spinner is stopped before the controller is tested, so it does not keep turning when there
  // is nothing to refresh.
  if (spinner) spinner->stop();
  if (!controller) return;
  controller->refresh_specific_panel("MasksBrowserPanel");
  controller->refresh_specific_panel("ResultsBrowserPanel");
  controller->refresh_specific_panel("MeasurementsImagesPanel");
  controller->refresh_only_status();
}

// ---- Reset to defaults

void MasksBrowserPanel::on_reset_clicked() {
  try {
    const std::string key = current_operation_key();
    if (key.empty()) return;
    for (const OperationParameter& p : controller->get_mask_operation_class(key).get_parameters()) {
      // Parameters that have no widget in the present form are passed over, since there is no
      // field to set.
      if (parameter_form->param_widgets.find(p.name) != parameter_form->param_widgets.end())
        _set_param_value(p.name, p.default_value);
    }
    // Erases the picks of this operation alone; those of other operations stay. A finished add, by
    // contrast, empties the whole collection.
    _pick_accumulator.erase(key);
    // The fields already hold their defaults here. The preview made from the old values goes last,
    // and the status text is stored along with it.
    controller->state.update([](AppStateFields& f) {
      f.preview_mask.reset();
      f.show_mask_preview = false;
      f.show(StatusNote::success("Parameters reset to defaults, preview cleared"));
    });
    controller->refresh_specific_panel("ResultsBrowserPanel");
    controller->refresh_only_status();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.on_reset_clicked: Error resetting parameters - ") +
                 e.what());
    prompter().warning(this, "Error",
                       QString("Failed to reset parameters: ") + QString::fromUtf8(e.what()));
  }
}

// ---- Refresh and the panel's empty state

void MasksBrowserPanel::refresh() {
  // The flag turns away a refresh that is asked for while this one is running, for example by a
  // call made further down. That request is dropped, not repeated later.
  if (_refresh_in_progress || !controller) return;
  _refresh_in_progress = true;
  try {
    // Saved before the chooser is emptied below and brought back by _restore_ui_state once the
    // list stands again.
    _save_ui_state();
    // Emptying, refilling and setting the chooser would otherwise each run
    // on_operation_index_changed and could start a preview. The last line of this method lets the
    // signals through again, also after an exception caught below.
    mask_operation_combobox->blockSignals(true);
    if (!controller->state.current_workflow()) controller->new_empty_workflow("New Workflow");
    const bool has_capture = controller->state.current_capture() != nullptr;
    const bool has_workflow = controller->state.current_workflow() != nullptr;
    // Must be read before clear(), which takes the current item and its key away.
    const std::string previous_key = current_operation_key();
    mask_operation_combobox->clear();
    // Added here as well, because populate_mask_operations returns early without a capture and the
    // chooser would then be empty. With a capture, the new model brings its own placeholder.
    mask_operation_combobox->addItem("Select Operation...", QString(""));
    populate_mask_operations();
    // What the chooser showed goes first; the operation noted in the state is used only when
    // nothing was chosen there.
    const std::string restore_key = !previous_key.empty()
                                        ? previous_key
                                        : controller->state.current_mask_operation().value_or("");
    if (!restore_key.empty()) {
      const QString wanted = qs(restore_key);
      // Starts behind the placeholder. Headings carry an empty key and cannot match, as the wanted
      // key is not empty. If the operation is no longer offered, the loop ends without a hit and
      // the chooser stays on the placeholder.
      for (int i = 1; i < mask_operation_combobox->count(); ++i) {
        if (mask_operation_combobox->itemData(i, Qt::UserRole).toString() == wanted) {
          mask_operation_combobox->setCurrentIndex(i);
          logger.debug("MasksBrowserPanel.refresh: Restored operation selection: " + restore_key);
          break;
        }
      }
    }
    mask_operation_combobox->setEnabled(has_capture);
    // Read again after the search, so it tells whether the operation was really found and not just
    // wanted.
    const bool chosen = !current_operation_key().empty();
    preview_button->setEnabled(has_capture && chosen);
    add_mask_to_workflow_button->setEnabled(has_capture && chosen);
    // Reset needs a chosen operation but no capture of its own, unlike the two buttons above.
    reset_button->setEnabled(chosen);
    workflow_steps->load_workflow_btn->setEnabled(has_capture);
    workflow_steps->save_workflow_btn->setEnabled(has_capture && has_workflow);
    if (!has_capture) {
      mask_operation_combobox->setCurrentIndex(0);
      parameter_form->params_group->hide();
    }
    _update_workflow_display();
    _restore_ui_state();
    // The chooser's signals were blocked, so selecting the operation again has not touched its
    // form. The form is therefore adapted to the capture here.
    if (has_capture && chosen) {
      _refit_form_to_capture();
    } else if (!chosen && !parameter_form->param_widgets.empty()) {
      // The operation is not offered for this capture: its form goes too.
      parameter_form->params_group->hide();
      clear_param_widgets();
    }
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.refresh: Error refreshing masks browser - ") +
                 e.what());
  }
  // Reached on the normal path and after the handler above, so a failed refresh does not lock out
  // the next one.
  _refresh_in_progress = false;
  mask_operation_combobox->blockSignals(false);
}

void MasksBrowserPanel::reset_mask_operations_panel() {
  try {
    // The signals are not blocked here, so a real change of index runs on_operation_index_changed
    // before the next line. The form is hidden and cleared after that.
    mask_operation_combobox->setCurrentIndex(0);
    parameter_form->params_group->hide();
    clear_param_widgets();
    enable_operation_buttons(false);
    // Without this a later restore could bring back the operation and the values that have just
    // been reset.
    _saved_operation_selection.reset();
    _saved_parameter_values = {};
    _should_restore_state = false;
    // With the form gone the first pane needs less height, so the panes are shared out anew.
    request_fit_panes();
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.reset_mask_operations_panel: Error resetting mask "
                             "operations panel - ") +
                 e.what());
  }
}

void MasksBrowserPanel::update_info_labels_from_operation(
    const MaskStepOperation* operation_instance) {
  try {
    logger.debug(std::string("update_info_labels_from_operation called with operation_instance: ") +
                 (operation_instance ? std::string(operation_instance->class_name()) : "None"));
    // A null instance is allowed and changes nothing.
    if (!operation_instance) return;
    const std::optional<Value> info_value = info_value_of(*operation_instance);
    if (!info_value) {
      logger.debug("Operation instance has no current_parameters attribute");
      return;
    }
    logger.debug("Available param_widgets: " + [&] {
      std::vector<std::string> names;
      for (const auto& [name, w] : parameter_form->param_widgets) names.push_back(name);
      return text::text_list(names);
    }());
    for (const auto& [name, w] : parameter_form->param_widgets) {
      logger.debug("Checking param " + name +
                   ", widget type: " + (w.kind == ParamWidgetKind::InfoLabel ? "QLabel" : "other"));
      // Three things must hold: the widget is an info label, the parameter is named "info_label",
      // and the widget still exists. The test of the kind is also what the static_cast to QLabel
      // below relies on.
      if (w.kind != ParamWidgetKind::InfoLabel || name != "info_label" || !w.widget) continue;
      logger.debug("Found info_label widget, info_value: " + text::str(*info_value));
      // A value that truth() turns down leaves the label's text as it was; it is not blanked.
      if (truth(*info_value)) {
        const std::string value_text = text::str(*info_value);
        set_state_text(static_cast<QLabel*>(w.widget.data()), qs(value_text));
        logger.info("Updated info_label widget with: " + value_text);
      } else {
        logger.warning("No info_value found in operation instance");
      }
    }
  } catch (const std::exception& e) {
    logger.error(std::string("MasksBrowserPanel.update_info_labels_from_operation: Error updating "
                             "info labels - ") +
                     e.what(),
                 e);
  }
}

void MasksBrowserPanel::reset_panel_state() {
  logger.debug("MasksBrowserPanel.reset_panel_state: Resetting panel state");
  // Forgets the saved choice and values but leaves the widgets alone. reset_mask_operations_panel
  // does the same and also clears the chooser and the form.
  _saved_operation_selection.reset();
  _saved_parameter_values = {};
  _should_restore_state = false;
  logger.debug("MasksBrowserPanel.reset_panel_state: Panel state reset completed");
}

}  // namespace vx

/*
 * Shows the result operations as a two-level tree of tickable rows and runs the ticked ones into a
 * chosen folder. The ticks and the controller's current workflow mirror each other: a user's tick
 * is written to the workflow by sync_operations_to_workflow, while events from the controller's
 * bus go through reread_tree, which ticks the rows from the workflow and then unticks what the
 * loaded capture cannot run. Code that changes rows itself must block the tree's signals or raise
 * _updating_availability, or the change counts as a user's tick. A run goes from
 * on_generate_results_clicked through _do_generate_results to _on_generate_success or
 * _on_generate_error.
 */
#include "ui/panels/ops/ops_panel.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_set>

#include "capture/capture_group.h"
#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/dialogs/op_param_dialog.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/parameter_kit.h"
#include "ui/widgets/state_tree.h"
#include "ui/widgets/ui_widgets_kit.h"
#include "ui/widgets/waiting_spinner.h"
#include "workflow/workflow.h"

namespace vx {

namespace {

// A category row holds this prefix and its name as its key, so a category "Noise" is stored as
// "category_Noise". An operation key must not begin with it, or the row would be taken for a
// category and left out of get_checked_operations.
constexpr const char* kCategoryPrefix = "category_";
// The role has two uses: in column 0 it holds the row's key as text, in column 1 a mark that the
// row was given an edit button.
constexpr int kKeyRole = Qt::UserRole;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

QColor colour(const BrenlowColor& c) { return QColor(q(c.hex())); }

// A null item and a row without a key both give an empty string, which is neither a category key
// nor an operation key, so callers need no separate test for them.
std::string key_of(const QTreeWidgetItem* item) {
  return item ? s(item->data(0, kKeyRole).toString()) : std::string();
}

bool is_category_key(const std::string& key) { return key.rfind(kCategoryPrefix, 0) == 0; }

bool is_operation_key(const std::string& key) { return !key.empty() && !is_category_key(key); }

std::string muted_sheet() {
  return "color: " + readable_text(BrenlowColors::GRAY, {BrenlowColors::LIGHT_GREEN}) +
         "; font-style: italic; padding: 5px; background-color: " +
         BrenlowColors::LIGHT_GREEN.hex() + "; border-radius: 3px;";
}

std::string emphasised_sheet() {
  return "color: " + BrenlowColors::DARK_GREEN.hex() +
         "; font-weight: bold; padding: 5px; background-color: " +
         BrenlowColors::LIGHT_GREEN.hex() + "; border-radius: 3px;";
}

std::string group_sheet(const BrenlowColor& border, const BrenlowColor& title,
                        bool with_font_size) {
  return "QGroupBox { font-weight: bold; " +
         std::string(with_font_size ? "font-size: 16px; " : "") + "border: 2px solid " +
         border.hex() +
         "; border-radius: 5px; margin-top: 10px; padding-top: 6px; } "
         "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px; color: " +
         title.hex() + "; }";
}

// The tool tip of an operation that can run.
std::string available_tooltip(const ResultOperationInfo& info) {
  // The description stands alone unless the operation requires measurements; then the requirement
  // follows after a blank line. The text for a row that cannot run is put together elsewhere, with
  // a "WARNING:" part.
  std::string tip = info.description;
  if (has_measurement_requirement(info.required_measurements)) {
    tip += "\n\n" + requirements_description(info.required_measurements);
  }
  return tip;
}

// An operation that declares no parameters gives an empty list. populate_result_operations then
// makes no edit button for it, and _open_parameter_editor returns before making a dialog.
std::vector<OperationParameter> parameters_of(const ResultOperationInfo& info) {
  return info.parameters ? info.parameters->get() : std::vector<OperationParameter>{};
}

std::string what_of(const std::exception& e) { return e.what(); }

}  // namespace

// The widgets are made in setup_ui, not here, so nothing that reaches for the tree, the labels or
// the buttons may be called before setup_ui has run.
OperationsBrowserPanel::OperationsBrowserPanel(Controller* controller_, QWidget* parent)
    : BaseQtfacePanel(controller_, parent) {
  set_panel_module("analysis_mode.panels.ops_panel");
  setObjectName("OperationsBrowserPanel");
}

// ------------------------------------------------------------ Construction

void OperationsBrowserPanel::setup_ui() {
  // The panel can be built without a controller. It then hears no events, and the methods that
  // need a capture or a workflow treat both as absent.
  if (controller) connect_event_bus();
  auto* main_layout = new QVBoxLayout(this);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(4);
  // The stretch of 1 gives the spare height to the tree's group; the group below it keeps the
  // height it needs.
  main_layout->addWidget(make_operations_group(), 1);
  main_layout->addWidget(make_generation_group());
  // Filling the tree ends in update_selected_operations_display, which writes to the count label,
  // the status label and the generate button. Both groups must therefore exist by now.
  populate_result_operations();
  // This measures the edit button cells, so it has to follow the filling of the tree.
  fit_tree_to_least_rows();
}

void OperationsBrowserPanel::connect_event_bus() {
  UIEventBus* bus = &controller->events;
  connect(bus, &UIEventBus::capture_loaded, this, &OperationsBrowserPanel::_on_capture_loaded);
  connect(bus, &UIEventBus::workflow_loaded, this, &OperationsBrowserPanel::_on_workflow_loaded);
  // The sender starts writing the workflow file as soon as its emit returns, so the ticks must be
  // in the workflow by then. The default connection calls the slot directly within one thread; a
  // queued one would come too late.
  connect(bus, &UIEventBus::workflow_save_requested, this,
          &OperationsBrowserPanel::_on_workflow_save_requested);
  // Whether a result operation can run also depends on the workflow's mask steps (see
  // _is_operation_enabled). Adding or removing a mask step therefore judges all rows again, just
  // as a change of the result operations does.
  connect(bus, &UIEventBus::mask_operation_added, this,
          [this](int, const std::shared_ptr<const CaptureSet>&) {
            _on_workflow_result_operations_changed();
          });
  connect(bus, &UIEventBus::mask_operation_removed, this,
          [this](int) { _on_workflow_result_operations_changed(); });
  connect(bus, &UIEventBus::workflow_result_operations_changed, this,
          &OperationsBrowserPanel::_on_workflow_result_operations_changed);
}

// The tree of operations and the count line below it.
QGroupBox* OperationsBrowserPanel::make_operations_group() {
  auto* ops_group = new QGroupBox("Available Operations", this);
  ops_group->setStyleSheet(
      q(group_sheet(BrenlowColors::MID_GREEN, BrenlowColors::MID_GREEN, true)));
  ops_group->setAccessibleName("Available Operations");
  auto* ops_layout = new QVBoxLayout(ops_group);
  ops_layout->setContentsMargins(6, 2, 6, 6);
  ops_layout->setSpacing(4);

  // Its rows tell a screen reader which operations cannot run.
  operations_tree = new StateTreeWidget(ops_group);
  operations_tree->setColumnCount(2);
  operations_tree->setHeaderLabels({"Operations (Auto-enabled based on measurements)", ""});
  operations_tree->setColumnWidth(0, 450);
  operations_tree->setColumnWidth(1, 50);
  operations_tree->header()->setStretchLastSection(false);
  operations_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  operations_tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  // The tree stays disabled until update_operation_availability finds a capture with measurements.
  operations_tree->setEnabled(false);
  operations_tree->setStyleSheet(q("QTreeWidget { border: 1px solid " +
                                   BrenlowColors::LIGHT_GRAY.hex() +
                                   "; border-radius: 4px; } QTreeWidget::item { padding: 2px; }"));
  operations_tree->setAccessibleName("Result operations");
  operations_tree->setAccessibleDescription(
      "Space ticks or unticks the current operation or category; Enter edits the parameters "
      "of a ticked operation.");
  // The filter lets Enter press the edit button of the current row.
  operations_tree->installEventFilter(this);
  connect(operations_tree, &QTreeWidget::itemClicked, this,
          &OperationsBrowserPanel::on_operation_clicked);
  // itemChanged comes for a change of text, flags, font or tick alike, and for changes made by
  // code as well as by the user. That is why the methods below block the tree's signals or raise
  // _updating_availability while they work on rows.
  connect(operations_tree, &QTreeWidget::itemChanged, this,
          &OperationsBrowserPanel::on_operation_checked);
  ops_layout->addWidget(operations_tree);

  selected_ops_label = new QLabel(ops_group);
  set_state_text(selected_ops_label, "Load measurement data to see available operations");
  selected_ops_label->setWordWrap(true);
  selected_ops_label->setStyleSheet(q(muted_sheet()));
  selected_ops_label->setAccessibleName("Selected operations");
  ops_layout->addWidget(selected_ops_label);

  operations_tree->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  return ops_group;
}

// The save location, the status line and "Save All Results".
QGroupBox* OperationsBrowserPanel::make_generation_group() {
  auto* gen_group = new QGroupBox("Generate Results", this);
  // A dark green title is not readable on the dark background.
  gen_group->setStyleSheet(
      q(group_sheet(BrenlowColors::DARK_GREEN, BrenlowColors::MID_GREEN, false)));
  gen_group->setAccessibleName("Generate Results");
  auto* gen_layout = new QVBoxLayout(gen_group);
  gen_layout->setContentsMargins(6, 2, 6, 6);
  gen_layout->setSpacing(4);

  gen_layout->addLayout(make_save_location_row(gen_group));

  status_info_label = new QLabel(gen_group);
  set_state_text(status_info_label,
                 "Load measurement data first, then select save location to enable results "
                 "generation.");
  status_info_label->setWordWrap(true);
  status_info_label->setStyleSheet(
      q("color: " + hint_text_colour() + "; font-style: italic; margin-bottom: 2px;"));
  status_info_label->setAccessibleName("Generation status");
  gen_layout->addWidget(status_info_label);

  generate_results_btn = new QPushButton("Save All Results", gen_group);
  generate_results_btn->setEnabled(false);
  generate_results_btn->setStyleSheet(
      q("QPushButton { background-color: " + BrenlowColors::MID_GREEN.hex() +
        "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + "; border: 1px solid " +
        BrenlowColors::DARK_GREEN.hex() +
        "; padding: 8px 24px; border-radius: 6px; font-weight: bold; font-size: 13px; } "
        "QPushButton:hover { background-color: " +
        BrenlowColors::DARK_GREEN.hex() +
        "; color: white; } "
        "QPushButton:disabled { background-color: " +
        BrenlowColors::LIGHT_GRAY.hex() + "; color: " +
        readable_text(BrenlowColors::GRAY, {BrenlowColors::LIGHT_GRAY}, kDisabledTextContrast) +
        "; border: 1px solid " + BrenlowColors::GRAY.hex() + "; }"));
  generate_results_btn->setAccessibleName("Save All Results");
  // Qt does not support exceptions passing through its signal delivery, so whatever the handler
  // throws ends here in the log. The Browse button and the edit buttons do the same.
  connect(generate_results_btn, &QPushButton::clicked, this, [this] {
    try {
      on_generate_results_clicked();
    } catch (const std::exception& e) {
      logger.error("OperationsBrowserPanel.on_generate_results_clicked: " + what_of(e));
    }
  });
  gen_layout->addWidget(generate_results_btn);

  // With a fixed height this group takes no share of the extra space, which is left to the tree.
  gen_group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return gen_group;
}

// "Save Location:", the folder (the configured results folder at first) and
// "Browse".
QLayout* OperationsBrowserPanel::make_save_location_row(QWidget* group) {
  auto* folder_row = new QHBoxLayout();
  auto* folder_label = new QLabel("Save Location:", group);
  folder_label->setStyleSheet("font-weight: bold;");
  folder_row->addWidget(folder_label);
  results_folder_line_edit = new QLineEdit(group);
  results_folder_line_edit->setPlaceholderText("Select folder to save analysis results...");
  results_folder_line_edit->setAccessibleName("Save location");
  // Enter takes the text; so does leaving the field (eventFilter).
  connect(results_folder_line_edit, &QLineEdit::returnPressed, this,
          &OperationsBrowserPanel::take_typed_results_folder);
  results_folder_line_edit->installEventFilter(this);
  folder_label->setBuddy(results_folder_line_edit);
  folder_row->addWidget(results_folder_line_edit);
  // The try covers reading the setting, turning it into text and the check for a full path, so
  // that each of these failures ends in the same state: no save location, an empty field and a
  // message in the status row.
  try {
    const Value stored = config_get("default_results_folder", Value(s(QDir::homePath())));
    const std::string folder = stored.as_text();
    // A relative folder would be found from wherever the program started.
    if (QFileInfo(q(folder)).isRelative()) {
      // Thrown to the catch just below, which handles it like a setting that could not be read.
      throw RuntimeError("the stored folder is not a full path: " + folder);
    }
    // setText also clears the field's modified mark, so on_results_folder_typed does not take this
    // prefilled text for something the user typed.
    results_folder_line_edit->setText(q(folder));
    results_save_folder = folder;
    logger.info("Pre-filled results folder from config: " + folder);
  } catch (const std::exception& e) {
    logger.warning(std::string("Could not load default results folder from config: ") + e.what());
    // Without a location update_generate_button_state keeps "Save All Results" disabled until the
    // user picks or types a folder.
    results_save_folder.reset();
    // Said where a newcomer looks, not only in the log.
    if (controller)
      controller->show_failure(std::string("Stored save location not used: ") + e.what());
  }
  browse_folder_btn = new QPushButton("Browse", group);
  browse_folder_btn->setStyleSheet(
      q("QPushButton { background-color: " + BrenlowColors::DARK_GREEN.hex() +
        "; color: white; border: 1px solid " + BrenlowColors::MID_GREEN.hex() +
        "; padding: 5px 14px; border-radius: 4px; font-weight: bold; font-size: 12px; } "
        "QPushButton:hover { background-color: " +
        BrenlowColors::MID_GREEN.hex() +
        "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + "; }"));
  browse_folder_btn->setAccessibleName("Browse for the save location");
  connect(browse_folder_btn, &QPushButton::clicked, this, [this] {
    try {
      on_browse_folder_clicked();
    } catch (const std::exception& e) {
      logger.error("OperationsBrowserPanel.on_browse_folder_clicked: " + what_of(e));
    }
  });
  folder_row->addWidget(browse_folder_btn);
  return folder_row;
}

// Sets the tree's least height from what its rows really need. With a header of 24, a tallest row
// of 26 and a frame of 1 pixel, the least height is 24 + 5 * 26 + 2 * 1 = 156. It must be called
// again if the rows come to need more height, since the value is not kept up to date by itself.
void OperationsBrowserPanel::fit_tree_to_least_rows() {
  // Five rows of operations are in sight whatever the window's height (the
  // mask form above takes the rest it needs): the tallest row (one with an
  // edit button) and the header, within the frame.
  int row = operations_tree->fontMetrics().height() + 4;
  for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
    for (int j = 0; j < cat->childCount(); ++j) {
      // itemWidget gives null for an operation without parameters; such a row counts with the
      // font's height and its 4 pixels.
      if (QWidget* cell = operations_tree->itemWidget(cat->child(j), 1)) {
        row = std::max(row, cell->sizeHint().height());
      }
    }
  }
  operations_tree->setMinimumHeight(operations_tree->header()->sizeHint().height() + 5 * row +
                                    2 * operations_tree->frameWidth());
}

// ------------------------------------------------------------ Category tree

void OperationsBrowserPanel::populate_result_operations() {
  // Makes one row per category and one child per operation, each child with its key, tool tip and
  // first verdict. Rows with parameters also get a cell with an edit button in column 1.
  // Everything starts unticked; the workflow's ticks come later through
  // sync_operations_from_workflow.
  operations_tree->clear();
  const auto by_category = get_operations_by_category();
  // Each setCheckState, setFlags or setData below would otherwise emit itemChanged, and
  // on_operation_checked would write the ticks of a half-built tree into the workflow.
  operations_tree->blockSignals(true);
  try {
    for (const auto& [category, infos] : by_category) {
      auto* cat_item = new QTreeWidgetItem(operations_tree);
      cat_item->setText(0, q(category));
      cat_item->setForeground(0, colour(BrenlowColors::SILVER));
      // Rows can be ticked but not selected. As Qt::ItemIsAutoTristate is left out, the tree does
      // not link the ticks of a category and its children by itself: on_operation_checked carries
      // them down and _update_parent_checkbox carries them up.
      cat_item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
      cat_item->setCheckState(0, Qt::Unchecked);
      cat_item->setData(0, kKeyRole, q(kCategoryPrefix + category));

      for (const ResultOperationInfoPtr& info : infos) {
        auto* item = new QTreeWidgetItem(cat_item);
        item->setText(0, q(info->display_name));
        item->setForeground(0, colour(BrenlowColors::SILVER));
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(0, Qt::Unchecked);
        item->setData(0, kKeyRole, q(info->key));

        const std::string tooltip = available_tooltip(*info);
        item->setToolTip(0, q(tooltip));

        // This verdict holds for the capture and workflow at the time the tree is built.
        // update_operation_availability repeats it for each row whenever an event has the tree
        // read again.
        const OperationVerdict verdict = _is_operation_enabled(*info);
        if (!verdict.enabled) {
          item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
          item->setForeground(0, colour(BrenlowColors::GRAY));
          item->setCheckState(0, Qt::Unchecked);
          item->setToolTip(0, q(tooltip + "\n\nWARNING: " + verdict.reason));
        }

        const std::vector<OperationParameter> params = parameters_of(*info);
        // An operation with nothing to edit has an empty column 1, and edit_button_of gives null
        // for it.
        if (!params.empty()) {
          auto* button = new QToolButton();
          button->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
          button->setIconSize(QSize(12, 12));
          button->setMaximumSize(20, 20);
          button->setStyleSheet(
              q("QToolButton { background-color: " + BrenlowColors::MID_GREEN.hex() +
                "; border: 1px solid " + BrenlowColors::DARK_GREEN.hex() +
                "; border-radius: 3px; padding: 2px; } QToolButton:hover { background-color: " +
                BrenlowColors::DARK_GREEN.hex() +
                "; } QToolButton:disabled { background-color: " + BrenlowColors::LIGHT_GRAY.hex() +
                "; border: 1px solid " + BrenlowColors::GRAY.hex() + "; }"));
          button->setToolTip("Edit operation parameters");
          button->setAccessibleName(q("Edit parameters of " + info->display_name));
          // The button follows the tick: rows start unticked, so it starts disabled.
          // on_operation_checked and sync_operations_from_workflow enable it.
          button->setEnabled(false);
          // StrongFocus lets the button take the focus by a click as well as by Tab.
          button->setFocusPolicy(Qt::StrongFocus);
          // The lambda keeps its own copy of the key, since it runs long after this loop and its
          // references are gone.
          const std::string key = info->key;
          connect(button, &QToolButton::clicked, this, [this, key] {
            try {
              logger.info("Edit button clicked for operation: " + key);
              _open_parameter_editor(key);
            } catch (const std::exception& e) {
              logger.error("OperationsBrowserPanel.edit_button: " + what_of(e));
            }
          });
          auto* cell = new QWidget();
          auto* cell_layout = new QHBoxLayout(cell);
          cell_layout->setContentsMargins(0, 0, 4, 0);
          cell_layout->addStretch();
          cell_layout->addWidget(button);
          // The tree takes ownership of the cell, and with it of the button inside. The item must
          // already be in the tree for this, which its construction under cat_item has seen to.
          operations_tree->setItemWidget(item, 1, cell);
          // edit_button_of looks only at whether this value is set. The button itself is found
          // through the cell, so the stored pointer must not be followed.
          item->setData(1, kKeyRole, QVariant::fromValue(static_cast<QObject*>(button)));
          logger.debug("Created edit button for operation " + info->key + " with " +
                       std::to_string(params.size()) + " parameters");
        }
      }
    }
    operations_tree->expandAll();
    update_selected_operations_display();
  } catch (const std::exception& e) {
    logger.error(
        "OperationsBrowserPanel.populate_result_operations: Error populating operations - " +
        what_of(e));
  }
  // Placed after the catch, so that ticks are heard again even when filling the tree failed part
  // way.
  operations_tree->blockSignals(false);
}

QToolButton* OperationsBrowserPanel::edit_button_of(const QTreeWidgetItem* item) {
  // Through the cell widget the tree owns, so a button that is gone is
  // never reached through the stored pointer.
  if (!item || !item->treeWidget() || !item->data(1, kKeyRole).isValid()) return nullptr;
  // itemWidget merely looks the cell up, so casting the const away does not lead to a change of
  // the item.
  QWidget* cell = item->treeWidget()->itemWidget(const_cast<QTreeWidgetItem*>(item), 1);
  return cell ? cell->findChild<QToolButton*>() : nullptr;
}

// Searches the children of the categories, so the key of a category is not found. The first row
// with the key is returned, or null when no row has it.
QTreeWidgetItem* OperationsBrowserPanel::operation_item(const std::string& key) const {
  for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
    for (int j = 0; j < cat->childCount(); ++j) {
      if (key_of(cat->child(j)) == key) return cat->child(j);
    }
  }
  return nullptr;
}

// ------------------------------------------------------------ Availability

std::vector<std::string> OperationsBrowserPanel::workflow_mask_keys() const {
  // The operation keys of the workflow's mask steps, in the order of the steps and with repeats
  // kept. Without a controller or a workflow the list is empty, which the verdict then judges as a
  // workflow without masks.
  std::vector<std::string> keys;
  if (!controller) return keys;
  if (const std::shared_ptr<const Workflow> wf = controller->state.current_workflow()) {
    for (const MaskOperationConfig& step : wf->mask_operations) keys.push_back(step.op);
  }
  return keys;
}

// Judges the measurements alone; the rule about mask steps is part of _is_operation_enabled, which
// the rows of the tree use. Without a capture the answer is false.
bool OperationsBrowserPanel::is_operation_available(const ResultOperationInfo& op_info) const {
  const std::shared_ptr<const CaptureSet> capture =
      controller ? controller->state.current_capture() : nullptr;
  if (!capture) return false;
  try {
    return check_measurement_requirements(op_info, capture->get_measurement_types());
  } catch (const std::exception& e) {
    std::printf("Error checking measurement availability for %s: %s\n", op_info.key.c_str(),
                e.what());
    // When the capture cannot tell its measurements the operation counts as available, in line
    // with _is_operation_enabled, which then drops the requirement too.
    return true;
  }
}

std::string OperationsBrowserPanel::get_requirements_description(
    const std::optional<RequiredMeasurements>& required_measurements) {
  return requirements_description(required_measurements);
}

OperationVerdict OperationsBrowserPanel::_is_operation_enabled(
    const ResultOperationInfo& op_info) const {
  const std::shared_ptr<const CaptureSet> capture =
      controller ? controller->state.current_capture() : nullptr;
  // std::nullopt stands for "no capture" and so differs from an empty list, which is a capture
  // without measurements. The verdict function gets to tell the two apart.
  if (!capture) return result_operation_verdict(op_info, std::nullopt, workflow_mask_keys());
  std::vector<std::string> measurements;
  try {
    measurements = capture->get_measurement_types();
  } catch (const std::exception& e) {
    // A requirement that cannot be judged leaves the operation selectable:
    // only the mask rule is asked.
    std::printf("Error checking measurement availability for %s: %s\n", op_info.key.c_str(),
                e.what());
    // The requirement is removed from a copy, because op_info is the caller's and must keep it for
    // the next verdict.
    ResultOperationInfo unjudged = op_info;
    unjudged.required_measurements.reset();
    return result_operation_verdict(unjudged, measurements, workflow_mask_keys());
  }
  return result_operation_verdict(op_info, measurements, workflow_mask_keys());
}

// The one test for "there is something to work on": it decides whether the tree is enabled, which
// texts the labels show, whether results can be saved and whether operations are set aside. No
// controller, no capture, an empty list and a failure to read it all give false.
bool OperationsBrowserPanel::capture_has_measurements() const {
  try {
    const std::shared_ptr<const CaptureSet> capture =
        controller ? controller->state.current_capture() : nullptr;
    return capture && !capture->get_measurement_types().empty();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------ Availability display and states

void OperationsBrowserPanel::update_operation_availability() {
  // While this flag is up on_operation_checked returns at once, so the ticks removed below do not
  // reach the workflow. The flag is used here instead of blocked signals because
  // _update_parent_checkbox unblocks them again when it ends.
  _updating_availability = true;
  try {
    const bool has_measurements = capture_has_measurements();
    operations_tree->setEnabled(has_measurements);
    // Without measurements the ticks are cleared in the tree but stay in the workflow, from where
    // a later capture brings them back. The flag is lowered by hand on this path, as the return
    // skips the last line of the method.
    if (!has_measurements) {
      clear_all_selections();
      _updating_availability = false;
      return;
    }
    for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
      cat->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
      for (int j = 0; j < cat->childCount(); ++j) {
        QTreeWidgetItem* item = cat->child(j);
        const std::string key = key_of(item);
        if (!is_operation_key(key)) continue;
        // Each row has its own try, so an operation whose information cannot be had is logged and
        // the rows after it are still judged.
        try {
          const ResultOperationInfoPtr info = get_result_operation_info(key);
          const OperationVerdict verdict = _is_operation_enabled(*info);
          // An enabled row gets back its normal look and tool tip, but its tick and edit button
          // are left alone: whether it is ticked was settled before, by the user or by the
          // workflow.
          if (verdict.enabled) {
            item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            item->setForeground(0, colour(BrenlowColors::SILVER));
            QFont font = item->font(0);
            font.setItalic(false);
            font.setStrikeOut(false);
            item->setFont(0, font);
            item->setBackground(0, QBrush(QColor("transparent")));
            item->setToolTip(0, q(available_tooltip(*info)));
            // Clears the "Unavailable: ..." text an earlier pass may have set; otherwise a screen
            // reader would go on announcing it for a row that can run again.
            item->setData(0, Qt::AccessibleDescriptionRole, QVariant());
          } else {
            item->setFlags(Qt::ItemIsUserCheckable);
            item->setForeground(0, colour(BrenlowColors::GRAY));
            // The tick goes because get_checked_operations looks at ticks and not at the enabled
            // flag: a row left ticked here would still be counted and run. The workflow's entry is
            // not removed at this point.
            item->setCheckState(0, Qt::Unchecked);
            QFont font = item->font(0);
            font.setItalic(true);
            font.setStrikeOut(true);
            item->setFont(0, font);
            item->setToolTip(0, q(info->description + "\n\nWARNING: " + verdict.reason));
            // The row reads as unavailable (not enabled); the reason is told here.
            item->setData(0, Qt::AccessibleDescriptionRole, q("Unavailable: " + verdict.reason));
            // An unticked row offers no editing.
            if (QToolButton* button = edit_button_of(item)) button->setEnabled(false);
          }
        } catch (const std::exception& e) {
          logger.error("Error updating availability for operation " + key + ": " + what_of(e));
        }
      }
    }
    // The categories come last, since their state is counted from the children's new flags and
    // ticks.
    _update_all_parent_checkboxes();
  } catch (const std::exception& e) {
    logger.error("Error updating operation availability: " + what_of(e));
  }
  _updating_availability = false;
}

// Sets a category's tick from its enabled children. Take four children of which one is disabled:
// with none of the other three ticked the category is unticked, with two it is partly ticked, with
// three it is ticked, as the disabled one does not count. A category whose children are all
// disabled is unticked. A null parent, as a top-level row has, is ignored.
void OperationsBrowserPanel::_update_parent_checkbox(QTreeWidgetItem* parent_item) {
  if (!parent_item) return;
  int enabled = 0;
  int ticked = 0;
  for (int i = 0; i < parent_item->childCount(); ++i) {
    const QTreeWidgetItem* child = parent_item->child(i);
    if (!(child->flags() & Qt::ItemIsEnabled)) continue;
    ++enabled;
    if (child->checkState(0) == Qt::Checked) ++ticked;
  }
  // If this change were heard, on_operation_checked would take it for a click on the category and
  // pass it on to the children. A partly ticked category would then untick all of its enabled
  // children.
  operations_tree->blockSignals(true);
  if (enabled == 0 || ticked == 0) {
    parent_item->setCheckState(0, Qt::Unchecked);
  } else if (ticked == enabled) {
    parent_item->setCheckState(0, Qt::Checked);
  } else {
    parent_item->setCheckState(0, Qt::PartiallyChecked);
  }
  // blockSignals keeps a single flag and does not count, so this also ends a block set by the
  // caller. A caller must make its own changes to the rows before it calls this method, or block
  // again afterwards.
  operations_tree->blockSignals(false);
}

void OperationsBrowserPanel::_update_all_parent_checkboxes() {
  for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
    _update_parent_checkbox(operations_tree->topLevelItem(i));
  }
}

// --------------------------------------------------------- Parameter editing

void OperationsBrowserPanel::_update_dynamic_parameters(
    std::vector<OperationParameter>& parameters) const {
  // Fits the given list in place to the current capture. Without a controller or a capture the
  // parameters stay as the operation declares them, and a failure is logged without stopping the
  // editor from opening.
  if (!controller) return;
  const std::shared_ptr<const CaptureSet> capture = controller->state.current_capture();
  if (!capture) return;
  try {
    fit_parameters_to_capture(parameters, *capture);
  } catch (const std::exception& e) {
    logger.error("OperationsBrowserPanel._update_dynamic_parameters: Error - " + what_of(e));
  }
}

// Opens the dialog with the operation's parameters and the values its workflow entry holds, and
// writes the values back if the user accepts. A cancelled dialog changes nothing. Any exception is
// logged and also shown in a box, as the user has just asked for the editor.
void OperationsBrowserPanel::_open_parameter_editor(const std::string& _operation_key) {
  try {
    logger.info("_open_parameter_editor called for operation: " + _operation_key);
    const ResultOperationInfoPtr info = get_result_operation_info(_operation_key);
    logger.info("Operation info retrieved: " + info->display_name);
    std::vector<OperationParameter> parameters = parameters_of(*info);
    if (parameters.empty()) {
      logger.warning("No operation info or parameters found for " + _operation_key);
      return;
    }
    logger.info("Operation has " + std::to_string(parameters.size()) + " parameters");

    // Stays empty when there is no workflow or no entry with this key; the dialog is then opened
    // without current values.
    ParamMap current_values;
    if (const std::shared_ptr<const Workflow> wf =
            controller ? controller->state.current_workflow() : nullptr) {
      for (const ResultOperationConfig& entry : wf->result_operations) {
        if (entry.op == _operation_key) {
          current_values = entry.params;
          logger.info("Found current params in workflow: " + text::repr(Value(current_values)));
          // The first entry with the key is the one read, and _update_operation_parameters writes
          // to the first one as well, so the two must keep the same rule.
          break;
        }
      }
    } else {
      logger.warning("No workflow found in controller state");
    }

    // The fitting has to be done before the dialog is made, because the dialog is given the list
    // at that point. The list is a copy from parameters_of.
    _update_dynamic_parameters(parameters);

    logger.info("Creating parameter dialog...");
    ResultOperationParameterDialog dialog(this, _operation_key, info->display_name, parameters,
                                          current_values, controller);
    logger.info("Executing dialog...");
    const int result = prompter().exec(dialog);
    if (result == QDialog::Accepted) {
      const ParamMap values = dialog.get_parameter_values();
      _update_operation_parameters(_operation_key, values);
      logger.info("Updated parameters for " + _operation_key + ": " + text::repr(Value(values)));
    } else {
      logger.info("Dialog cancelled by user");
    }
  } catch (const std::exception& e) {
    logger.error("Error opening parameter editor: " + what_of(e), e);
    prompter().warning(this, "Error", q("Failed to open parameter editor: " + what_of(e)));
  }
}

// Replaces the whole parameter map of the operation's first entry, so a value missing from
// new_params does not survive from the old map. Without a controller or a workflow nothing is
// changed and no event is sent.
void OperationsBrowserPanel::_update_operation_parameters(const std::string& _operation_key,
                                                          const ParamMap& new_params) {
  try {
    if (!controller) return;
    bool updated = false;
    // The state hands out its workflow as const, so changes go through _edit_workflow, which calls
    // the lambda with a workflow that can be edited. Its result tells whether there was a workflow
    // at all, while `updated` tells whether an entry matched.
    const bool has_workflow = controller->_edit_workflow([&](Workflow& wf) {
      for (ResultOperationConfig& entry : wf.result_operations) {
        if (entry.op == _operation_key) {
          entry.params = new_params;
          updated = true;
          break;
        }
      }
    });
    if (!has_workflow) return;
    if (updated) {
      logger.info("Updated workflow operation " + _operation_key +
                  " with params: " + text::repr(Value(new_params)));
    }
    // This panel listens to the event too, so the tree is read again from the workflow that was
    // just edited.
    emit controller->events.workflow_result_operations_changed();
  } catch (const std::exception& e) {
    logger.error("Error updating operation parameters: " + what_of(e));
  }
}

// --------------------------------------------------------- Ticks and workflow

void OperationsBrowserPanel::on_operation_clicked(QTreeWidgetItem*, int) {}

// Carries a user's tick through the tree and then into the workflow. A category's tick goes down
// to its enabled children, while an operation's tick sets its edit button and the state of its
// category. Changes in column 1 and those made during update_operation_availability are ignored.
void OperationsBrowserPanel::on_operation_checked(QTreeWidgetItem* item, int column) {
  if (column != 0 || _updating_availability || !item) return;
  try {
    const std::string key = key_of(item);
    if (is_category_key(key)) {
      // Anything but a full tick counts as unticked, so that children are set to one of two states
      // and do not become partly ticked.
      const Qt::CheckState target =
          item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;
      // With the signals blocked a click on a category with ten operations leads to one write to
      // the workflow, at the end of this method, instead of one per child.
      operations_tree->blockSignals(true);
      try {
        for (int i = 0; i < item->childCount(); ++i) {
          QTreeWidgetItem* child = item->child(i);
          // An operation the capture cannot run is passed over, so ticking its category does not
          // tick it.
          if (!(child->flags() & Qt::ItemIsEnabled)) continue;
          child->setCheckState(0, target);
          if (QToolButton* button = edit_button_of(child)) {
            button->setEnabled(target == Qt::Checked);
          }
        }
      } catch (...) {
        // The block has to be lifted before the exception goes on to the outer catch, or later
        // clicks in the tree would do nothing.
        operations_tree->blockSignals(false);
        throw;
      }
      operations_tree->blockSignals(false);
    } else {
      const bool checked = item->checkState(0) == Qt::Checked;
      if (QToolButton* button = edit_button_of(item)) {
        button->setEnabled(checked);
        logger.info("Operation " + key + ": checkbox=" + (checked ? "checked" : "unchecked") +
                    ", edit button=" + (checked ? "enabled" : "disabled"));
      }
      _update_parent_checkbox(item->parent());
    }
  } catch (const std::exception& e) {
    logger.error("Error in on_operation_checked: " + what_of(e), e);
  }
  // In a try of its own, so the labels and the workflow still follow the ticks when something
  // above has failed.
  try {
    update_selected_operations_display();
    sync_operations_to_workflow();
  } catch (const std::exception& e) {
    logger.error("OperationsBrowserPanel.on_operation_checked: " + what_of(e));
  }
}

// Makes the workflow's result operations match the ticks. Failures, a missing controller among
// them, are logged here and not passed on, so callers cannot tell from the call whether it worked.
void OperationsBrowserPanel::sync_operations_to_workflow() {
  try {
    if (!controller) throw RuntimeError("no controller");
    if (!controller->state.current_workflow()) {
      // Ticks need a workflow to be kept in, so the first call without one creates it, even when
      // no operation is ticked.
      controller->new_empty_workflow("Auto-Generated Workflow");
      logger.info("Created new workflow for result operations");
    }
    const std::vector<std::string> keys = get_checked_operations();
    controller->sync_result_operations_to_workflow(keys);
    logger.info("Synced " + std::to_string(keys.size()) + " result operations to workflow");
  } catch (const std::exception& e) {
    logger.error("Error syncing operations to workflow: " + what_of(e));
  }
}

// The other direction: ticks the rows the workflow names and unticks the rest. It does not ask
// whether a row can run, which is why reread_tree calls update_operation_availability after it.
void OperationsBrowserPanel::sync_operations_from_workflow() {
  try {
    const std::shared_ptr<const Workflow> wf =
        controller ? controller->state.current_workflow() : nullptr;
    if (!wf || wf->result_operations.empty()) {
      logger.info("No workflow or no result operations to restore");
      // A workflow without result operations unticks the tree: ticks it
      // does not hold would be run and saved as if it did.
      if (!wf) return;
    }
    // A set serves the lookup for each row, and an operation the workflow lists twice ticks its
    // row once. A key without a row in the tree has no effect here.
    std::unordered_set<std::string> keys;
    for (const ResultOperationConfig& entry : wf->result_operations) keys.insert(entry.op);
    if (!keys.empty()) {
      logger.info("Restoring " + std::to_string(wf->result_operations.size()) +
                  " result operations from workflow");
    }

    // These ticks come from the workflow, so writing them back for every row would be wrong: after
    // the first row the workflow would hold just the ticks set so far.
    operations_tree->blockSignals(true);
    try {
      // Each row gets its final state at once: an edit button disabled on
      // the way, even for a moment, would send the focus it holds elsewhere.
      for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
        for (int j = 0; j < cat->childCount(); ++j) {
          QTreeWidgetItem* item = cat->child(j);
          const std::string key = key_of(item);
          // The button gets the same state as the tick, since on_operation_checked, which normally
          // couples them, is not called while signals are blocked.
          const bool restored = !key.empty() && keys.count(key) > 0;
          item->setCheckState(0, restored ? Qt::Checked : Qt::Unchecked);
          if (QToolButton* button = edit_button_of(item)) button->setEnabled(restored);
          if (restored) logger.debug("Restored checkbox for " + key);
        }
      }
      // Called once all the rows are set, because it counts them and because it lifts the signal
      // block.
      _update_all_parent_checkboxes();
    } catch (...) {
      operations_tree->blockSignals(false);
      throw;
    }
    operations_tree->blockSignals(false);
    update_selected_operations_display();
    if (!keys.empty()) logger.info("Successfully restored result operations from workflow");
  } catch (const std::exception& e) {
    logger.error("Error syncing operations from workflow: " + what_of(e));
  }
}

// The ticked operations in the order of the tree, not in the order they were ticked. This list is
// what goes to the workflow, so the tree's order is also the one handed to the controller.
std::vector<std::string> OperationsBrowserPanel::get_checked_operations() const {
  std::vector<std::string> keys;
  for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
    for (int j = 0; j < cat->childCount(); ++j) {
      const QTreeWidgetItem* item = cat->child(j);
      if (item->checkState(0) != Qt::Checked) continue;
      const std::string key = key_of(item);
      if (is_operation_key(key)) keys.push_back(key);
    }
  }
  return keys;
}

// Shows one of three texts: no measurements, a count of the ticked operations, or none selected.
// Measurements are asked first, so without them a count is not shown even if rows were ticked.
void OperationsBrowserPanel::update_selected_operations_display() {
  if (!capture_has_measurements()) {
    set_state_text(selected_ops_label, "Load measurement data to see available operations");
    selected_ops_label->setStyleSheet(q(muted_sheet()));
  } else if (const size_t n = get_checked_operations().size(); n > 0) {
    set_state_text(selected_ops_label, q("Selected: " + std::to_string(n) + " operation(s)"));
    selected_ops_label->setStyleSheet(q(emphasised_sheet()));
  } else {
    set_state_text(selected_ops_label, "No operations selected");
    selected_ops_label->setStyleSheet(q(muted_sheet()));
  }
  // The generate button depends on the same facts, so it is brought up to date here and callers
  // need not do so themselves.
  update_generate_button_state();
}

// ------------------------------------------------ Generation and save location

void OperationsBrowserPanel::update_add_button_state() { update_generate_button_state(); }

// A capture with measurements and a save location are enough to enable the button. Ticked
// operations merely change the status text, because a run without them still saves the raw images.
void OperationsBrowserPanel::update_generate_button_state() {
  if (!capture_has_measurements()) {
    generate_results_btn->setEnabled(false);
    set_state_text(
        status_info_label,
        "Load measurement data first, then select save location to enable results generation.");
    return;
  }
  const bool has_selections = !get_checked_operations().empty();
  // An empty folder text is no location: a click would only ask for one.
  const bool has_location = results_save_folder && !results_save_folder->empty();
  generate_results_btn->setEnabled(has_location);
  if (!has_location) {
    set_state_text(status_info_label,
                   "Set save location to enable raw image saving and results generation.");
  } else if (has_selections) {
    set_state_text(status_info_label, "Ready to generate results and save raw images!");
  } else {
    set_state_text(status_info_label,
                   "Ready to save raw images! (Select operations for analysis results)");
  }
}

void OperationsBrowserPanel::on_browse_folder_clicked() {
  // The dialog opens at the first folder that can be had: the current save location, then the
  // stored setting, which falls back to the home folder, and "Desktop" in the home folder if
  // reading the setting throws.
  QString start;
  if (results_save_folder && !results_save_folder->empty()) {
    start = q(*results_save_folder);
  } else {
    try {
      const Value stored = config_get("default_results_folder", Value(s(QDir::homePath())));
      start = q(text::str(stored));
    } catch (const std::exception&) {
      start = QDir(QDir::homePath()).filePath("Desktop");
    }
  }
  const QString chosen =
      prompter().get_existing_directory(this, "Select Results Save Location", start, true);
  // An empty answer means the dialog was cancelled; the save location stays as it was.
  if (chosen.isEmpty()) return;
  use_results_folder(s(chosen));
}

// The form of on_results_folder_typed that Qt can call, from Enter in the field or from the event
// filter's queued call. It drops the result and keeps exceptions from reaching the event loop.
void OperationsBrowserPanel::take_typed_results_folder() {
  try {
    on_results_folder_typed();
  } catch (const std::exception& e) {
    logger.error("OperationsBrowserPanel.on_results_folder_typed: " + what_of(e));
  }
}

// True means the save location is in order to go on with, either because nothing new was typed or
// because the text was taken. False means the text was refused, and on_generate_results_clicked
// then stops.
bool OperationsBrowserPanel::on_results_folder_typed() {
  // Only a text the user changed since the field was last set is taken, so
  // Enter followed by the field's end of editing is handled once.
  if (!results_folder_line_edit->isModified()) return true;
  const QString typed = results_folder_line_edit->text().trimmed();
  // Puts the last accepted folder back before the box opens. setText clears the modified mark, so
  // a further call, for instance after the focus has moved, finds nothing to take and does not
  // show a second box.
  const auto refuse = [&](const QString& text) {
    results_folder_line_edit->setText(q(results_save_folder.value_or("")));
    prompter().warning(this, "Folder Not Found", text);
    results_folder_line_edit->setFocus();
    return false;
  };
  // Tested before the folder's existence, because isDir would look up a relative path from the
  // program's working directory and might find a folder the user did not mean.
  if (!typed.isEmpty() && QFileInfo(typed).isRelative()) {
    return refuse("The save location must be a full folder path, not a relative one:\n" + typed);
  }
  if (typed.isEmpty() || !QFileInfo(typed).isDir()) {
    return refuse("The save location must be an existing folder:\n" + typed);
  }
  // cleanPath tidies the text without looking at the disk: "/data/a/../b/" becomes "/data/b".
  use_results_folder(s(QDir::cleanPath(typed)));
  return true;
}

// Takes an accepted folder from the dialog or from the field. The member and the field are set
// first and the setting last, so if the store does not keep the folder it still serves this
// session. Setting the text clears the modified mark, which marks the typed text as handled.
void OperationsBrowserPanel::use_results_folder(const std::string& folder) {
  results_save_folder = folder;
  results_folder_line_edit->setText(q(folder));
  logger.info("Results save folder set to: " + folder);
  update_generate_button_state();
  if (config_set("default_results_folder", Value(folder))) {
    logger.info("Updated default_results_folder in config to: " + folder);
  } else {
    logger.error(
        "Error updating default_results_folder in config: the configuration store did not keep "
        "the folder");
  }
}

// Checks the location, brings the workflow in line with the ticks and starts the run. The order
// matters: a refused folder or a missing one ends the method before the workflow is touched.
void OperationsBrowserPanel::on_generate_results_clicked() {
  // A folder typed but not yet confirmed is the one the run writes to.
  if (!on_results_folder_typed()) return;
  if (!results_save_folder || results_save_folder->empty()) {
    logger.warning("No save folder selected for results generation");
    prompter().warning(this, "No Save Location", "Please select a save location first.");
    return;
  }
  // The run and the count below work from the workflow, not from the tree, so the ticks have to be
  // written there first.
  sync_operations_to_workflow();
  // A copy goes into the run, so a save location changed while the run is going on does not
  // redirect it.
  const std::string folder = *results_save_folder;
  logger.info("Starting generation process...");
  logger.info("Save location: " + folder);

  const std::shared_ptr<const Workflow> wf =
      controller ? controller->state.current_workflow() : nullptr;
  const bool has_operations = wf && !wf->result_operations.empty();
  int count = 0;
  if (has_operations) {
    count = static_cast<int>(wf->result_operations.size());
    logger.info("Workflow has " + std::to_string(count) + " result operations");
  } else {
    logger.info("No operations in workflow - will save raw images only");
  }
  // The progress range grows with the operations: four of them give 7 steps, and a run for the raw
  // images alone has 3.
  const int total_steps = count + 3;
  const QString initial_status =
      has_operations ? "Generating analysis results..." : "Saving raw images...";

  // The first function does the work and returns a record; the second receives that record when
  // the work is done. A cancelled run arrives there as well, as a record with `cancelled` set,
  // while other failures go to the error handler passed below.
  CancellableRun run = cancellable_run_with_result(
      [this, folder](const ProgressCallback& progress_cb, const CancelToken& cancel_event) {
        return _do_generate_results(folder, progress_cb, &cancel_event);
      },
      [this](const GenerationRecord& record) { _on_generate_success(record); });
  try {
    _start_generation_run(
        std::move(run.operation), std::move(run.on_finished),
        [this](const QString& m) { _on_generate_error(m); }, initial_status, total_steps);
  } catch (const std::exception& e) {
    logger.error("Error starting results generation: " + what_of(e));
  }
}

bool OperationsBrowserPanel::_start_generation_run(CancellableOperation operation,
                                                   OnFinished on_finished, OnError on_error,
                                                   const QString& initial_status, int total_steps) {
  return run_with_cancellable_progress(std::move(operation), std::move(on_finished),
                                       std::move(on_error), initial_status, total_steps);
}

// The work of the run, which touches no widget of the panel. A cancellation is turned into a
// record, so that it ends as a normal result; other exceptions leave the method.
OperationsBrowserPanel::GenerationRecord OperationsBrowserPanel::_do_generate_results(
    const std::string& save_folder, const ProgressCallback& progress_cb,
    const CancelToken* cancel_event) {
  if (!controller) throw RuntimeError("No controller");
  try {
    Controller::ResultsRun run = controller->_run_results(save_folder, progress_cb, cancel_event);
    // Read before `run` is moved into the record, as a moved-from object should not be relied on
    // for its values.
    const bool ok = run.success;
    return GenerationRecord{ok, save_folder, false, std::move(run)};
  } catch (const CancelledError&) {
    return GenerationRecord{false, save_folder, true};
  }
}

// Handles the three ways a run can return a record: cancelled, not successful, or completed, where
// single operations or mask steps may still have failed. The completed case counts those failures
// to choose between the warning and the success box.
void OperationsBrowserPanel::_on_generate_success(const GenerationRecord& record) {
  // Done before anything else, since the lines below read the error, the results and the folder
  // from the controller's state.
  controller->_merge_results_run(record.run);
  if (record.cancelled) {
    logger.info("Results generation cancelled by user");
    // The status row no longer speaks of an earlier save, nor of a failure.
    controller->show_success("Results generation cancelled by user");
    _on_spinner_finished();
    return;
  }
  // The run's note is the controller's: the folder written, or the failure.
  _on_spinner_finished();
  if (!record.success) {
    // This text is shown when the controller holds no error or an empty one, so the box does not
    // end without a cause.
    std::string reason = "Results generation did not run";
    if (const std::optional<std::string> error = controller->state.error();
        error && !error->empty()) {
      reason = *error;
    }
    logger.error("Error during results generation: " + reason);
    prompter().critical(this, "Generation Failed", q("Failed to generate results:\n\n" + reason));
    return;
  }

  // One snapshot supplies the workflow, the results and the folder, so the figures in the box
  // belong together.
  const AppStateFields f = controller->state.snapshot();
  int64_t total = 0;
  int64_t failed = 0;
  if (f.current_workflow) {
    total = static_cast<int64_t>(f.current_workflow->result_operations.size());
    if (f.last_results) {
      for (const ResultOperationConfig& entry : f.current_workflow->result_operations) {
        // An operation has failed when its result is a map with an "error" entry. The loop goes
        // over the workflow's entries, so results left from operations that are no longer in the
        // workflow are not counted.
        auto it = f.last_results->find(entry.op);
        if (it != f.last_results->end() && it->second.is_map() &&
            it->second.as_map().count("error")) {
          ++failed;
        }
      }
    }
  }
  const int64_t successful = std::max<int64_t>(0, total - failed);
  // Mask steps that could not make their mask: the operations ran on an
  // empty one.
  const auto failed_steps = static_cast<int64_t>(record.run.failed_mask_steps.size());
  QString steps;
  if (failed_steps > 0) steps = "\n  Failed mask steps: " + QString::number(failed_steps);
  QString written;
  if (f.last_saved_results_folder) {
    written = "\n\nResults folder:\n  " + q(*f.last_saved_results_folder);
  }
  // A region run's details are in each region's own summary.
  const bool regions = record.run.regions > 0;
  // Failed mask steps count as errors in the heading but not among the operations. With five
  // operations, one of them failed, and two failed mask steps, the box says 3 errors, 5 in total,
  // 4 successful, 1 failed, and 2 failed mask steps on a line of their own.
  if (failed > 0 || failed_steps > 0) {
    const QString summary =
        regions ? "results/roi_<region>/result_summary.txt - Detailed error information of each "
                  "region"
                : "result_summary.txt - Detailed error information";
    prompter().warning(
        this, "Completed with Errors",
        QString::fromUtf8(u8"\u26a0\ufe0f  Execution completed with ") +
            QString::number(failed + failed_steps) +
            " error(s)\n\nStatistics:\n  Total operations: " + QString::number(total) +
            "\n  Successful: " + QString::number(successful) +
            "\n  Failed: " + QString::number(failed) + steps + written +
            "\n\nCheck the timestamped folder for:\n  " + summary +
            "\n  raw_images/ - Original images\n  results/ - Successful operation outputs");
  } else {
    const QString summary =
        regions ? "results/roi_<region>/result_summary.txt - Operation summary of each region"
                : "result_summary.txt - Operation summary";
    prompter().information(
        this, "Generation Complete",
        QString::fromUtf8(u8"\u2713  Execution completed successfully\n\nStatistics:\n  Total "
                          u8"operations: ") +
            QString::number(total) + "\n  Successful: " + QString::number(successful) + written +
            "\n\nCheck the timestamped folder for:\n  " + summary +
            "\n  raw_images/ - Original images (TIFF format)\n  results/ - Analysis results");
  }
}

// Says the failure in three places: the controller's state with the status row that shows it, the
// log, and a box. The state is set before the refresh, so the row shows the new text.
void OperationsBrowserPanel::_on_generate_error(const QString& error_message) {
  // One box says why: "Generation Failed" with the cause. The status row
  // shows the failure, in the controller's words (also when the run ended
  // before the controller said it).
  controller->show_failure("Results generation failed: " + s(error_message));
  controller->refresh_only_status();
  logger.error("Error during results generation: " + s(error_message));
  prompter().critical(this, "Generation Failed", "Failed to generate results:\n\n" + error_message);
}

// --------------------------------------------------------- Slots and reset

void OperationsBrowserPanel::clear_all_selections() {
  // The tree's signals are not blocked here, so each tick removed is heard by
  // on_operation_checked. A caller that wants the workflow left as it is has to raise
  // _updating_availability first, as update_operation_availability does.
  for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
    if (!cat) continue;
    cat->setCheckState(0, Qt::Unchecked);
    for (int j = 0; j < cat->childCount(); ++j) {
      if (QTreeWidgetItem* child = cat->child(j)) child->setCheckState(0, Qt::Unchecked);
    }
  }
  update_selected_operations_display();
}

// Brings the tree in line with the workflow and the capture; `prefix` names the caller in the log.
// The order matters: the workflow's ticks are set first and the availability pass then removes
// those that cannot run. The other way round, rows just unticked as unavailable would be ticked
// again.
void OperationsBrowserPanel::reread_tree(const char* prefix) {
  try {
    operations_tree->blockSignals(true);
    sync_operations_from_workflow();
    update_operation_availability();
    update_selected_operations_display();
  } catch (const std::exception& e) {
    logger.error(prefix + what_of(e));
  }
  // Outside the try, so the tree is heard again after a failure too.
  operations_tree->blockSignals(false);
}

// The ticks are taken from the workflow anew for each capture. An operation the last capture could
// not run is therefore ticked again if the new one can run it and its entry is still in the
// workflow.
void OperationsBrowserPanel::_on_capture_loaded() {
  reread_tree("OperationsBrowserPanel._on_capture_loaded: ");
}

void OperationsBrowserPanel::_on_workflow_loaded() {
  reread_tree("OperationsBrowserPanel._on_workflow_loaded: ");
  try {
    // Comes after the tree was read again, because the ticks that are left then show which of the
    // loaded operations can run.
    set_aside_what_cannot_run();
  } catch (const std::exception& e) {
    logger.error("OperationsBrowserPanel._on_workflow_loaded: " + what_of(e));
  }
}

// Removes from a newly loaded workflow the operations whose rows did not keep their ticks, and
// tells the user which ones. Here the workflow itself is changed, unlike in reread_tree, which
// leaves the entries in place.
void OperationsBrowserPanel::set_aside_what_cannot_run() {
  const std::shared_ptr<const Workflow> wf =
      controller ? controller->state.current_workflow() : nullptr;
  // Without measurements the tree has no ticks at all, so going on would empty the workflow of its
  // result operations before a capture is even loaded.
  if (!wf || !capture_has_measurements()) return;
  const std::vector<std::string> ticked = get_checked_operations();
  const std::unordered_set<std::string> kept(ticked.begin(), ticked.end());
  std::vector<std::string> names;
  for (const ResultOperationConfig& entry : wf->result_operations) {
    if (kept.count(entry.op)) continue;
    std::string name = entry.op;
    try {
      name = get_result_operation_info(entry.op)->display_name;
    } catch (const std::exception&) {
      // A key no operation has is named by itself.
    }
    names.push_back(name);
  }
  // When every operation can run, neither the workflow nor the status message is touched.
  if (names.empty()) return;
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  logger.info("OperationsBrowserPanel: Set aside result operations this capture cannot run: " +
              list);
  // The workflow holds what the tree shows; the ticked keep their parameters.
  controller->sync_result_operations_to_workflow(ticked);
  // Said with the load's own message.
  controller->state.update([&](AppStateFields& fields) {
    // The note is joined to a message already there. After "Workflow loaded from a.yaml" with
    // operations A and B set aside the row reads "Workflow loaded from a.yaml; set aside (this
    // capture cannot run them): A, B". Without a message it begins with "Set aside".
    const std::string note = " (this capture cannot run them): " + list;
    const std::optional<std::string>& message = fields.status.message();
    fields.show(StatusNote::success(message && !message->empty() ? *message + "; set aside" + note
                                                                 : "Set aside" + note));
  });
  controller->refresh_only_status();
}

// Must not write to the workflow: it answers the event that follows such a write, which could then
// start the next round. reread_tree keeps to this, as it reads the workflow and changes rows
// alone.
void OperationsBrowserPanel::_on_workflow_result_operations_changed() {
  logger.info("OperationsBrowserPanel: Workflow result operations changed, syncing UI");
  reread_tree("OperationsBrowserPanel._on_workflow_result_operations_changed: ");
}

void OperationsBrowserPanel::_on_workflow_save_requested() {
  try {
    logger.info("OperationsBrowserPanel: Syncing operations before workflow save");
    sync_operations_to_workflow();
  } catch (const std::exception& e) {
    logger.error("OperationsBrowserPanel._on_workflow_save_requested: " + what_of(e));
  }
}

void OperationsBrowserPanel::reset_panel_state() {
  try {
    logger.debug("OperationsBrowserPanel.reset_panel_state: Resetting panel state");
    // Comes before the rows are disabled, while a change of a category's tick can still reach its
    // children: on_operation_checked passes over disabled rows.
    clear_all_selections();
    current_operation.reset();
    param_widgets.clear();
    // A change of flags emits itemChanged just as a tick does, so the tree is silenced while the
    // rows are disabled. They are enabled again by update_operation_availability.
    operations_tree->blockSignals(true);
    for (int i = 0; i < operations_tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* cat = operations_tree->topLevelItem(i);
      if (!cat) continue;
      for (int j = 0; j < cat->childCount(); ++j) {
        cat->child(j)->setFlags(cat->child(j)->flags() & ~Qt::ItemIsEnabled);
      }
    }
    operations_tree->blockSignals(false);
    if (spinner) spinner->stop();
    logger.debug("OperationsBrowserPanel.reset_panel_state: Panel state reset completed");
  } catch (const std::exception& e) {
    logger.error("OperationsBrowserPanel.reset_panel_state: Error resetting panel state - " +
                 what_of(e));
  }
}

// ------------------------------------------------------------------ Keyboard

bool OperationsBrowserPanel::eventFilter(QObject* watched, QEvent* event) {
  // Focus leaving the save location within the window (Tab, a click
  // elsewhere; not a switch to another window or a context menu) takes its
  // text once the focus has moved, so a refusal's box does not interrupt
  // the move.
  if (watched == results_folder_line_edit && event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      // The call is harmless when nothing was typed, since on_results_folder_typed returns at once
      // for a field that was not modified.
      QMetaObject::invokeMethod(this, &OperationsBrowserPanel::take_typed_results_folder,
                                Qt::QueuedConnection);
    }
  }
  if (watched == operations_tree && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      QToolButton* button = edit_button_of(operations_tree->currentItem());
      // The button is enabled for ticked rows, so Enter edits those. In that case the key is used
      // up here; on an unticked row, a category or a row without parameters it goes on to the base
      // class.
      if (button && button->isEnabled()) {
        button->click();
        return true;
      }
    }
  }
  return BaseQtfacePanel::eventFilter(watched, event);
}

}  // namespace vx

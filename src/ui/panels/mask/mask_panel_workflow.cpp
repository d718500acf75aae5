// The mask panel's current-workflow list (WorkflowStepList) and the
// workflow files.
#include "ui/panels/mask/mask_panel_workflow.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "config/settings_store.h"
#include "controller/controller.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "operations/result/op_scan.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/mask/mask_panel_style.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "workflow/workflow.h"

namespace vx {

namespace {

const QString kWorkflowFilter = QStringLiteral("YAML files (*.yaml *.yml);;All files (*.*)");

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string hex(const BrenlowColor& c) { return c.hex(); }

QListWidgetItem* plain_row(QListWidget* list, const QString& text,
                           std::optional<QColor> colour = std::nullopt) {
  auto* item = new QListWidgetItem(text);
  item->setFlags(Qt::NoItemFlags);
  if (colour) item->setForeground(*colour);
  list->addItem(item);
  return item;
}

std::string file_name_of(const QString& path) {
  return std::filesystem::path(path.toStdString()).filename().string();
}

// Why the controller's file step failed: its error without the step's name
// in front ("Failed to load workflow: <cause>" gives the cause).
std::string failure_cause(const Controller& controller, const std::string& step) {
  std::string error = controller.state.error().value_or("");
  const std::string named = step + ": ";
  if (error.rfind(named, 0) == 0) error.erase(0, named.size());
  return error.empty() ? step : error;
}

// The status row shows the step's failure: the controller's, or `step`
// with the cause when the step ended before the controller said anything
// (the note is still `before`, the one shown when the step began).
void show_failure_of(Controller& controller, const StatusNote& before, const std::string& step,
                     const QString& cause) {
  if (controller.state.status() == before) {
    controller.show_failure(step + ": " + cause.toStdString());
  }
  controller.refresh_only_status();
}

// A row of a step: the operation's display name, its key in the tool tip
// (a key no operation has is shown as it is).
void step_row(QListWidget* list, int number, const std::string& key,
              const std::string& display_name) {
  QListWidgetItem* item =
      plain_row(list, QString("  %1. %2").arg(number).arg(QString::fromStdString(display_name)));
  item->setToolTip(QString::fromStdString(key));
}

}  // namespace

// ---- The step list

WorkflowStepList::WorkflowStepList(QWidget* parent) : QWidget(parent) {
  auto* container_layout = new QVBoxLayout(this);
  container_layout->setContentsMargins(0, 0, 0, 0);
  container_layout->setSpacing(0);

  auto* group = new QGroupBox("Current Workflow");
  group->setStyleSheet(qs(mask_group_box_sheet("10px")));
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(6, 2, 6, 6);
  group_layout->setSpacing(4);

  workflow_masks_list = new QListWidget;
  workflow_masks_list->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  // The item rule sets no colour: one there would paint over the rows' own
  // (the green title, the grey "none added" rows).
  workflow_masks_list->setStyleSheet(
      qs("QListWidget { border: 1px solid " + hex(BrenlowColors::MID_GRAY) +
         "; border-radius: 3px; background-color: " + hex(BrenlowColors::DARK_GRAY) +
         "; color: " + hex(BrenlowColors::SILVER) +
         "; selection-background-color: " + hex(BrenlowColors::DARK_GREEN) +
         "; selection-color: white; } QListWidget::item { padding: 3px 8px; border-bottom: 1px "
         "solid " +
         hex(BrenlowColors::CHARCOAL) + "; }"));
  // Two rows at the least; the pane gives the rest of its height to them.
  workflow_masks_list->setMinimumHeight(2 * (workflow_masks_list->fontMetrics().height() + 7) + 4);
  workflow_masks_list->setSelectionMode(QAbstractItemView::NoSelection);
  workflow_masks_list->setAccessibleName("Current workflow");
  group_layout->addWidget(workflow_masks_list);

  const std::string mid = hex(BrenlowColors::MID_GREEN);
  const std::string dark = hex(BrenlowColors::DARK_GREEN);
  auto* row = new QHBoxLayout;
  load_workflow_btn =
      make_mask_button("Load Workflow",
                       {hex(BrenlowColors::LIGHT_GREEN), "#000000", mid, "6px 12px", "",
                        "background-color: " + mid +
                            "; color: " + readable_text(kWhite, {BrenlowColors::MID_GREEN}) + ";",
                        mask_disabled_look()},
                       nullptr);
  save_workflow_btn =
      make_mask_button("Save Workflow",
                       {mid, readable_text(kWhite, {BrenlowColors::MID_GREEN}), dark, "6px 12px",
                        "", "background-color: " + dark + "; color: white;", mask_disabled_look()},
                       nullptr);
  row->addWidget(load_workflow_btn);
  row->addStretch();
  row->addWidget(save_workflow_btn);
  group_layout->addLayout(row);
  container_layout->addWidget(group);
}

void WorkflowStepList::show_workflow(const Workflow* wf, const StepName& mask_name,
                                     const StepName& result_name) {
  workflow_masks_list->clear();
  const QColor gray(Qt::gray);
  if (wf) {
    const Rgb mid = BrenlowColors::MID_GREEN.rgb();
    plain_row(workflow_masks_list, "Workflow: " + QString::fromStdString(wf->title),
              QColor(mid.r, mid.g, mid.b));
  } else {
    plain_row(workflow_masks_list, "No workflow loaded", gray);
  }
  plain_row(workflow_masks_list, "Mask Operations:");
  if (wf && !wf->mask_operations.empty()) {
    int n = 0;
    for (const MaskOperationConfig& step : wf->mask_operations) {
      step_row(workflow_masks_list, ++n, step.op, mask_name(step.op));
    }
  } else {
    plain_row(workflow_masks_list, "  (No mask operations added)", gray);
  }
  plain_row(workflow_masks_list, "Result Operations:");
  if (wf && !wf->result_operations.empty()) {
    int n = 0;
    for (const ResultOperationConfig& op : wf->result_operations) {
      step_row(workflow_masks_list, ++n, op.op, result_name(op.op));
    }
  } else {
    plain_row(workflow_masks_list, "  (No result operations added)", gray);
  }
}

int WorkflowStepList::wanted_extra_height() const {
  const int rows =
      std::min(workflow_masks_list->count(), 8) * workflow_masks_list->sizeHintForRow(0) +
      2 * workflow_masks_list->frameWidth();
  return std::max(0, rows - workflow_masks_list->minimumHeight());
}

// ---- The panel's side: the list and the files

std::string MasksBrowserPanel::mask_step_name(const std::string& key) const {
  try {
    return controller->get_mask_operation_class(key).get_display_name();
  } catch (const std::exception&) {
    return key;
  }
}

std::string MasksBrowserPanel::result_step_name(const std::string& key) {
  try {
    return get_result_operation_info(key)->display_name;
  } catch (const std::exception&) {
    return key;
  }
}

QString MasksBrowserPanel::workflow_folder() const {
  if (!_workflow_folder.isEmpty()) return _workflow_folder;
  try {
    return QString::fromStdString(
        text::str(config_get("default_results_folder", QDir::homePath().toStdString())));
  } catch (const std::exception&) {
    return {};
  }
}

void MasksBrowserPanel::_update_workflow_display() {
  const std::shared_ptr<const Workflow> wf =
      controller ? controller->state.current_workflow() : nullptr;
  workflow_steps->show_workflow(
      wf.get(), [this](const std::string& key) { return mask_step_name(key); }, result_step_name);
}

void MasksBrowserPanel::on_save_workflow_clicked() {
  const std::shared_ptr<const Workflow> wf = controller->state.current_workflow();
  if (!wf) {
    prompter().warning(this, "No Workflow", "No workflow to save.");
    return;
  }
  // The title comes from a file: it names the file, never a folder.
  const QString suggested = QString::fromStdString(safe_path_component(wf->title)) + ".yaml";
  const QString folder = workflow_folder();
  QString path = prompter().save_file_name(
      this, "Save Workflow", folder.isEmpty() ? suggested : QDir(folder).filePath(suggested),
      kWorkflowFilter);
  if (path.isEmpty()) return;
  // A name without an extension is saved as a ".yaml" file, which the Load
  // dialog's filter shows; the dialog did not ask about replacing that one.
  if (!std::filesystem::path(path.toStdString()).has_extension()) {
    path += ".yaml";
    if (std::filesystem::exists(std::filesystem::path(path.toStdString()))) {
      const QMessageBox::StandardButton answer =
          prompter().question(this, "Save Workflow",
                              QString::fromStdString(file_name_of(path)) +
                                  " already exists.\nDo you want to replace it?",
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer != QMessageBox::Yes) return;
    }
  }
  logger.info("MasksBrowserPanel: Requesting workflow sync before save");
  // The result operations panel writes its ticks into the workflow here,
  // before the file is written.
  emit controller->events.workflow_save_requested();

  Controller* ctl = controller;
  const std::filesystem::path target = path.toStdString();
  auto save = [ctl, target] {
    if (!ctl->save_workflow_to_file(target)) {
      throw RuntimeError(failure_cause(*ctl, "Failed to save workflow"));
    }
  };
  QPointer<MasksBrowserPanel> self = this;
  const std::string name = file_name_of(path);
  const QString folder_written = QFileInfo(path).absolutePath();
  auto finished = [self, name, folder_written] {
    if (!self) return;
    self->controller->show_success("Workflow saved to " + name);
    self->_workflow_folder = folder_written;
    self->controller->refresh_only_status();
  };
  auto failed = [self, name, before = controller->state.status()](const QString& error_msg) {
    if (!self) return;
    show_failure_of(*self->controller, before, "Failed to save workflow", error_msg);
    prompter().warning(self, "Save Failed",
                       "Failed to save workflow to " + qs(name) + ":\n" + error_msg);
  };
  try {
    if (!run_background(save, finished, failed)) {
      throw RuntimeError("another background task of this panel is still running");
    }
  } catch (const std::exception& e) {
    logger.error(
        std::string("MasksBrowserPanel.on_save_workflow_clicked: Error saving workflow - ") +
        e.what());
    prompter().warning(this, "Error",
                       QString("Failed to save workflow: ") + QString::fromUtf8(e.what()));
  }
}

void MasksBrowserPanel::on_load_workflow_clicked() {
  // The folder a workflow was last saved to or loaded from, so a file just
  // saved is found at once; at first the results folder.
  const QString start_folder = workflow_folder();
  const bool native =
      text::lower(text::str(config_get("use_native_dialogs", std::string("True")))) == "true";
  const QString path =
      prompter().open_file_name(this, "Load Workflow", start_folder, kWorkflowFilter,
                                native ? QFileDialog::Options() : QFileDialog::DontUseNativeDialog);
  if (path.isEmpty()) return;
  _workflow_folder = QFileInfo(path).absolutePath();

  Controller* ctl = controller;
  const std::filesystem::path source = path.toStdString();
  auto load = [ctl, source] {
    if (!ctl->load_workflow_from_file(source)) {
      throw RuntimeError(failure_cause(*ctl, "Failed to load workflow"));
    }
  };
  QPointer<MasksBrowserPanel> self = this;
  const std::string name = file_name_of(path);
  auto finished = [self, name] {
    if (!self) return;
    self->controller->show_success("Workflow loaded from " + name);
    logger.info("MasksBrowserPanel: Workflow loaded from " + name +
                ", emitting workflow_loaded event");
    self->reset_mask_operations_panel();
    emit self->controller->events.workflow_loaded();
    // After the listeners, which may add to the message (operations set aside).
    self->controller->refresh_only_status();
  };
  auto failed = [self, name, before = controller->state.status()](const QString& error_msg) {
    if (!self) return;
    show_failure_of(*self->controller, before, "Failed to load workflow", error_msg);
    prompter().warning(self, "Load Failed",
                       "Failed to load workflow from " + qs(name) + ":\n" + error_msg);
  };
  try {
    if (!run_background(load, finished, failed)) {
      throw RuntimeError("another background task of this panel is still running");
    }
  } catch (const std::exception& e) {
    logger.error(
        std::string("MasksBrowserPanel.on_load_workflow_clicked: Error loading workflow - ") +
        e.what());
    prompter().warning(this, "Error",
                       QString("Failed to load workflow: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace vx

#include "ui/shell/shell_plugins.h"

#include "core/errors.h"
#include "core/ui_kit.h"
#include "ui/dialogs/instrument_dialog.h"
#include "ui/dialogs/log_dialog.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/panels/batch/batch_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/result_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/qt_bindings.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/update_flow.h"

namespace vx {

QWidget* make_missing_panel_page(const QString& what, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setAccessibleName(what);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch();
  auto* title = new QLabel(what, page);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  title->setStyleSheet(QString::fromStdString(
      "font-size: 16px; font-weight: bold; color: " + BrenlowColors::LIGHT_GRAY.hex() + ";"));
  auto* note = new QLabel("Not part of this build yet.", page);
  note->setAlignment(Qt::AlignCenter);
  note->setStyleSheet(
      QString::fromStdString("font-size: 13px; color: " + BrenlowColors::GRAY.hex() + ";"));
  layout->addWidget(title);
  layout->addWidget(note);
  layout->addStretch();
  return page;
}

ShellPlugins default_shell_plugins() {
  ShellPlugins p;
  p.pipeline_tabs = [](Controller& c, QWidget* parent) -> QWidget* {
    return make_panel<PipelineTabsPanel>(&c, parent);
  };
  p.measurements_images = [](Controller& c, QWidget* parent) -> QWidget* {
    return make_panel<MeasurementsImagesPanel>(&c, parent);
  };
  p.results_browser = [](Controller& c, QWidget* parent) -> QWidget* {
    return make_panel<ResultsBrowserPanel>(&c, parent);
  };
  p.batch_mode = [](Controller& c, QWidget* parent) -> QWidget* {
    return make_panel<BatchModeWidget>(&c, parent);
  };
  p.log_viewer = [](QWidget* parent) -> QDialog* { return new LogViewerWindow(parent); };
  p.configuration = [](QWidget* parent) -> QDialog* { return new SimpleConfigDialog(parent); };
  p.product_catalogue = [](QWidget* parent) -> QDialog* {
    return new ProductCatalogueDialog(parent);
  };
  auto updates = std::make_shared<UpdateFlow>();
  p.check_for_updates = [updates](MainWindow& w) { updates->check_for_updates(w); };
  p.start_background_update_check = [updates](MainWindow& w) {
    updates->start_background_check(w);
  };
  return p;
}

}  // namespace vx

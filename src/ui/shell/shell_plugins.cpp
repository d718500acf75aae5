/*
 * Fills the table of factories from which the main window builds its parts. A panel entry passes
 * the controller and the parent to make_panel; a dialog entry returns a new dialog made with the
 * given parent. No panel or dialog exists until its entry is called.
 */
#include "ui/shell/shell_plugins.h"

#include "core/errors.h"
#include "ui/dialogs/instrument_dialog.h"
#include "ui/dialogs/log_dialog.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/panels/batch/batch_panel.h"
#include "ui/panels/browse/image_tabs_panel.h"
#include "ui/panels/browse/result_panel.h"
#include "ui/panels/browse/step_tabs.h"
#include "ui/shell/panel_core.h"
#include "ui/shell/update_flow.h"

namespace vx {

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
  // Both update entries hold this one object, so the menu's check and the background check work on
  // the same UpdateFlow. It lives until the last copy of either entry is gone.
  auto updates = std::make_shared<UpdateFlow>();
  p.check_for_updates = [updates](MainWindow& w) { updates->check_for_updates(w); };
  p.start_background_update_check = [updates](MainWindow& w) {
    updates->start_background_check(w);
  };
  return p;
}

}  // namespace vx

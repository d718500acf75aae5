/*
 * Builds a two-page tab widget and keeps its page and the controller's pipeline step in agreement.
 * A switch of page goes through _on_tab_changed to the controller, while refresh reads the step
 * from the state and selects that page with the signal cut off, so the state's own value is not
 * reported back as a new change. Tab indexes serve as step numbers, so the order of the addTab
 * calls matters.
 */
#include "ui/panels/browse/step_tabs.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "controller/controller.h"
#include "core/logger.h"
#include "core/ui_kit.h"
#include "ui/panels/browse/capture_panel.h"
#include "ui/qt_bindings.h"

namespace vx {

PipelineTabsPanel::PipelineTabsPanel(Controller* controller_, QWidget* parent, PipelinePages pages)
    : BaseQtfacePanel(controller_, parent), pages_(std::move(pages)) {
  set_panel_module("analysis_mode.panels.step_tabs");
}

void PipelineTabsPanel::setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  tab_widget = new QTabWidget();
  tab_widget->setStyleSheet(QString::fromStdString(
      tab_stylesheet({.font_size = 16, .padding = "8px 16px", .theme = "green"})));
  tab_widget->tabBar()->setExpanding(true);
  tab_widget->setAccessibleName("Pipeline steps");
  data_panel = make_panel<DataBrowserPanel>(controller, this);
  masks_panel = pages_.masks_panel ? pages_.masks_panel(*controller, this, pages_.operations_panel)
                                   : new QWidget(this);
  tab_widget->addTab(data_panel, "Data");
  tab_widget->addTab(masks_panel, "Masks and Operations");
  tab_widget->setCurrentIndex(0);
  connect_tab_changes();
  layout->addWidget(tab_widget);
  // Page 0 became current before the signal was connected, so the first step has to be told here.
  controller->set_pipeline_step(0);
}

void PipelineTabsPanel::connect_tab_changes() {
  connect(tab_widget, &QTabWidget::currentChanged, this, &PipelineTabsPanel::_on_tab_changed);
}

void PipelineTabsPanel::refresh() {
  for (int i = 0; i < tab_widget->count(); ++i) tab_widget->setTabEnabled(i, true);
  const int step = controller->state.pipeline_step().value_or(0);
  if (step >= 0 && step < tab_widget->count()) {
    // This drops every receiver of the signal; connect_tab_changes puts back this panel's slot
    // alone.
    disconnect(tab_widget, &QTabWidget::currentChanged, nullptr, nullptr);
    tab_widget->setCurrentIndex(step);
    connect_tab_changes();
  }
}

void PipelineTabsPanel::_on_tab_changed(int index) {
  const std::string n = std::to_string(index);
  std::cout << "Tab changed to index: " << index << std::endl;
  logger.info("PipelineTabsPanel._on_tab_changed: Tab changed to index " + n);
  // A failed step change is logged and ends here, because an exception must not pass from a slot
  // into Qt's event loop.
  try {
    logger.info("Starting pipeline step change to " + n + "...");
    controller->set_pipeline_step(index);
    logger.info("Pipeline step change to " + n + " completed successfully");
  } catch (const std::exception& e) {
    logger.error("Error during pipeline step change to " + n + ": " + e.what());
    std::cout << "Error changing tab: " << e.what() << std::endl;
  }
}

}  // namespace vx

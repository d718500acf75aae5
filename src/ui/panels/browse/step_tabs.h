#pragma once
// The left panel of the analysis tab: the data browser ("Data") and the
// mask panel ("Masks and Operations") as two tab pages. The page on show is
// the pipeline step: a switch of page is told to the controller, and a
// refresh shows the page the application state names.
#include <functional>

#include "ui/shell/panel_core.h"

class QTabWidget;

namespace vx {

class DataBrowserPanel;

// The pages of the pipeline tabs that the mask and result-operations panels
// provide. The program's pages are plugged in at one place,
// default_pipeline_pages() in pipeline_pages.cpp; without a mask page the
// tab stays empty.
struct PipelinePages {
  using Factory = std::function<QWidget*(Controller& controller, QWidget* parent)>;
  // The result operations panel (the mask page shows it).
  Factory operations_panel;
  // The "Masks and Operations" page; it embeds the operations panel made by
  // the factory it is given.
  std::function<QWidget*(Controller& controller, QWidget* parent, const Factory& operations_panel)>
      masks_panel;
};

PipelinePages default_pipeline_pages();

class PipelineTabsPanel : public BaseQtfacePanel {
  Q_OBJECT

 public:
  explicit PipelineTabsPanel(Controller* controller, QWidget* parent = nullptr,
                             PipelinePages pages = default_pipeline_pages());

  void setup_ui() override;
  void refresh() override;
  void _on_tab_changed(int index);

  QTabWidget* tab_widget = nullptr;
  DataBrowserPanel* data_panel = nullptr;
  QWidget* masks_panel = nullptr;

 private:
  void connect_tab_changes();

  PipelinePages pages_;
};

}  // namespace vx

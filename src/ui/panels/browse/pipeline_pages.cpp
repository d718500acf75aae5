// The pages of the pipeline tabs built by the mask and result-operations
// panels, plugged in here.
#include "ui/panels/browse/step_tabs.h"
#include "ui/qt_bindings.h"
#include "ui/shell/shell_plugins.h"

namespace vx {

namespace {

// The mask page until the mask panel is plugged in: what is missing, with
// the result operations panel below it.
QWidget* missing_masks_page(Controller& controller, QWidget* parent,
                            const PipelinePages::Factory& operations_panel) {
  auto* page = new QWidget(parent);
  page->setAccessibleName("Masks and Operations");
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(make_missing_panel_page("Mask operations", page), 1);
  if (operations_panel) layout->addWidget(operations_panel(controller, page), 1);
  return page;
}

}  // namespace

PipelinePages default_pipeline_pages() {
  PipelinePages pages;
  pages.operations_panel = [](Controller&, QWidget* parent) {
    return make_missing_panel_page("Result operations", parent);
  };
  pages.masks_panel = missing_masks_page;
  return pages;
}

}  // namespace vx

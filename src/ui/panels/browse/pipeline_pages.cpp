// The pages of the pipeline tabs built by the mask and result-operations
// panels, plugged in here.
#include "ui/panels/browse/step_tabs.h"
#include "ui/panels/mask/mask_panel.h"
#include "ui/panels/ops/ops_panel.h"
#include "ui/qt_bindings.h"
#include "ui/shell/shell_plugins.h"

namespace vx {

PipelinePages default_pipeline_pages() {
  PipelinePages pages;
  pages.operations_panel = [](Controller& c, QWidget* parent) -> QWidget* {
    return make_panel<OperationsBrowserPanel>(&c, parent);
  };
  // The mask panel shows the result operations panel below its sections.
  pages.masks_panel = [](Controller& c, QWidget* parent,
                         const PipelinePages::Factory& operations_panel) -> QWidget* {
    return make_panel<MasksBrowserPanel>(&c, parent, operations_panel);
  };
  return pages;
}

}  // namespace vx

#include "ui/shell/controller_adapter.h"

#include "controller/controller.h"
#include "core/errors.h"
#include "workflow/workflow.h"

namespace vx {

std::shared_ptr<Workflow> controller_new_empty_workflow(Controller& controller,
                                                        const std::string& title) {
  // No capture can be loaded when the shell asks for it (start-up), so the
  // result-operation cache stays empty.
  auto wf = std::make_shared<Workflow>(new_workflow(title));
  controller.state.update([&](AppStateFields& s) {
    s.current_workflow = wf;
    s.error.reset();
    s.derive_phase();
  });
  return wf;
}

bool controller_remove_mask_from_workflow(Controller& /*controller*/, int /*mask_index*/) {
  throw RuntimeError("Removing a mask step is not available in this build");
}

}  // namespace vx

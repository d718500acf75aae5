#pragma once
// Controller operations the shell calls, in one place: where the controller
// does not offer one yet, a small stand-in with the same effect on the
// state is here.
#include <memory>
#include <string>

namespace vx {

class Controller;
struct Workflow;

// Makes a new empty workflow of that title current (empty step cache, error
// cleared, phase derived) and returns it.
std::shared_ptr<Workflow> controller_new_empty_workflow(Controller& controller,
                                                        const std::string& title);

// Removes the mask step at `mask_index`; false when there was none to remove.
bool controller_remove_mask_from_workflow(Controller& controller, int mask_index);

}  // namespace vx

// The program's mask-operation modules. Each operation module adds its
// registration function here (see op_scan.h); the registry orders the modules
// by name, so the order of this list does not matter.
#include "model/mask_operations/op_scan.h"

namespace vx {

std::vector<OperationModule> mask_operation_modules() {
  return {
      // One line per module, e.g. threshold_mask_module(),
  };
}

}  // namespace vx

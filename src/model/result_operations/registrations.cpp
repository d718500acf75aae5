// The program's result-operation modules. Each operation module adds its
// registration function here (see op_scan.h); the registry orders the modules
// by category folder and module name, so the order of this list does not
// matter.
#include "model/result_operations/op_scan.h"

namespace vx {

std::vector<OperationModule> result_operation_modules() {
  return {
      // One line per module, e.g. ndvi_module(),
  };
}

}  // namespace vx

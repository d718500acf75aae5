// The program's mask-operation modules. Each operation module adds its
// registration function here (see op_scan.h); the registry orders the modules
// by name, so the order of this list does not matter.
#include "operations/mask/op_scan.h"
#include "operations/mask/segmentation/auto_mask.h"
#include "operations/mask/segmentation/grabcut_mask.h"
#include "operations/mask/segmentation/hsv_mask.h"
#include "operations/mask/segmentation/lab_kmeans_mask.h"
#include "operations/mask/segmentation/threshold_mask.h"

namespace vx {

std::vector<OperationModule> mask_operation_modules() {
  // clang-format off
  return {
      // One line per module, e.g. threshold_mask_module(),
      auto_mask_module(),
      grabcut_mask_module(),
      hsv_mask_module(),
      lab_kmeans_mask_module(),
      threshold_mask_module(),
  };
  // clang-format on
}

}  // namespace vx

// The program's mask-operation modules. Each operation module adds its
// registration function here (see op_scan.h); the registry orders the modules
// by name, so the order of this list does not matter.
#include "operations/mask/op_scan.h"
#include "operations/mask/regions/blob_analysis.h"
#include "operations/mask/regions/box_crop.h"
#include "operations/mask/regions/box_roi.h"
#include "operations/mask/regions/disc_crop.h"
#include "operations/mask/regions/multi_box_crop.h"
#include "operations/mask/regions/multi_box_roi.h"
#include "operations/mask/regions/roi_finder.h"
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
      blob_analysis_module(),
      box_crop_module(),
      box_roi_module(),
      disc_crop_module(),
      grabcut_mask_module(),
      hsv_mask_module(),
      lab_kmeans_mask_module(),
      multi_box_crop_module(),
      multi_box_roi_module(),
      roi_finder_module(),
      threshold_mask_module(),
  };
  // clang-format on
}

}  // namespace vx

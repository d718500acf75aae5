#pragma once
// Manual threshold segmentation: the pixels of one measurement image whose
// values lie inside a closed range (or, inverted, outside it).
#include <optional>
#include <string>
#include <vector>

#include "operations/mask/segmentation/segmentation_template.h"

namespace vx {

class BinarySegmentation : public SegmentationOperation {
  VX_OPERATION_CLASS(BinarySegmentation,
                     "Binary segmentation with user-defined threshold on a selected measurement "
                     "channel.")

  static std::string get_display_name() { return "Binary Segmentation (Manual Threshold)"; }
  static std::vector<OperationParameter> get_parameters();

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
};

OperationModule threshold_mask_module();

}  // namespace vx

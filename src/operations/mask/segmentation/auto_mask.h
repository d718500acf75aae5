#pragma once
// Automatic threshold segmentation: Otsu's method on the relevant pixels of
// one measurement image scaled to 8 bits, a bias on that scale, and the
// threshold mapped back to the image's values. The instance keeps the
// parameters of its last run with the info text for the mask panel.
#include <optional>
#include <string>
#include <vector>

#include "operations/mask/segmentation/segmentation_template.h"

namespace vx {

class AutomaticSegmentation : public KeepsLastParameters<SegmentationOperation> {
  VX_OPERATION_CLASS(AutomaticSegmentation,
                     "Automatic segmentation using Otsu thresholding on a selected measurement "
                     "channel.")

  static std::string get_display_name() { return "Automatic Segmentation (Otsu)"; }
  static std::vector<OperationParameter> get_parameters();

  // Otsu level (0..255 scale) of the pixels inside `mask`, or, without a
  // mask, of the pixels greater than zero; all pixels when none qualify.
  double _get_otsu_threshold(const Image& image,
                             const std::optional<Image>& mask = std::nullopt) const;

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
};

OperationModule auto_mask_module();

}  // namespace vx

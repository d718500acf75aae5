#pragma once
// Morphological object analysis: finds the separate objects of the mask
// built by the earlier steps, records them in the capture's metadata for the
// morphology result operation ("morphology_data", "morphology_parameters")
// and draws each object's shapes (outline, convex hull, enclosing circle,
// rotated rectangle, bounding box, number) into the overlay. The mask itself
// passes through unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/framework/op_core.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

class MorphologicalObjectAnalysis : public KeepsLastParameters<MaskOperation> {
  VX_OPERATION_CLASS(MorphologicalObjectAnalysis,
                     "Detect objects in mask and visualize with shape analysis overlay.")

  static OperationAttributes attributes() {
    return {
        ._required_measurements = RequiredMeasurements::all({}),
        ._requires_accumulated_mask = true,
        ._preview_unconstrained = true,
    };
  }
  static std::string get_display_name() { return "Morphological Object Analysis"; }
  static std::vector<OperationParameter> get_parameters();

  std::vector<DetectedRegion> _sort_regions_left_to_right_top_to_bottom(
      const std::vector<DetectedRegion>& regions) const;
  // The accepted objects in reading order and the label image.
  std::pair<std::vector<DetectedRegion>, Image> _find_connected_regions(
      const Image& current_mask, int64_t min_area, int64_t max_area, int64_t merge_distance) const;

 protected:
  // Returns current_mask itself; records the objects in the capture's
  // operation_metadata and draws viz_overlay.
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
  // Every object's bounding box filled (255) with its number as a hole.
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;
};

OperationModule blob_analysis_module();

}  // namespace vx

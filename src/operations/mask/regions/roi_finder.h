#pragma once
// Automatic regions of interest: the separate objects of the mask built by
// the earlier steps, each one a region of its own, numbered in reading
// order. As a mask step it returns the union of the objects' padded boxes
// (cut back to the plant shapes unless the step resets the mask chain) and
// draws the boxes; for a results run it hands over one mask per object. With
// `lock_regions` the boxes of the first run are saved into the step's
// parameters ("_saved_regions") and restored by every later run.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/framework/op_core.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

class AutoRoi : public KeepsLastParameters<RoiOperation> {
  VX_OPERATION_CLASS(AutoRoi, "Automatic ROI detection based on masked objects.")

  static OperationAttributes attributes() {
    return RoiOperation::attributes().with({
        ._requires_accumulated_mask = true,
        ._preview_unconstrained = true,
    });
  }
  static std::string get_display_name() { return "Auto ROI (Object Detection)"; }
  static std::vector<OperationParameter> get_parameters();

  std::vector<DetectedRegion> _sort_regions_left_to_right_top_to_bottom(
      const std::vector<DetectedRegion>& regions) const;
  // The accepted objects in reading order and the label image.
  std::pair<std::vector<DetectedRegion>, Image> _find_connected_regions(
      const Image& current_mask, int64_t min_area, int64_t max_area, int64_t merge_distance) const;

  // One mask per object, labelled "1", "2", ... in reading order, or the
  // saved boxes while the lock is on. Detects through apply when this
  // instance has not detected yet; keeps `_saved_regions` of `params_dict`
  // in step with `lock_regions`.
  RoiRegions get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) override;
  // One {"index", "label", "x", "y", "width", "height"} record per region
  // holding a set pixel: the bounding box of its true pixels.
  ValueList _serialize_regions(const RoiRegions& regions) const;
  // Full boxes from saved records. Records out of the image (or not a pixel
  // box: negative, fractional or non-finite values, no area) are skipped
  // with a warning; a label that is not a safe single path component is
  // replaced by the record's index.
  RoiRegions _restore_regions_from_saved(const Value& saved_regions, const CaptureSet& image_stack);

  // The last detection of apply; unset until one has run.
  std::optional<std::vector<DetectedRegion>> _detected_regions;
  std::optional<Image> _labels;
  std::optional<int64_t> _padding;
  std::optional<std::pair<int, int>> _image_shape;  // (rows, cols)
  std::optional<bool> _reset_mask_chain;

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;

 private:
  std::optional<Image> apply_locked(const CaptureSet& image_stack,
                                    const std::optional<Image>& current_mask,
                                    const ValueList& saved, bool reset_mask_chain);
};

OperationModule roi_finder_module();

}  // namespace vx

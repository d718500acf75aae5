#pragma once
// Regions drawn on the viewer: every rectangle of "rects" ([cx, cy, w, h] in
// percent of the image width and height) is a region of its own, labelled
// by its place in draw order. As a mask step it keeps the pixels inside the
// rectangles and draws their outlines.
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class MultiRectRoiDraw : public WithMultiRectPick<RoiOperation> {
  VX_OPERATION_CLASS(MultiRectRoiDraw, "Multi-rectangle ROI driven entirely by drawn rectangles.")

  static OperationAttributes attributes() {
    return RoiOperation::attributes().with({
        ._pick_interactions = std::vector<PickInteraction>{PickInteraction(
            "rects", "region", "Draw ROI regions on image (right-click to finish)")},
        ._requires_pick_before_preview = true,
    });
  }
  static std::string get_display_name() { return "Multi-Rect ROI (Draw)"; }
  static std::vector<OperationParameter> get_parameters();
  // {"rects": ...} of the rectangles of a PickRects; empty for any other
  // geometry or none drawn.
  static ParamMap params_from_pick(const PickInteraction& interaction, const PickGeometry& geometry,
                                   const std::optional<Image>& image_data = std::nullopt);

  // One region per rectangle (its box may be empty); none without "rects".
  RoiRegions get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) override;

 protected:
  // The union of the rectangles, cut to current_mask when given, and their
  // outlines in viz_overlay. ValueError when none is drawn.
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
  // apply without current_mask.
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;
};

OperationModule multi_box_roi_module();

}  // namespace vx

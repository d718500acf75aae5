#pragma once
// Crop to rectangles drawn on the viewer: keeps only the pixels inside the
// rectangles of "rects" ([cx, cy, w, h] in percent of the image width and
// height), or with `invert` everything but them.
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

class MultiRectCropDraw : public WithMultiRectPick<MaskOperation> {
  VX_OPERATION_CLASS(MultiRectCropDraw, "Multi-rectangle crop driven entirely by drawn rectangles.")

  static OperationAttributes attributes() {
    return {
        ._pick_interactions = std::vector<PickInteraction>{PickInteraction(
            "rects", "region", "Draw crop regions on image (right-click to finish)")},
        ._preview_unconstrained = true,
        ._requires_pick_before_preview = true,
    };
  }
  static std::string get_display_name() { return "Multi-Rect Crop (Draw)"; }
  static std::vector<OperationParameter> get_parameters();
  // As MultiRectRoiDraw::params_from_pick.
  static ParamMap params_from_pick(const PickInteraction& interaction, const PickGeometry& geometry,
                                   const std::optional<Image>& image_data = std::nullopt);

 protected:
  // The rectangles (inverted when asked), cut to current_mask when given.
  // ValueError when none is drawn.
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
  // apply without current_mask.
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;
};

OperationModule multi_box_crop_module();

}  // namespace vx

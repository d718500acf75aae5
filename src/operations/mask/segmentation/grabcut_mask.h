#pragma once
// GrabCut segmentation of the colour capture, started from rectangles drawn
// around the foreground: one GrabCut run per rectangle over the whole image,
// the union of their foregrounds as the mask.
#include <optional>
#include <string>
#include <vector>

#include "operations/mask/segmentation/segmentation_template.h"

namespace vx {

namespace grabcut_mask {

// 8-bit images unchanged (the same buffer); any other image stretched from
// its smallest to its largest element onto 0..255, all zeros when those are
// equal or not numbers.
Image _to_uint8_rgb(const Image& arr);

}  // namespace grabcut_mask

class GrabCutSegmentation : public SegmentationOperation {
  VX_OPERATION_CLASS(GrabCutSegmentation, "GrabCut foreground segmentation.")

  static std::string get_display_name() { return "GrabCut Segmentation"; }
  static std::vector<OperationParameter> get_parameters();
  static OperationAttributes attributes() {
    return {
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
        ._pick_interactions = std::vector<PickInteraction>{PickInteraction(
            "rects", "grabcut_rects",
            "Draw rectangles around foreground regions (right-click to finish)", "CLR", false)},
        ._requires_pick_before_preview = true,
    };
  }

  // The "RGB" image of the "CLR" measurement as stored, or none.
  static std::optional<Image> get_image_data_for_pick(const CaptureSet& capture,
                                                      const PickInteraction& interaction);
  // The rectangles of a PickRects (possibly none); none for other geometry.
  static std::optional<PickItems> sample_pick_items(
      const PickGeometry& geometry, const std::optional<Image>& image_data = std::nullopt);
  // {"rects": [[cx, cy, w, h], ...]} in percent, 4 decimals. TypeError
  // naming `items` unless every item is a PickRect.
  static ParamMap fit_from_items(const PickItems& items);
  // fit_from_items of the pick's rectangles; empty when it has none.
  static ParamMap params_from_pick(const PickInteraction& interaction, const PickGeometry& geometry,
                                   const std::optional<Image>& image_data = std::nullopt);

  // The colour image of the capture: "RGB", or "Red", "Green", "Blue"
  // stacked. ValueError when the capture has neither.
  Image _get_rgb(const CaptureSet& image_stack) const;

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
};

OperationModule grabcut_mask_module();

}  // namespace vx

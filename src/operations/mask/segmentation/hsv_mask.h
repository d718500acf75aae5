#pragma once
// HSV colour segmentation of the colour capture, and colour sampling: the
// ranges are fitted to the pixels under rectangles drawn on the image.
#include <optional>
#include <string>
#include <vector>

#include "operations/mask/segmentation/segmentation_template.h"

namespace vx {

namespace hsv_mask {

// Margins added to both ends of a fitted hue range and of fitted
// saturation and value ranges.
inline constexpr int64_t PAD_H = 10;
inline constexpr int64_t PAD_SV = 15;

// 8-bit images unchanged (the same buffer); any other image stretched from
// its smallest to its largest element (all channels) onto 0..255, all zeros
// when those are equal or not numbers.
Image _to_uint8(const Image& arr);
// {"hue_range", "saturation_range", "value_range"} from an N x 3 uint8 array
// of H, S, V rows: min and max per channel widened by the margins.
ParamMap _ranges_from_hsv_pixels(const Image& hsv_pixels);

}  // namespace hsv_mask

class HsvSegmentation : public SegmentationOperation {
  VX_OPERATION_CLASS(HsvSegmentation, "HSV-based color segmentation for plant material detection.")

  static std::string get_display_name() { return "HSV Color Segmentation"; }
  static std::vector<OperationParameter> get_parameters();
  static OperationAttributes attributes() {
    return {
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
    };
  }

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
};

class HsvSegmentationDraw : public HsvSegmentation {
  VX_OPERATION_CLASS(HsvSegmentationDraw,
                     "HsvSegmentation with pick-from-image: draw a rectangle over representative\n"
                     "plant pixels to fit the hue, saturation and value ranges to their colours.")

  static std::string get_display_name() { return "HSV Segmentation (Draw)"; }
  static OperationAttributes attributes() {
    return HsvSegmentation::attributes().with({
        ._pick_interactions = std::vector<PickInteraction>{PickInteraction(
            "rects", "color_sample", "Sample color regions from image", "CLR")},
        ._requires_pick_before_preview = true,
    });
  }

  // The "RGB" image of the "CLR" measurement, or none.
  static std::optional<Image> get_image_data_for_pick(const CaptureSet& capture,
                                                      const PickInteraction& interaction);
  // One [H, S, V] item per pixel under the picked rectangles, row by row;
  // none without an image, for another geometry, or when no box has a pixel.
  static std::optional<PickItems> sample_pick_items(
      const PickGeometry& geometry, const std::optional<Image>& image_data = std::nullopt);
  // The ranges fitted to the items. ValueError for no items, TypeError for
  // an item that is not a pixel.
  static ParamMap fit_from_items(const PickItems& items);
  // The ranges fitted to one pick's pixels; empty without image or pixels.
  static ParamMap params_from_pick(const PickInteraction& interaction, const PickGeometry& geometry,
                                   const std::optional<Image>& image_data = std::nullopt);
};

OperationModule hsv_mask_module();

}  // namespace vx

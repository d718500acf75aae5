/*
 * Converts rectangles drawn by the user into a mask that keeps or excludes their area.
 * params_from_pick turns the drawn geometry into parameters, and do_apply later reads the list
 * back from them, fills every box into one empty mask, inverts if asked and intersects with the
 * incoming mask.
 */
#include "operations/mask/regions/multi_box_crop.h"

#include "capture/capture_group.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

// The list starts out empty, so do_apply throws until something has been drawn.
std::vector<OperationParameter> MultiRectCropDraw::get_parameters() {
  return {
      OperationParameter({.name = "rects",
                          .param_type = ParameterType::RECTS_LIST,
                          .default_value = Value::list(),
                          .description = "Crop regions (set by drawing)"}),
      OperationParameter(
          {.name = "invert",
           .param_type = ParameterType::BOOL,
           .default_value = false,
           .description = "Invert mask (True = exclude regions, False = keep only regions)"}),
  };
}

ParamMap MultiRectCropDraw::params_from_pick(const PickInteraction&, const PickGeometry& geometry,
                                             const std::optional<Image>&) {
  return regions::rects_from_pick(geometry);
}

std::optional<Image> MultiRectCropDraw::do_apply(const CaptureSet& image_stack,
                                                 const std::optional<Image>& current_mask,
                                                 const ParamMap& params) {
  const std::optional<ValueList> rects = regions::drawn_rects(read_params(params));
  // Stops here because an empty list would otherwise yield a blank mask, or a full one with
  // invert.
  if (!rects) throw ValueError(regions::kNoRectanglesDrawn);
  const bool invert = read_params(params).flag("invert");
  Image mask = image_stack.empty_mask();
  for (const Value& rect : *rects) {
    regions::fill_box(mask, regions::drawn_box(rect, mask.cols(), mask.rows()));
  }
  // Runs after all boxes are filled, so overlapping rectangles are excluded as one union.
  if (invert) mask = regions::not_mask(mask);
  if (current_mask) return regions::and_masks(*current_mask, mask);
  return mask;
}

std::optional<Image> MultiRectCropDraw::do_preview(const CaptureSet& image_stack,
                                                   const std::optional<Image>&,
                                                   const ParamMap& params) {
  // Leaves out the incoming mask, so the preview shows the drawn rectangles uncut.
  return apply(image_stack, std::nullopt, params);
}

OperationModule multi_box_crop_module() {
  return mask_operation_module<MultiRectCropDraw>("multi_box_crop");
}

}  // namespace vx

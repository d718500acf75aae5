/*
 * Turns the rectangles drawn on the viewer into one filled mask with an outline overlay, or into
 * one region per rectangle. Both paths read "rects" through drawn_rects and convert each entry
 * with drawn_box, so mask and regions agree on the pixels. With nothing drawn the mask path
 * throws, while the region path returns an empty list.
 */
#include "operations/mask/regions/multi_box_roi.h"

#include <opencv2/imgproc.hpp>

#include "capture/capture_group.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

std::vector<OperationParameter> MultiRectRoiDraw::get_parameters() {
  return {OperationParameter({.name = "rects",
                              .param_type = ParameterType::RECTS_LIST,
                              .default_value = Value::list(),
                              .description = "ROI regions (set by drawing)"})};
}

ParamMap MultiRectRoiDraw::params_from_pick(const PickInteraction&, const PickGeometry& geometry,
                                            const std::optional<Image>&) {
  return regions::rects_from_pick(geometry);
}

std::optional<Image> MultiRectRoiDraw::do_apply(const CaptureSet& image_stack,
                                                const std::optional<Image>& current_mask,
                                                const ParamMap& params) {
  const std::optional<ValueList> rects = regions::drawn_rects(read_params(params));
  if (!rects) throw ValueError(regions::kNoRectanglesDrawn);
  Image mask = image_stack.empty_mask();
  const int H = mask.rows();
  const int W = mask.cols();
  viz_overlay = regions::black_overlay(H, W);
  const int t = regions::line_thickness(H);
  for (const Value& rect : *rects) {
    const regions::Box b = regions::drawn_box(rect, W, H);
    regions::fill_box(mask, b);
    // x2 and y2 are exclusive, but cv::rectangle draws through the corner it is given, so the
    // right and bottom lines are centred one pixel past the filled area.
    cv::rectangle(viz_overlay->mutable_mat(),
                  cv::Point(regions::draw_coord(b.x1, W, t), regions::draw_coord(b.y1, H, t)),
                  cv::Point(regions::draw_coord(b.x2, W, t), regions::draw_coord(b.y2, H, t)),
                  cv::Scalar(0, 255, 0), t);
  }
  // The result is a Bool mask here; without a current mask the filled mask keeps the type
  // empty_mask gave it.
  if (current_mask) return regions::and_masks(*current_mask, mask);
  return mask;
}

std::optional<Image> MultiRectRoiDraw::do_preview(const CaptureSet& image_stack,
                                                  const std::optional<Image>&,
                                                  const ParamMap& params) {
  return apply(image_stack, std::nullopt, params);
}

RoiRegions MultiRectRoiDraw::get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) {
  const std::optional<ValueList> rects = regions::drawn_rects(read_params(params_dict));
  if (!rects) return {};
  // Used for its size alone.
  const Image shape = image_stack.empty_mask();
  RoiRegions out;
  out.reserve(rects->size());
  for (const Value& rect : *rects) {
    // The label is built before the push, so the first region sees size 0 and becomes "1".
    out.push_back(regions::box_region(regions::drawn_box(rect, shape.cols(), shape.rows()),
                                      shape.rows(), shape.cols(), std::to_string(out.size() + 1)));
  }
  return out;
}

OperationModule multi_box_roi_module() {
  return mask_operation_module<MultiRectRoiDraw>("multi_box_roi");
}

}  // namespace vx

#pragma once
// A rectangle, or a matrix of rows x cols equal rectangles, placed in percent
// of the image, as regions of interest: the mask step keeps the pixels
// inside the rectangles and draws their outlines; a results run gets one
// region per rectangle, labelled "1", "2", ... in row-major order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

class RectRoi : public RoiOperation {
  VX_OPERATION_CLASS(RectRoi, "")

  static std::string get_display_name() { return "Rectangle ROI (Matrix)"; }
  static std::vector<OperationParameter> get_parameters();

  // Fills the rectangle of top-left (x, y) and size w x h into `mask`, moved
  // into the image and at least one pixel each way.
  void _apply_single_roi(Image& mask, int64_t x, int64_t y, int64_t w, int64_t h, int64_t W,
                         int64_t H) const;
  // Fills and outlines (on viz_overlay) every cell that starts inside the
  // image, in row-major order; cells are roi_w + spacing_x apart.
  void _apply_matrix_rois(Image& mask, const regions::CellMatrix& cells, int64_t roi_w,
                          int64_t roi_h, int _t);

  // One region per cell that starts inside the image. Missing parameters
  // describe one rectangle over the whole image.
  RoiRegions get_roi_regions(const CaptureSet& image_stack, ParamMap& params_dict) override;

 protected:
  // Needs "x", "y", "w" and "h"; the rectangles, cut to current_mask when
  // given, and their outlines in viz_overlay.
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
};

OperationModule box_roi_module();

}  // namespace vx

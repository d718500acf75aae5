#pragma once
// Rectangular crop: keeps only the pixels inside a rectangle, or a matrix of
// equal rectangles, placed in percent of the image; with `invert` it clears
// them instead (exclusion zones). Reads only the capture's size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

class RectCrop : public MaskOperation {
  VX_OPERATION_CLASS(RectCrop, "Crop/mask operation to remove edges, borders, or unwanted regions.")

  static OperationAttributes attributes() {
    return {
        ._requires_accumulated_mask = false,
        ._preview_unconstrained = true,
    };
  }
  static std::string get_display_name() { return "Rectangular Crop"; }
  static std::vector<OperationParameter> get_parameters();

  // Sets the rectangle of top-left (x, y) and size w x h, moved into the
  // image and at least one pixel each way.
  static void _apply_single_rect(Image& mask, int64_t x, int64_t y, int64_t w, int64_t h, int64_t W,
                                 int64_t H);
  // Sets every cell of rect_w x rect_h that starts inside the mask; cells
  // are rect_w + spacing_x apart.
  static void _apply_matrix_rects(Image& mask, const regions::CellMatrix& cells, int64_t rect_w,
                                  int64_t rect_h);

 protected:
  // Needs "x", "y", "w" and "h"; the rectangles (inverted when asked), cut
  // to current_mask when given.
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
  // apply without current_mask: the whole geometry.
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;
};

OperationModule box_crop_module();

}  // namespace vx

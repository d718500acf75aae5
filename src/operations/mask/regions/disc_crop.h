#pragma once
// Circular crop: keeps only the pixels inside a circle, or a matrix of equal
// circles, placed in percent of the image (the radius in percent of the
// width, so that circles stay round); with `invert` it clears them instead.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/framework/op_core.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

class CircleCrop : public MaskOperation {
  VX_OPERATION_CLASS(CircleCrop,
                     "Circular crop/mask operation to remove edges, borders, or unwanted regions.")

  static OperationAttributes attributes() {
    return {
        ._requires_accumulated_mask = false,
        ._preview_unconstrained = true,
    };
  }
  static std::string get_display_name() { return "Circular Crop"; }
  static std::vector<OperationParameter> get_parameters();

  // Sets every pixel within `radius` of the centre (boundary included); the
  // centre may lie outside the image.
  static void _apply_single_circle(Image& mask, int64_t center_x, int64_t center_y, int64_t radius,
                                   int64_t W, int64_t H);
  // Sets the disc of every centre that lies inside the image; centres are
  // spacing_x, spacing_y apart.
  static void _apply_matrix_circles(Image& mask, const regions::CellMatrix& centres,
                                    int64_t radius);

 protected:
  // Needs "x", "y" and "radius"; the discs (inverted when asked), cut to
  // current_mask when given.
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
  // apply without current_mask: the whole geometry.
  std::optional<Image> do_preview(const CaptureSet& image_stack,
                                  const std::optional<Image>& current_mask,
                                  const ParamMap& params) override;
};

OperationModule disc_crop_module();

}  // namespace vx

#pragma once
// LAB K-means segmentation of the colour capture: two clusters of sampled
// pixels in Lab space, projected onto the A-B plane; the plant is the side
// of the perpendicular bisector that faces the centre with the greater B.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/mask/segmentation/segmentation_template.h"

namespace vx {

class LabDualChannelAutoSegmentationWith3DKMeans : public SegmentationOperation {
  VX_OPERATION_CLASS(LabDualChannelAutoSegmentationWith3DKMeans,
                     "Dual channel segmentation using 3D K-means clustering in full LAB color "
                     "space.")

  // A point (A, B) of the A-B plane, and a line through two of them.
  using PlanePoint = std::pair<float, float>;
  using Line = std::pair<PlanePoint, PlanePoint>;

  static std::string get_display_name() { return "LAB 3D K-means Auto Segmentation"; }
  static std::vector<OperationParameter> get_parameters();
  static OperationAttributes attributes() {
    return {
        ._required_measurements = RequiredMeasurements::all({"CLR"}),
    };
  }

  // The separating line of the pixels inside `mask` (without one: those
  // with L > 0), clustered on at most `sample_size` randomly chosen pixels;
  // the line B = 128 when no pixel qualifies.
  Line _compute_3d_lab_kmeans_line(const Image& l_channel, const Image& a_channel,
                                   const Image& b_channel, int64_t sample_size = 10000,
                                   const std::optional<Image>& mask = std::nullopt) const;
  // 255 where `channel2` lies strictly above (below) the line through
  // `points` raised by 0.2 x `bias`, `channel1` running along the line's x.
  Image _get_dual_channel_mask(const Image& channel1, const Image& channel2, const Line& points,
                               bool above = true, double bias = 0.0) const;

  // Seeds the process-wide generator of the pixel sample (tests).
  static void seed_sampling(uint64_t seed);

 protected:
  std::optional<Image> do_apply(const CaptureSet& image_stack,
                                const std::optional<Image>& current_mask,
                                const ParamMap& params) override;
};

OperationModule lab_kmeans_mask_module();

}  // namespace vx

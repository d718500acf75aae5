#pragma once
// The probing time series ("ADP"): every frame of the frame file is kept in
// all_frames; each frame is reduced to its mean fluorescence, and the
// series is shown as one rendered picture, "Curve visualisation" (the means
// over the frame index, 600 x 900 x 3 uint8 RGB), with seven metadata
// entries: "Number of frames", "Mean fluorescences" (list), "Initial mean",
// "Final mean", "Peak frame index", "Peak mean" and "AUC" (trapezoids, one
// frame apart). Applying a mask redraws the picture from the means over the
// mask; the metadata keeps the whole-frame values.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"

namespace vx {

class MeasurementModules;

class ADPMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "ADP";
  // No header section: the loader reads the series whenever its file is there.
  static inline const std::vector<std::string> header_keys = {};

  ADPMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  ADPMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : ADPMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<ADPMeasurement>(*this);
  }

  // The picture and the metadata from all_frames, the means over the mask's
  // true pixels when a mask is given (0.0 each when it has none; NaN samples
  // skipped). IndexError for a mask of another shape than the frames'.
  // A failed rendering is logged and leaves the picture out.
  std::pair<ImageSet, ValueMap> _load_images(const std::optional<Image>& mask = std::nullopt) const;

  // The curve of the means: 600 x 900 x 3 uint8, red, green, blue.
  static Image _generate_adp_plot_image(const std::vector<double>& mean_fluorescences);

  // Replaces the picture by the curve of the means over `mask`; the
  // metadata is kept.
  void generate_curve_visualizations(const std::optional<Image>& mask = std::nullopt);

  // Tests and the fuzzer: with false, series are read without their picture
  // (drawing it costs a hundred times the rest of a small series).
  static void set_curve_picture_for_testing(bool drawn);

 protected:
  void _on_mask_applied(const Image& mask, bool skip_visualization = false) override;
};

// Reports the module "adp_reading" and its class to the measurement registry.
void register_adp_reading(MeasurementModules& modules);

}  // namespace vx

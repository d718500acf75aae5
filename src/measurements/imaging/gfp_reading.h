#pragma once
// The green fluorescent protein measurement ("GFP"): the base frame, the
// GFP frame and the autofluorescence frame, with header metadata and frame means.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"

namespace vx {

class MeasurementModules;

class GFPMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "GFP";
  static inline const std::vector<std::string> header_keys = {"Gfp"};

  // Reads the frame file; fails when it holds too few frames.
  GFPMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  GFPMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : GFPMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<GFPMeasurement>(*this);
  }

  // The images (the frames themselves) and the metadata; `mask` changes only
  // the means.
  std::pair<ImageSet, ValueMap> _load_images(const std::optional<Image>& mask = std::nullopt) const;
};

// Reports the module "gfp_reading" and its class to the measurement registry.
void register_gfp_reading(MeasurementModules& modules);

}  // namespace vx

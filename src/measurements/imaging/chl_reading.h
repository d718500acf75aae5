#pragma once
// The chlorophyll fluorescence measurement ("CHL"): the base frame and
// the fluorescence frame, with header metadata and frame means.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"

namespace vx {

class MeasurementModules;

class CHLMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "CHL";
  static inline const std::vector<std::string> header_keys = {"Chl"};

  // Reads the frame file; fails when it holds too few frames.
  CHLMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  CHLMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : CHLMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<CHLMeasurement>(*this);
  }

  // The images (the frames themselves) and the metadata; `mask` changes only
  // the means.
  std::pair<ImageSet, ValueMap> _load_images(const std::optional<Image>& mask = std::nullopt) const;
};

// Reports the module "chl_reading" and its class to the measurement registry.
void register_chl_reading(MeasurementModules& modules);

}  // namespace vx

#pragma once
// The spectral reflectance measurement ("SPC"): the anthocyanin, red-edge and
// near-infrared bands, with header metadata and frame means.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"

namespace vx {

class MeasurementModules;

class SPCMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "SPC";
  static inline const std::vector<std::string> header_keys = {"Spc"};

  // Reads the frame file; fails when it holds too few frames.
  SPCMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  SPCMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : SPCMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<SPCMeasurement>(*this);
  }

  // The images (the frames themselves) and the metadata; `mask` changes only
  // the means.
  std::pair<ImageSet, ValueMap> _load_images(const std::optional<Image>& mask = std::nullopt) const;
};

// Reports the module "spc_reading" and its class to the measurement registry.
void register_spc_reading(MeasurementModules& modules);

}  // namespace vx

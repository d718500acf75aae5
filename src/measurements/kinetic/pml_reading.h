#pragma once
// The light-adapted PAM pulse ("PML"): images FBase1, Fs_prime (steady-state fluorescence in the
// light), Fm_prime (maximal fluorescence in the light), FBase2, and the "LtPam" header settings.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurements/kinetic/pam_pulse.h"

namespace vx {

class MeasurementModules;

class PMLMeasurement : public PamPulseMeasurement {
 public:
  static inline const std::optional<std::string> measurement_type = "PML";
  static inline const std::vector<std::string> header_keys = {"LtPam"};
  static const PamPulseKind pulse_kind;

  // With a frame file: reads its first four frames. Without one: an empty
  // pulse, filled later through set_images().
  explicit PMLMeasurement(std::optional<std::string> filepath = std::nullopt,
                          std::shared_ptr<const Header> header = nullptr,
                          Logger* logger_arg = nullptr)
      : PamPulseMeasurement(pulse_kind, measurement_type, std::move(filepath), std::move(header),
                            logger_arg) {}
  PMLMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : PMLMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<PMLMeasurement>(*this);
  }
};

// Reports the module "pml_reading" and its class to the measurement registry.
void register_pml_reading(MeasurementModules& modules);

}  // namespace vx

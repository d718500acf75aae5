#pragma once
// The dark-adapted PAM pulse ("PMD"): images FBase1, F0 (minimal fluorescence), Fm (maximal
// fluorescence), FBase2, and the "DkPam" header settings.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurements/kinetic/pam_pulse.h"

namespace vx {

class MeasurementModules;

class PMDMeasurement : public PamPulseMeasurement {
 public:
  static inline const std::optional<std::string> measurement_type = "PMD";
  static inline const std::vector<std::string> header_keys = {"DkPam"};
  static const PamPulseKind pulse_kind;

  // With a frame file: reads its first four frames. Without one: an empty
  // pulse, filled later through set_images().
  explicit PMDMeasurement(std::optional<std::string> filepath = std::nullopt,
                          std::shared_ptr<const Header> header = nullptr,
                          Logger* logger_arg = nullptr)
      : PamPulseMeasurement(pulse_kind, measurement_type, std::move(filepath), std::move(header),
                            logger_arg) {}
  PMDMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : PMDMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<PMDMeasurement>(*this);
  }
};

// Reports the module "pmd_reading" and its class to the measurement registry.
void register_pmd_reading(MeasurementModules& modules);

}  // namespace vx

#pragma once
// The non-photochemical quenching capture ("NPQ"): six frames named
// "FBase_1", "F0", "Fm", "FBase_2", "Fs_prime", "Fm_prime" (raw uint16, the
// frames themselves) and ten metadata entries from the header section the
// capture marks ("NpqOjip" or "Npq") and the means of the four
// fluorescence frames.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"

namespace vx {

class MeasurementModules;

class NPQMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "NPQ";
  // The first entry wins when both sections are marked and is the default.
  static inline const std::vector<std::string> header_keys = {"NpqOjip", "Npq"};

  // Reads the frame file; IndexError for one of fewer than six frames.
  NPQMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  NPQMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : NPQMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<NPQMeasurement>(*this);
  }

  // The six images and their metadata; changes nothing itself.
  std::pair<ImageSet, ValueMap> _load_images() const;

  // The header prefix: the first of header_keys whose "<prefix>MeasDone"
  // key exists (whatever its value), else "NpqOjip".
  std::string header_prefix() const;

  // Header settings under the prefix ("Shutter" and "Gain" fall back to the
  // "NpqOjip" value when the prefix's is missing, zero or empty) and the
  // means of "F0", "Fm", "Fs_prime", "Fm_prime": of every pixel, or of the
  // mask's true pixels with NaN left out. KeyError for a missing image.
  ValueMap _compute_metadata(const ImageSet& image_dict,
                             const std::optional<Image>& mask = std::nullopt) const;
};

// Reports the module "npq_reading" and its class to the measurement registry.
void register_npq_reading(MeasurementModules& modules);

}  // namespace vx

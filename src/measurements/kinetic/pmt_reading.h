#pragma once
// The PAM quenching protocol ("PMT", header section "TmPam"): one frame file
// holding a dark-adapted pulse, L light pulses, D - 1 dark-recovery pulses
// (four frames each, D = TmPamMeasFvfm, L = TmPamMeasFqfm) and, as its last
// frame, the minimal fluorescence in the light F0'.
//
// How a reader finds the numbers:
// - Pulses: measurements() maps "PMD" to the dark pulses (position 0 the
//   dark-adapted one, then the recovery pulses in time order) and "PML" to
//   the light pulses in time order. Each is a Measurement whose images()
//   hold "FBase1", "F0", "Fm", "FBase2" (dark) or "FBase1", "Fs_prime",
//   "Fm_prime", "FBase2" (light), unmasked uint16 frames. The map is empty
//   (neither key) when the header has no protocol counts.
// - Flat images (images(), masked with the measurement): "F0_prime", then
//   "DarkAdapted_<key>" of the first dark pulse, "LightAdapted_<key>" of the
//   last light pulse (when L > 0) and "DarkRecovery_<key>" of the last dark
//   pulse (when D > 1). Fm' is "LightAdapted_Fm_prime", Fs' is
//   "LightAdapted_Fs_prime".
// - "F0_prime" is absent when the file ends with the last pulse (no frame of
//   its own for F0'); a reader then has no measured F0'.
// - Monitor times: header()->get_monitor_times() ("TmPamMonitorTime<n>");
//   every pulse's header() is this measurement's header.
// Pulse images and flat images are the same arrays as the frames read.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/measurement_core.h"
#include "core/ordered_map.h"

namespace vx {

class MeasurementModules;

class PMTMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "PMT";
  static inline const std::vector<std::string> header_keys = {"TmPam"};

  // Pulse objects in protocol order: "PMD" (PMDMeasurement) and "PML"
  // (PMLMeasurement). They are never changed once built.
  using PulseList = std::vector<std::shared_ptr<const Measurement>>;
  using Pulses = OrderedMap<std::string, PulseList>;

  // Reads the frame file and cuts it into pulses. A header without the
  // protocol counts gives an empty measurement (logged). Fails for counts
  // that cannot size the protocol (not whole numbers, TmPamMeasFvfm below 1,
  // TmPamMeasFqfm negative) and for a file too short for the counts, with
  // the pulse type's "<class>.set_images() requires 4 images: " of the first
  // pulse that would be short, followed by the counts, the frames they call
  // for and the frames the file holds; nothing is allocated for the pulses
  // before.
  PMTMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  PMTMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : PMTMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<PMTMeasurement>(*this);
  }

  const Pulses& measurements() const { return measurements_; }

  // The flat images and the pulses; changes nothing itself.
  std::pair<ImageSet, Pulses> _load_images() const;

  // The 18 protocol entries: header settings, the counts (read tolerantly:
  // missing keys give 0 light and 0 recovery pulses, an unreadable one both
  // 0) and the means of six flat images (none where `image_dict` lacks one;
  // over the mask's true pixels, NaN skipped, when a mask is given).
  ValueMap _compute_metadata(const ImageSet& image_dict,
                             const std::optional<Image>& mask = std::nullopt) const;

  // Writes each pulse's images into <path>/<type>/PMD_<n> and PML_<n>, then
  // the flat images as PNG into <path>/<type>. An empty `type` stands for
  // the type code. ValueError for an empty `path`; a failure while writing
  // the pulses is logged and ends the call, one while writing a flat image
  // is raised.
  void save_images(const std::string& path, const std::string& type = "",
                   std::optional<int64_t> num_measurement = std::nullopt) const override;

  // The pulses of a cut copy are cut too.
  void _on_cropped(const ImageCutter& cut) override;

 private:
  Pulses measurements_;
};

// Reports the module "pmt_reading" and its class to the measurement registry.
void register_pmt_reading(MeasurementModules& modules);

}  // namespace vx

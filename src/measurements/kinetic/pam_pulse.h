#pragma once
// One saturation pulse of a PAM protocol as four named frames: the base
// frame before the pulse, the fluorescence before and under the saturating
// flash, and the base frame after it. The dark-adapted ("PMD") and
// light-adapted ("PML") pulse types share this class and differ only in
// what their kind names.
//
// A pulse comes from a frame file of its own (a stand-alone capture), or is
// built without a file inside a PAM protocol measurement, which hands it its
// frames through set_images(). Its images are the frames themselves, never
// copied or converted.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "capture/measurement_core.h"

namespace vx {

// What tells the two pulse types apart.
struct PamPulseKind {
  std::string class_name;                 // "PMDMeasurement"
  std::string prefix;                     // header section: "DkPam"
  std::array<std::string, 4> image_keys;  // in frame order
  bool has_interval = false;              // "Interval" entry (light pulse)
  std::array<std::string, 2> mean_keys;   // means of image_keys[1] and [2]
};

class PamPulseMeasurement : public Measurement {
 public:
  const PamPulseKind& kind() const { return *kind_; }

  using Measurement::set_images;
  // Makes the four frames the images, under the kind's keys in this order
  // (the previous images are dropped), and recomputes the metadata when
  // there is a header. ValueError "<class>.set_images() requires 4 images."
  // for any other count, with nothing changed. Writes no log line.
  void set_images(std::span<const Image> images);

  // The first four frames of the frame file under the image keys, and their
  // metadata. IndexError for a file of fewer than four frames.
  std::pair<ImageSet, ValueMap> _load_images() const;

  // Acquisition settings from the header under the kind's prefix (none
  // where the header, or the key, is missing) and the means of the two
  // middle images: of every sample without a mask (NaN samples make it NaN),
  // else of the mask's true pixels with NaN samples skipped (NaN when none
  // remains). KeyError when `image_dict` lacks a middle key.
  ValueMap _compute_metadata(const ImageSet& image_dict,
                             const std::optional<Image>& mask = std::nullopt) const;

 protected:
  // Reads the frame file when `filepath` is given; without one the pulse
  // starts empty.
  PamPulseMeasurement(const PamPulseKind& kind, std::optional<std::string> type_code,
                      std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                      Logger* logger_arg);
  PamPulseMeasurement(const PamPulseMeasurement&) = default;

 private:
  const PamPulseKind* kind_;
};

}  // namespace vx

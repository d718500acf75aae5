#pragma once
// The light-adapted fluorescence induction measurement ("PSL"): the frames
// Fs' and Fm', the induction frame sequence, frame rate, initial slope,
// Fq'/Fm', the area before Fm' and the curve picture.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/measurement_core.h"
#include "measurements/induction/ojip_curve_plot.h"
#include "measurements/induction/ojip_frames.h"

namespace vx {

class MeasurementModules;

// The metadata form of the frame maps: index (as decimal text) or name to
// [time stamp, mean, name, marker], absent fields None.
Value ojip_frames_value(const OjipFrameMap& frames);
Value ojip_names_value(const OjipNameMap& names);

class PSLMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "PSL";
  static inline const std::vector<std::string> header_keys = {"LtOjip", "FqFm"};

  PSLMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr);
  PSLMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : PSLMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<PSLMeasurement>(*this);
  }

  // The sequence and the named records ("Fs_prime", "Fm_prime") are kept in
  // one place, the metadata ("frames_by_idx", "frames_by_name"); this reads
  // them back as records, each named record shared with the sequence.
  struct FrameMaps {
    OjipFrameMap frames_by_idx;
    OjipNameMap frames_by_name;
    int64_t frames_described = 0;  // by the header: the base frame and the rest
  };
  FrameMaps frame_maps() const;

  struct LoadResult {
    ImageSet images;
    ValueMap metadata;  // the fifteen entries, "frames_by_idx" ... "area"
    OjipFrameMap frames_by_idx;
    OjipNameMap frames_by_name;
    int64_t frames_described = 0;  // by the header: the base frame and the rest
  };
  // `mask`: 2-D bool of the frames' shape, true for the pixels to average.
  LoadResult _load_images(const std::optional<Image>& mask = std::nullopt) const;

  // Recomputes the means over the masked pixels, replaces the curve picture
  // and merges the recomputed metadata.
  void generate_curve_visualizations(const std::optional<Image>& mask = std::nullopt);

  Image _generate_ojip_curve_image(const OjipFrameMap& frames) const {
    return psl_curve_image(frames);
  }

  void _on_mask_applied(const Image& mask, bool skip_visualization = false) override;

 protected:
  void _check_frame_count(int64_t frames_in_file) const override;
};

// Reports the module "psl_reading" and its class to the measurement registry.
void register_psl_reading(MeasurementModules& modules);

}  // namespace vx

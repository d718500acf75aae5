#pragma once
// The dark-adapted fluorescence induction measurement ("PSD"): the OJIP frame
// sequence of a frame file, its named frames F0, Fj, Fi and Fm, the derived
// curve values, the rise-time fit and the curve pictures.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/measurement_core.h"
#include "measurements/induction/ojip_curve_plot.h"
#include "measurements/induction/ojip_fit.h"
#include "measurements/induction/ojip_frames.h"

namespace vx {

class MeasurementModules;

// The class switches of PSDMeasurement, with the shipped values.
struct PsdSwitches {
  bool DEV_MODE = true;              // fits and curve variants; else one plain curve
  bool TAU_ENABLED = true;           // the rise-time fits run
  bool CALC_TFM_FROM_CURVE = false;  // "TFm_calculated" from the highest mean
  bool PLOT_ALL_LOG = true;
  bool PLOT_ALL_LINEAR = false;
  bool PLOT_WGT_LOG = false;
  bool PLOT_WGT_LINEAR = false;
  bool PLOT_PREFM_LOG = false;
  bool PLOT_PREFM_LINEAR = false;
};

class PSDMeasurement : public Measurement {
 public:
  static inline const std::optional<std::string> measurement_type = "PSD";
  static inline const std::vector<std::string> header_keys = {"DkOjip", "FvFm"};
  static inline const PsdSwitches default_switches{};

  // Reads the frame file once and builds the sequence, the images and the
  // metadata; fails with the error of the step that failed.
  PSDMeasurement(std::optional<std::string> filepath, std::shared_ptr<const Header> header,
                 Logger* logger_arg = nullptr, PsdSwitches switches = default_switches);
  PSDMeasurement(const std::string& filepath, std::shared_ptr<const Header> header,
                 Logger& logger_arg)
      : PSDMeasurement(std::optional<std::string>(filepath), std::move(header), &logger_arg) {}

  std::unique_ptr<Measurement> clone() const override {
    return std::make_unique<PSDMeasurement>(*this);
  }

  // The switches read by every run of the image builder.
  PsdSwitches switches;

  OjipFrameMap frames_by_idx;
  OjipNameMap frames_by_name;
  // The named-frames layout took its records and means from the header.
  bool named_frame_means_from_header = false;

  // What the image builder returns; it changes nothing itself.
  struct LoadResult {
    ImageSet images;
    ValueMap metadata;  // "ojip_slope_per_ms" ... "tau_n_frames"
    OjipFrameMap frames_by_idx;
    OjipNameMap frames_by_name;
    bool named_frame_means_from_header = false;
    int64_t frames_described = 0;  // by the header: the base frame and the rest
  };
  // `mask`: 2-D bool of the frames' shape, true for the pixels to average.
  LoadResult _load_images(const std::optional<Image>& mask = std::nullopt) const;

  // Recomputes the means over the masked pixels and replaces the curve
  // pictures; the metadata and frame maps keep their unmasked values.
  void generate_curve_visualizations(const std::optional<Image>& mask = std::nullopt);

  TauResult _compute_tau(const OjipFrameMap& frames, const OjipRecord& f0_entry,
                         const OjipRecord& fm_entry, int64_t n_plottable, bool pre_fm_only,
                         bool weighted, const std::vector<TimedMean>* _cached_pairs) const {
    return compute_tau(frames, f0_entry, fm_entry, n_plottable, {pre_fm_only, weighted},
                       _cached_pairs, logger());
  }
  Image _generate_ojip_curve_image_log(const OjipFrameMap& frames,
                                       const OjipCurveArgs& args = {}) const {
    return ojip_curve_image_log(frames, args, logger());
  }
  Image _generate_ojip_curve_image_linear(const OjipFrameMap& frames,
                                          const OjipCurveArgs& args = {}) const {
    return ojip_curve_image_linear(frames, args, logger());
  }

  void _on_mask_applied(const Image& mask, bool skip_visualization = false) override;

 protected:
  void _check_frame_count(int64_t frames_in_file) const override;

 private:
  // Steps after the sequence is built: derived values, fits, pictures.
  void derive(LoadResult& out, int64_t n_plottable) const;
};

// Reports the module "psd_reading" and its class to the measurement registry.
void register_psd_reading(MeasurementModules& modules);

}  // namespace vx

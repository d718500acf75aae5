#pragma once
// F0', the minimal fluorescence of the light-adapted leaf, per pixel: the
// frame the PAM protocol measured when the capture has one, otherwise
// F0 / (Fv/Fm + F0/Fm') from the dark-adapted F0, the Fv/Fm map of the same
// pass and the light-adapted Fm'. Later quenching operations read the map.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/result/photosynthesis/band_walk.h"
#include "operations/result/photosynthesis/fluorescence_index.h"

namespace vx {

class F0PrimeCalculated : public FluorescenceIndexOperation {
  VX_OPERATION_CLASS(F0PrimeCalculated, "F0' measured, or estimated from F0, Fv/Fm and Fm'.")

  static OperationAttributes attributes() {
    return {
        ._operation_key = kF0PrimeOperation,
        ._display_name = "F0' Calculated or Measured if Available",
        ._description =
            "Calculate F0' (Fluorescence level after light adaptation and dark red light period) "
            "from OJIP measurements when not directly measured",
        ._required_measurements = light_and_dark_requirements(),
        ._required_operations = std::vector<std::string>{"photosynthesis.fv_fm"},
        ._value_range = std::pair{0.0, 65535.0},
    };
  }
  static std::vector<OperationParameter> _parameters();

  // Rows: the F0 image, then the Fm' image.
  static const BandTable& measurement_configs();
  static const IndexTexts& texts();

  // F0 / (Fv/Fm + F0/Fm') in 32-bit floats (the sum in doubles when the Fv/Fm
  // map holds doubles): the ratio term is 0.0 where Fm' is 0, F0' is 0.0
  // where the sum is 0; nothing else is cleaned or clipped. ValueError for
  // maps of two shapes.
  static Image f0_prime_map(const Image& f0, const Image& fm_prime, const Image& fv_fm);

 protected:
  ResultRecord do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                      const ParamMap& params) override;
};

OperationModule f0p_estimate_module();

}  // namespace vx

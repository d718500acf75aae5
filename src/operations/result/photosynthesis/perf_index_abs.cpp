/*
 * Combines the F0 and Fm frames, the capture's M0 and a VJ image into one index image, then hands
 * it to the contrast bounds. do_run passes on the VJ image of an earlier operation if there is
 * one; otherwise the calculation obtains it from VJ, so it also works when called alone. The cheap
 * checks on the range, the frames and M0 come first, so a capture that cannot succeed fails before
 * VJ is computed.
 */
#include "operations/result/photosynthesis/perf_index_abs.h"

#include <cmath>
#include <limits>

#include "capture/capture_group.h"
#include "core/text_form.h"
#include "operations/result/photosynthesis/vj.h"

namespace vx {
namespace {

// M0 of the measurement's metadata when it is a finite number above 0.
double valid_m0(const Measurement& psd) {
  const auto it = psd.metadata().find("m0");
  // An absent entry becomes an empty Value and fails the same test as a wrong type, so both give
  // the same error text. A boolean is let through as a number. The type test comes first because
  // as_number is only read once it has passed.
  const Value m0 = it == psd.metadata().end() ? Value() : it->second;
  const bool number = m0.is_number() || m0.is_bool();
  if (!number || !std::isfinite(m0.as_number()) || !(m0.as_number() > 0)) {
    throw ValueError("M0 metadata invalid (m0=" + text::str(m0) +
                     ") for PERF_INDEX_ABS calculation");
  }
  return m0.as_number();
}

}  // namespace

std::vector<OperationParameter> PERF_INDEX_ABS::_parameters() {
  static const std::vector<OperationParameter> parameters =
      induction_parameters({.include_histogram_description = "Include histogram plot",
                            .colormap_default = "magma",
                            .range_type = ParameterType::RANGE,
                            .range_default = default_value_range(),
                            .range_min = 0,
                            .range_max = 100,
                            .range_step = Value()});
  return parameters;
}

const InductionTexts& PERF_INDEX_ABS::texts() {
  static const InductionTexts t{*attributes()._operation_key, "PERF_INDEX_ABS", "perf_index_abs"};
  return t;
}

InductionImage PERF_INDEX_ABS::_calculate_perf_index_abs(const CaptureSet& source_capture,
                                                         std::optional<Image> vj_image,
                                                         bool apply_automatic_contrast,
                                                         const Value& value_range) {
  if (!value_range.is_list()) {
    throw TypeError(std::string("value_range must be a list of two numbers, got ") +
                    value_range.kind_phrase());
  }
  const Measurement& psd =
      psd_measurement(source_capture, "PSD measurement not found for PERF_INDEX_ABS calculation");
  const std::vector<Image> frames =
      required_frames(psd, {"F0", "Fm"},
                      "Required images (F0, Fm) not found in PSD for PERF_INDEX_ABS calculation");
  const double m0 = valid_m0(psd);

  if (!vj_image || vj_image->empty()) vj_image = VJ::_calculate_vj(source_capture).image;
  // The second test covers a VJ calculation that itself yields an empty image, so the pixel loop
  // below does not start without VJ data.
  if (!vj_image || vj_image->empty()) {
    throw ValueError("VJ not available for PERF_INDEX_ABS calculation");
  }

  // The product runs in float32 with M0 as its nearest float32; a positive
  // M0 too small for float32 gives infinities, which the clip bounds.
  const float m0_f = static_cast<float>(m0);
  Image image = map_pixels(
      [m0_f](double f0_value, double fm_value, double vj_value) {
        const float f0 = static_cast<float>(f0_value);
        const float fm = static_cast<float>(fm_value);
        const float vj = static_cast<float>(vj_value);
        // The condition is written as a negated whole so that a NaN in any of the three inputs
        // also ends in NaN. F0 above 0 and Fm above F0 rule out a zero divisor in both quotients.
        if (!(fm > f0 && f0 > 0 && fm > 0 && std::isfinite(vj))) {
          return std::numeric_limits<float>::quiet_NaN();
        }
        const float fv = fm - f0;
        const float psi_o = 1.0f - vj;
        // With F0 = 200, Fm = 1000, VJ = 0.5 and M0 = 0.5, fv is 800 and the result is (0.8 * 4) *
        // (0.5 / 0.5) = 3.2. VJ is not limited to 1 here, so a larger VJ makes the product
        // negative before the bounds apply.
        return ((fv / fm) * (fv / f0)) * (psi_o / m0_f);
      },
      frames[0], frames[1], *vj_image);
  return bounded(std::move(image), apply_automatic_contrast, value_range);
}

ResultRecord PERF_INDEX_ABS::do_run(const CaptureSet& source_capture,
                                    const ResultMap* previous_results, const ParamMap& params) {
  const FrameRunArgs args = read_frame_args(params);
  return guarded_run(texts(), [&] {
    return finish_record(source_capture, texts(), args,
                         PERF_INDEX_ABS::_calculate_perf_index_abs(
                             source_capture, previous_image(previous_results, "photosynthesis.vj"),
                             args.apply_automatic_contrast(), args.value_range()));
  });
}

OperationModule perf_index_abs_module() { return result_operation_module<PERF_INDEX_ABS>(); }

}  // namespace vx

/*
 * Multiplies the absorption index by d / (1 - d), where d is the delta_ro_param image, and blanks
 * pixels outside the display range. do_run first lets resolve_inputs collect the two images,
 * preferring results of earlier operations and computing only what is absent, then applies the
 * formula, derives the bounds and builds the record. The fallbacks go through the calculations_
 * callables, so the lookup order is independent of how each image is computed.
 */
#include "operations/result/photosynthesis/perf_index_total.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/array_ops.h"
#include "operations/result/photosynthesis/delta_ro_param.h"
#include "operations/result/photosynthesis/perf_index_abs.h"
#include "operations/result/photosynthesis/vi.h"
#include "operations/result/photosynthesis/vj.h"

namespace vx {

std::vector<OperationParameter> PiTot::_parameters() {
  InductionParameterValues v;
  v.include_histogram_description = "Include histogram plot";
  v.colormap_default = "plasma";
  v.range_type = ParameterType::RANGE;
  v.range_default = default_value_range();
  v.range_min = 0;
  v.range_max = 100;
  v.range_step = Value();
  return induction_parameters(v);
}

const InductionTexts& PiTot::texts() {
  static const InductionTexts t{*attributes()._operation_key, "PERF_INDEX_TOTAL",
                                "perf_index_total"};
  return t;
}

// Binds each fallback to the matching operation and keeps only its image, dropping the bounds that
// come with it. No value range is passed on, so a PERF_INDEX_ABS image computed here uses that
// operation's default range, not the one chosen for this run.
PiTot::Calculations PiTot::Calculations::standard() {
  Calculations c;
  c.vi = [](const CaptureSet& capture, bool automatic) {
    return VI::_calculate_vi(capture, automatic).image;
  };
  c.vj = [](const CaptureSet& capture, bool automatic) {
    return VJ::_calculate_vj(capture, automatic).image;
  };
  c.delta_ro_param = [](const CaptureSet& capture, const Image& vi, const Image& vj,
                        bool automatic) {
    return DeltaR0::_calculate_delta_ro_param(capture, vi, vj, automatic).image;
  };
  c.perf_index_abs = [](const CaptureSet& capture, const Image& vj, bool automatic) {
    return PERF_INDEX_ABS::_calculate_perf_index_abs(capture, vj, automatic).image;
  };
  return c;
}

PiTot::Inputs PiTot::resolve_inputs(const CaptureSet& source_capture,
                                    const ResultMap* previous_results,
                                    bool apply_automatic_contrast) const {
  std::optional<Image> vj;
  // VJ is resolved on first use and then kept, so the two fallbacks below share one image and it
  // is computed at most once. When both delta_ro_param and perf_index_abs come from earlier
  // results, VJ is not looked up at all. The returned reference points to the local optional and
  // must not outlive this method.
  auto vj_image = [&]() -> const Image& {
    if (!vj) vj = previous_image(previous_results, "photosynthesis.vj");
    if (!vj) vj = calculations_.vj(source_capture, apply_automatic_contrast);
    return *vj;
  };

  std::optional<Image> delta_ro = previous_image(previous_results, "photosynthesis.delta_ro_param");
  if (!delta_ro) {
    // VI is needed only as an input of delta_ro_param, so it is neither looked up nor computed
    // when that image already exists.
    std::optional<Image> vi = previous_image(previous_results, "photosynthesis.vi");
    if (!vi) vi = calculations_.vi(source_capture, apply_automatic_contrast);
    const Image& vj_for_delta = vj_image();
    delta_ro =
        calculations_.delta_ro_param(source_capture, *vi, vj_for_delta, apply_automatic_contrast);
  }
  std::optional<Image> perf_index_abs =
      previous_image(previous_results, "photosynthesis.perf_index_abs");
  if (!perf_index_abs) {
    perf_index_abs =
        calculations_.perf_index_abs(source_capture, vj_image(), apply_automatic_contrast);
  }
  return {std::move(*delta_ro), std::move(*perf_index_abs)};
}

Image PiTot::_perf_index_total_image(const Image& perf_index_abs, const Image& delta_ro) {
  return map_pixels(
      [](double pi_value, double delta_value) {
        const float pi = static_cast<float>(pi_value);
        const float d = static_cast<float>(delta_value);
        const float denominator = 1.0f - d;
        // The upper limit on d keeps the denominator above roughly 0.001, so the factor cannot
        // grow without bound as d nears 1. With pi = 3.2 and d = 0.2 the pixel becomes 3.2 * (0.2
        // / 0.8) = 0.8.
        const bool valid =
            std::isfinite(pi) && std::isfinite(d) && pi > 0.0f && d > 0.0f && d < 0.999f;
        if (!valid) return std::numeric_limits<float>::quiet_NaN();
        const float ratio = d / denominator;
        return pi * ratio;
      },
      as_float32(perf_index_abs), as_float32(delta_ro));
}

Image PiTot::blank_outside(Image image, double low, double high) {
  // The pixels are overwritten in place, so the buffer is reused only if it is float32 and nobody
  // else holds it. Otherwise a clone is taken, as writing to shared pixels would change the other
  // holder's image.
  Image out = image.dtype() == DType::Float32 && sole_owner(image) ? std::move(image)
                                                                   : as_float32(image).clone();
  const float lo = static_cast<float>(low);
  const float hi = static_cast<float>(high);
  arr::for_each_float(out, [lo, hi](float& x) {
    // Both bounds are inclusive: for 0 to 25 a pixel of 25 stays and 25.1 becomes NaN. Existing
    // NaN pixels fail both comparisons and remain NaN.
    if (x < lo || x > hi) x = std::numeric_limits<float>::quiet_NaN();
  });
  return out;
}

ResultRecord PiTot::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                           const ParamMap& params) {
  const FrameRunArgs args = read_frame_args(params);
  return guarded_run(texts(), [&] {
    const Inputs inputs =
        resolve_inputs(source_capture, previous_results, args.apply_automatic_contrast());
    Image index = _perf_index_total_image(inputs.perf_index_abs, inputs.delta_ro);
    // The display range blanks the pixels outside it; nothing is clipped.
    const auto [v_low, v_high] =
        contrast_bounds(index, args.apply_automatic_contrast(), args.value_range());
    return finish_record(source_capture, texts(), args,
                         {blank_outside(std::move(index), v_low, v_high), v_low, v_high});
  });
}

OperationModule perf_index_total_module() { return result_operation_module<PiTot>(); }

}  // namespace vx

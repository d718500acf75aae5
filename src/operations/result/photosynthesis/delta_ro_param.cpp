/*
 * Computes Delta R0 from the VI and VJ images, taken from earlier results or calculated on the
 * spot when absent. Pixels without a usable value become NaN, not zero, and the finished map is
 * passed through bounded() for its contrast limits. The run wraps this calculation in
 * guarded_run(), after the arguments have been read outside it.
 */
#include "operations/result/photosynthesis/delta_ro_param.h"

#include <cmath>
#include <limits>

#include "capture/capture_group.h"
#include "operations/result/photosynthesis/vi.h"
#include "operations/result/photosynthesis/vj.h"

namespace vx {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float delta_r0(double vi, double vj) {
  const float v_i = static_cast<float>(vi);
  const float v_j = static_cast<float>(vj);
  // Both inputs are tested before the division, so an infinite VI cannot turn into an infinite
  // pixel.
  if (!(std::isfinite(v_i) && std::isfinite(v_j))) return kNaN;
  const float denominator = 1.0f - v_j;
  // Excludes VJ of 1, which would divide by zero, and VJ above 1, which would flip the sign. For
  // VI 0.6 and VJ 0.4 the result is 0.4 / 0.6, about 0.667.
  if (!(denominator > 0)) return kNaN;
  return (1.0f - v_i) / denominator;
}

bool present(const std::optional<Image>& image) { return image && !image->empty(); }

}  // namespace

std::vector<OperationParameter> DeltaR0::_parameters() {
  static const std::vector<OperationParameter> parameters = induction_parameters(
      {.include_histogram_description = "Include histogram plot for Delta R0 values",
       .colormap_default = "gnuplot2"});
  return parameters;
}

const InductionTexts& DeltaR0::texts() {
  static const InductionTexts t{*attributes()._operation_key, "delta_ro_param", "delta_ro_param"};
  return t;
}

InductionImage DeltaR0::_calculate_delta_ro_param(const CaptureSet& source_capture,
                                                  std::optional<Image> vi_image,
                                                  std::optional<Image> vj_image,
                                                  bool apply_automatic_contrast,
                                                  const Value& value_range) {
  // Checked ahead of the image work, so a wrong argument is reported before VI or VJ is computed.
  if (!value_range.is_list()) {
    throw TypeError(std::string("value_range must be a list of two numbers, got ") +
                    value_range.kind_phrase());
  }
  if (!present(vi_image)) vi_image = VI::_calculate_vi(source_capture).image;
  if (!present(vj_image)) vj_image = VJ::_calculate_vj(source_capture).image;
  // Needed a second time because the calculations above may themselves return an image without
  // pixels; both are dereferenced below.
  if (!present(vi_image) || !present(vj_image)) {
    throw ValueError("VI or VJ not available for Delta R0 calculation");
  }

  std::optional<Image> fi;
  std::optional<Image> fj;
  // The frames serve only as an extra mask. When the measurement or either frame is absent, the
  // map is still computed, from VI and VJ alone.
  if (const Measurement* psd = source_capture.get_measurement("PSD")) {
    fi = fetch_frame(*psd, "Fi");
    fj = fetch_frame(*psd, "Fj");
  }

  const Image vi = as_float32(*vi_image);
  const Image vj = as_float32(*vj_image);
  Image image;
  if (fi && fj) {
    // A pixel whose Fi does not exceed Fj is NaN whatever its VI and VJ are. A NaN in either frame
    // makes the comparison false and so gives NaN too.
    image = map_pixels([](double v_i, double v_j, double f_i,
                          double f_j) { return f_i > f_j ? delta_r0(v_i, v_j) : kNaN; },
                       vi, vj, *fi, *fj);
  } else {
    image = map_pixels(delta_r0, vi, vj);
  }
  // Clipping comes last, so the masks above judge the unclipped VI and VJ values.
  return bounded(std::move(image), apply_automatic_contrast, value_range);
}

ResultRecord DeltaR0::do_run(const CaptureSet& source_capture, const ResultMap* previous_results,
                             const ParamMap& params) {
  // The run's own defaults differ from the parameter list's.
  const FrameRunArgs args =
      read_frame_args(params, {{"colormap_name", "cividis"}, {"value_range", whole_unit_range()}});
  return guarded_run(texts(), [&] {
    return finish_record(source_capture, texts(), args,
                         DeltaR0::_calculate_delta_ro_param(
                             source_capture, previous_image(previous_results, "photosynthesis.vi"),
                             previous_image(previous_results, "photosynthesis.vj"),
                             args.apply_automatic_contrast(), args.value_range()));
  });
}

OperationModule delta_ro_param_module() { return result_operation_module<DeltaR0>(); }

}  // namespace vx

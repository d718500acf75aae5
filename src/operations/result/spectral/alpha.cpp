/*
 * Computes 1 - Red / FarRed per pixel and hands the image to the shared index run. do_run fetches
 * the two bands, stops if one is empty, and calls _calculate_alpha, which picks float or double
 * from the bands' element types and maps alpha_of over them.
 */
#include "operations/result/spectral/alpha.h"

#include <cmath>

#include "capture/capture_group.h"

namespace vx {
namespace {

// Element types that a float32 quotient holds exactly.
bool fits_float32(DType t) {
  // A float32 has 24 significant bits, so integers of up to 16 bits, at most 65535, convert
  // without loss. Wider integers and float64 may not, and fall to the default.
  switch (t) {
    case DType::Bool:
    case DType::UInt8:
    case DType::Int8:
    case DType::UInt16:
    case DType::Int16:
    case DType::Float32: return true;
    default: return false;
  }
}

// W is the type the arithmetic runs in. Red = 30 and FarRed = 120 give 1 - 0.25 = 0.75; Red = 200
// and FarRed = 100 give -1, which is not clamped here.
template <class W>
W alpha_of(W red, W far_red) {
  // A zero FarRed sets the quotient to 0, so such a pixel becomes 1 and not 0.
  const W q = far_red != 0 ? red / far_red : W{0};
  const W v = W{1} - q;
  return std::isfinite(v) ? v : W{0};
}

}  // namespace

std::vector<OperationParameter> Alpha::_parameters() {
  static const std::vector<OperationParameter> parameters = index_parameters(
      {.include_histogram_description = "Include histogram plot for Alpha index values",
       .colormap_default = "Chl-Index reversed",
       .colormap_description = "Colormap to apply on Alpha index"});
  return parameters;
}

const IndexTexts& Alpha::texts() {
  static const IndexTexts t{.operation_key = *attributes()._operation_key,
                            .picture_key = "alpha_index_colormap",
                            .picture_caption = "Alpha Index Colormap",
                            .histogram_key = "alpha_index_histogram",
                            .histogram_title = "Alpha Index Distribution",
                            .histogram_xlabel = "Alpha Index Value",
                            .failure_prefix = "Failed to calculate Alpha index: "};
  return t;
}

Image Alpha::_calculate_alpha(const Image& red, const Image& far_red) {
  // Two 8-bit bands are computed in double, since neither is float32. A float32 band with a
  // float64 one also goes to double, because the second test fails.
  const bool single = (red.dtype() == DType::Float32 || far_red.dtype() == DType::Float32) &&
                      fits_float32(red.dtype()) && fits_float32(far_red.dtype());
  if (single) return map_pixels<float, float>(alpha_of<float>, red, far_red);
  return map_pixels<double, double>(alpha_of<double>, red, far_red);
}

ResultRecord Alpha::do_run(const CaptureSet& source_capture, const ResultMap*,
                           const ParamMap& params) {
  const IndexRunArgs args = read_index_args(params);
  return run_index(source_capture, texts(), args, params, [&] {
    const std::vector<Image> bands = required_bands(source_capture, {"Red", "FarRed"});
    if (any_empty(bands))
      throw IndexRunStop("Required bands (Red, FarRed) not found in APH measurement");
    return IndexImage{_calculate_alpha(bands[0], bands[1]), *attributes()._value_range};
  });
}

OperationModule alpha_module() { return result_operation_module<Alpha>(); }

}  // namespace vx

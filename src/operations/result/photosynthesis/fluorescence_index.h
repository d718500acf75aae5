#pragma once
// What the fluorescence index operations (Fv/Fm, Fq'/Fm', F0', ETR, average
// ChlFl and the quenching coefficients and yields) add to the shared index
// run sequence (operations/result/index_operation.h): their five common
// parameters, the run's texts built from the class attributes, and per-pixel
// maps in 32-bit floats or over images rounded to whole numbers.
//
// A member derives from FluorescenceIndexOperation, declares its class
// attributes and parameters (fluorescence_parameters()), reads its arguments
// first and computes its map inside run_index():
//
//   ResultRecord QI::do_run(const CaptureSet& capture, const ResultMap*, const ParamMap& params) {
//     const IndexRunArgs args = read_index_args(params);
//     return run_index(capture, texts(), args, params, [&] {
//       ... fetch the images; throw IndexRunStop("Required bands ...") when one is missing
//       return IndexImage{float_map([](float fm, float fmpp) { ... }, fm, fmpp), range()};
//     });
//   }
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/result/index_operation.h"

namespace vx {

// The texts of one member's run.
struct FluorescenceTexts {
  std::string operation_key;                 // "photosynthesis.qp": metric prefix and "data" key
  std::string stem;                          // "qp": images "qp_colormap" and "qp_histogram"
  std::string picture_caption;               // "qP Colormap"
  std::string histogram_title;               // "qP Distribution"
  std::string histogram_xlabel;              // "qP Value"
  std::string failure_prefix;                // before a failure's text in the record
  std::optional<std::string> failure_log{};  // see IndexTexts
  bool failure_log_attached = false;
  bool keeps_data = true;
};

class FluorescenceIndexOperation : public IndexOperation {
 public:
  // include_histogram, bins (10..1000), include_csv, colormap_name (choices:
  // the custom colour tables' names) and stretch (1..500).
  static std::vector<OperationParameter> fluorescence_parameters(
      const std::string& include_histogram_description, const std::string& colormap_default,
      const std::string& colormap_description = IndexParameterTexts::kColormapDescription);

  static IndexTexts index_texts(const FluorescenceTexts& t);

  // map_pixels in float32 throughout: the inputs as 32-bit floats.
  template <class Fn, class... Images>
  static Image float_map(Fn fn, const Image& first, const Images&... rest) {
    return map_pixels<float, float>(fn, first, rest...);
  }

  // 0.0 for NaN and the infinities, else x.
  static float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

  // The quotient map of two images rounded to whole numbers: each input is
  // rounded half to even and held as a 32-bit integer (integer inputs as the
  // element-type conversion gives them); fn(a, b) receives the two integers
  // and returns the pixel. A pixel with a non-finite input, or one beyond
  // the 32-bit range, is 0.0.
  template <class Fn>
  static Image rounded_map(Fn fn, const Image& a, const Image& b);

  // `x` rounded half to even into `out`; false when it is not finite or
  // lies beyond the 32-bit range.
  static bool round_to_int32(double x, int32_t& out);
};

// ---- templates ----

template <class Fn>
Image FluorescenceIndexOperation::rounded_map(Fn fn, const Image& a, const Image& b) {
  if (dtype_is_integer(a.dtype()) && dtype_is_integer(b.dtype())) {
    // Whole numbers already: the conversion to int32 alone (wrapping, as
    // the element-type conversion does for 64-bit values).
    return map_pixels<int32_t, float>([&](int32_t x, int32_t y) { return fn(x, y); }, a, b);
  }
  return map_pixels<double, float>(
      [&](double x, double y) {
        int32_t xi = 0;
        int32_t yi = 0;
        if (!round_to_int32(x, xi) || !round_to_int32(y, yi)) return 0.0f;
        return fn(xi, yi);
      },
      a, b);
}

}  // namespace vx

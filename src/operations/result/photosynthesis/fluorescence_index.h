#pragma once
// The run sequence of the fluorescence index operations (Fv/Fm, Fq'/Fm', F0',
// ETR, average ChlFl and the quenching coefficients and yields): the five
// common parameters, the arguments read before the run, the parameter map
// turned into statistics, record, colour picture and histogram, the failure
// form of each operation, and per-pixel maps over images of any element type.
//
// A member derives from FluorescenceIndexOperation, declares its class
// attributes and parameters (index_parameters()), reads its arguments first
// and computes its map inside run_index():
//
//   ResultRecord QI::do_run(const CaptureSet& capture, const ResultMap*, const ParamMap& params) {
//     const IndexArgs args = read_index_args(params, "Gray");
//     return run_index(capture, texts(), failure_form(), args, params, [&] {
//       ... fetch the images; throw MissingInput("Required bands ...") when one is missing
//       return IndexMap{float_map([](float fm, float fmpp) { ... }, fm, fmpp)};
//     });
//   }
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/image.h"
#include "core/source_location.h"
#include "core/value.h"
#include "operations/framework/colormap.h"
#include "operations/framework/histogram.h"
#include "operations/framework/op_core.h"
#include "operations/framework/stats.h"

namespace vx {

class CaptureSet;

// The names and texts of one member.
struct IndexTexts {
  std::string operation_key;     // "photosynthesis.qp": metric prefix and "data" key
  std::string stem;              // "qp": images "qp_colormap" and "qp_histogram"
  std::string picture_title;     // caption of the picture, "qP Colormap"
  std::string histogram_title;   // "qP Distribution"
  std::string histogram_xlabel;  // "qP Value"
  ValueRange value_range;        // scale of the picture and the histogram
  bool keeps_data = true;        // the map goes to "data" under the key

  std::string picture_key() const { return stem + "_colormap"; }
  std::string histogram_key() const { return stem + "_histogram"; }
};

// How a failure of a member's run reads: the record holds `record_prefix`
// and the failure's text; with `log_prefix` an error line is written, the
// prefix and the text, or with `attach_failure` the prefix alone with the
// failure attached on lines of its own.
struct FailureForm {
  std::string record_prefix;
  std::optional<std::string> log_prefix{};
  bool attach_failure = false;
};

// The arguments read before the run starts.
struct IndexArgs {
  bool include_histogram = true;
  bool include_csv = true;
  std::string colormap_name;
  int64_t stretch = 10;
};

// What a member's computation gives: the parameter map and the metrics that
// follow ".average" and ".std" (a text such as the F0' source, factors).
struct IndexMap {
  Image map;
  ValueMap extra_metrics{};
};

// Ends a run with an "error" record holding exactly this text, without
// prefix or log line: a missing input.
class MissingInput : public std::runtime_error {
 public:
  explicit MissingInput(const std::string& message) : std::runtime_error(message) {}
};

// Observers of a run, for members that log along the way.
struct IndexHooks {
  // After the statistics, with the map and the capture's mask.
  std::function<void(const Image&, const std::optional<Image>&)> after_statistics{};
  // After the colour map, with whether it gave a picture.
  std::function<void(bool)> after_colormap{};
};

class FluorescenceIndexOperation : public ResultOperation,
                                   public IndexCalculationMixin,
                                   public ColormapMixin,
                                   public HistogramMixin {
 public:
  static constexpr const char* kColormapDescription =
      "Colormap to apply: a built-in colormap or a custom color table";

  // include_histogram, bins (10..1000), include_csv, colormap_name (choices:
  // the custom colour tables' names) and stretch (1..500).
  static std::vector<OperationParameter> index_parameters(
      const std::string& include_histogram_description, const std::string& colormap_default,
      const std::string& colormap_description = kColormapDescription);

  // The switches, colormap_name and stretch. A switch given as text, a
  // colormap_name that is not text or a stretch that is not a number raises
  // TypeError naming it; a fractional stretch is truncated toward zero.
  IndexArgs read_index_args(const ParamMap& params, const std::string& colormap_default) const;

  // `compute` gives the map, then the statistics, the record, the picture
  // and, when either switch is on, the histogram (bins read from `params`
  // only then, held to 10..1000). MissingInput ends the run with its own
  // text; any other failure gives the record of `failure` (logged as from
  // `loc`); nothing computed so far is kept.
  ResultRecord run_index(const CaptureSet& capture, const IndexTexts& texts,
                         const FailureForm& failure, const IndexArgs& args, const ParamMap& params,
                         const std::function<IndexMap()>& compute, const IndexHooks& hooks = {},
                         vx::SourceLocation loc = vx::SourceLocation::current()) const;

  // The error record of `failure` for `e`, with its log line.
  static ResultRecord failure_record(const FailureForm& failure, const std::exception& e,
                                     vx::SourceLocation loc);

  // Per-pixel map of images of one shape (ValueError otherwise) into a new
  // image of `Out` (float or double): fn(a, b, ...) receives each element
  // converted to W as the element-type conversion does (a row already of W
  // is read in place) and returns the pixel. Rows of a large image are
  // shared among threads.
  template <class W, class Out, class Fn, class... Images>
  static Image map_pixels(Fn fn, const Image& first, const Images&... rest);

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

  // Rows [begin, end) of an image of `rows` rows, `row_elements` elements a
  // row, handed to `body` in parallel when the image is large.
  static void for_rows(int rows, size_t row_elements, const std::function<void(int, int)>& body);

  // ValueError naming both shapes unless `other` has the shape of `first`.
  static void check_same_shape(const Image& first, const Image& other);

  // `x` rounded half to even into `out`; false when it is not finite or
  // lies beyond the 32-bit range.
  static bool round_to_int32(double x, int32_t& out);

 private:
  // Row `r` of `image` converted to W into `buffer`, or the row itself when
  // it already holds W; n = columns x channels.
  template <class W>
  static const W* row_as(const Image& image, int r, size_t n, W* buffer);
};

// ---- templates ----

template <class W>
const W* FluorescenceIndexOperation::row_as(const Image& image, int r, size_t n, W* buffer) {
  auto convert = [&](auto tag) {
    using T = decltype(tag);
    const T* p = image.row<T>(r);
    if constexpr (std::is_same_v<T, W>) {
      return p;
    } else {
      for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<W>(p[i]);
      return static_cast<const W*>(buffer);
    }
  };
  switch (image.dtype()) {
    case DType::Bool:
    case DType::UInt8: return convert(uint8_t{});
    case DType::Int8: return convert(int8_t{});
    case DType::UInt16: return convert(uint16_t{});
    case DType::Int16: return convert(int16_t{});
    case DType::Int32: return convert(int32_t{});
    case DType::Int64: return convert(int64_t{});
    case DType::Float32: return convert(float{});
    case DType::Float64: return convert(double{});
  }
  return buffer;
}

template <class W, class Out, class Fn, class... Images>
Image FluorescenceIndexOperation::map_pixels(Fn fn, const Image& first, const Images&... rest) {
  static_assert(std::is_same_v<Out, float> || std::is_same_v<Out, double>);
  (check_same_shape(first, rest), ...);
  constexpr size_t kInputs = 1 + sizeof...(Images);
  const Image* inputs[kInputs] = {&first, &rest...};
  const DType out_type = std::is_same_v<Out, float> ? DType::Float32 : DType::Float64;
  Image out = Image::zeros(first.rows(), first.cols(), out_type, std::max(first.channels(), 1));
  if (first.empty()) return out;
  const size_t n = static_cast<size_t>(first.cols()) * static_cast<size_t>(first.channels());
  for_rows(first.rows(), n, [&](int begin, int end) {
    std::vector<W> buffer(kInputs * n);
    const W* rows[kInputs];
    for (int r = begin; r < end; ++r) {
      for (size_t i = 0; i < kInputs; ++i) rows[i] = row_as<W>(*inputs[i], r, n, &buffer[i * n]);
      Out* o = out.mutable_row<Out>(r);
      [&]<size_t... I>(std::index_sequence<I...>) {
        for (size_t c = 0; c < n; ++c) o[c] = fn(rows[I][c]...);
      }
      (std::make_index_sequence<kInputs>{});
    }
  });
  return out;
}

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

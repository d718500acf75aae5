#pragma once
// The run sequence shared by the result operations that turn one per-pixel
// image into statistics, a colour-mapped picture and a histogram: NDRE, NDVI,
// the chlorophyll and anthocyanin indices, alpha, GLI, the red, green, blue
// and hue analyses, the GFP channel analysis, and the fluorescence yields and
// quenching coefficients (photosynthesis/fluorescence_index.h).
//
// A member derives from IndexOperation, declares its class attributes and
// parameters (index_parameters() or channel_parameters()), reads its
// arguments before any step (read_index_args() / channel_args()) and hands
// its own steps, the bands and the per-pixel image, to run_index():
//
//   ResultRecord ChlorophyllIndex::do_run(const CaptureSet& capture, const ResultMap*,
//                                         const ParamMap& params) {
//     const IndexRunArgs args = read_index_args(params, true, "Chl-Index");
//     return run_index(capture, texts(), args, params, [&] {
//       const std::vector<Image> b = required_bands(capture, {"RedEdge", "NIR"});
//       if (any_empty(b)) throw IndexRunStop("Required bands ...");
//       return IndexImage{chlorophyll_index(b[0], b[1]), ValueRange{0.0, 10.0}};
//     });
//   }
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.h"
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
  std::string operation_key;     // "spectral.ndre": metric prefix and "data" key
  std::string picture_key;       // "ndre_colormap"
  std::string picture_caption;   // "NDRE Colormap"
  std::string histogram_key;     // "ndre_histogram"
  std::string histogram_title;   // "NDRE Distribution"
  std::string histogram_xlabel;  // "NDRE Value"
  std::string failure_prefix;    // "Failed to calculate NDRE: "
  bool keeps_data = true;        // the image goes to "data" under the key
  // An error line for a failure: this text and the failure's, or with
  // `failure_log_attached` this text alone and the failure attached on lines
  // of its own; none: a failure is not logged.
  std::optional<std::string> failure_log{};
  bool failure_log_attached = false;
};

// The cells of the five-parameter list in which the members differ.
struct IndexParameterTexts {
  std::string include_histogram_description;
  std::string colormap_default;
  std::string colormap_description = kColormapDescription;

  static constexpr const char* kColormapDescription =
      "Colormap to apply: a built-in colormap or a custom color table";
};

// The arguments of one run that are read before its first step.
struct IndexRunArgs {
  bool include_histogram = true;
  bool include_csv = true;
  std::string colormap_name;
  int64_t stretch = 10;
};

// What a member's own steps give: the per-pixel image and the range of its
// colour scale and histogram (nullopt: the image's own extremes, NaN
// skipped).
struct IndexImage {
  Image image;
  std::optional<ValueRange> value_range;
  // Metrics that follow ".average" and ".std" (a source text, factors).
  ValueMap extra_metrics{};
};

// Observers of a run, for members that log along the way.
struct IndexHooks {
  // After the statistics, with the image and the capture's mask.
  std::function<void(const Image&, const std::optional<Image>&)> after_statistics{};
  // After the colour map, with whether it gave a picture.
  std::function<void(bool)> after_colormap{};
};

// Ends a run with an "error" record holding exactly this text (no failure
// prefix): the members' messages for a band that is present but empty.
class IndexRunStop : public std::runtime_error {
 public:
  explicit IndexRunStop(const std::string& message) : std::runtime_error(message) {}
};

class IndexOperation : public ResultOperation,
                       public IndexCalculationMixin,
                       public HistogramMixin,
                       public ColormapMixin {
 public:
  // include_histogram, bins (10..1000), include_csv, colormap_name (choices:
  // the custom colour tables as they are when called) and stretch (1..500).
  static std::vector<OperationParameter> index_parameters(const IndexParameterTexts& texts);
  // include_histogram, bins, include_csv.
  static std::vector<OperationParameter> channel_parameters(
      const std::string& include_histogram_description);

  // The switches, colormap_name and stretch. A switch given as text, a
  // colormap_name that is not text or a stretch that is not a number raises
  // TypeError naming it; a fractional stretch is truncated toward zero.
  IndexRunArgs read_index_args(const ParamMap& params, bool include_histogram_default,
                               const std::string& colormap_default) const;
  // The switches; the colour map is `colormap_name` at stretch 10.
  IndexRunArgs channel_args(const ParamMap& params, const std::string& colormap_name) const;

  // The run sequence after the arguments: `steps` gives the image, then the
  // statistics, the record, the picture and, when either switch is on, the
  // histogram (bins read from `params` only then, held to 10..1000, so a
  // count that is never used is never refused). IndexRunStop ends the run
  // with its own text; any other failure gives an "error" record of the
  // prefix and failure_text(), and the error line the texts ask for (logged
  // as from `loc`); nothing computed so far is kept.
  ResultRecord run_index(const CaptureSet& capture, const IndexTexts& texts,
                         const IndexRunArgs& args, const ParamMap& params,
                         const std::function<IndexImage()>& steps, const IndexHooks& hooks = {},
                         vx::SourceLocation loc = vx::SourceLocation::current()) const;

  // The run sequence of one band as stored (the colour-channel and hue
  // analyses): the band `band` of the capture, `missing_message` when it is
  // stored empty, the colour map `colormap_name` at stretch 10 over `range`.
  ResultRecord run_band(const CaptureSet& capture, const IndexTexts& texts, const std::string& band,
                        const std::string& colormap_name, const std::string& missing_message,
                        ValueRange range, const ParamMap& params) const;

  // The bands in order, each looked up with CaptureSet::get_band (a missing
  // name raises its KeyError); an empty stored band comes back empty.
  static std::vector<Image> required_bands(const CaptureSet& capture,
                                           std::initializer_list<const char*> names);
  static bool any_empty(const std::vector<Image>& images);

  // The smallest and largest value of `image`, NaN and infinities skipped;
  // (NaN, NaN) when it holds no finite value.
  static ValueRange data_range(const Image& image);

  // Per-pixel map of images of one shape (ValueError otherwise) into a new
  // image of element type `out` (float32 or float64, Out its C++ type):
  // fn(a, b, ...) receives each element converted to W as the element-type
  // conversion does and returns the pixel. Rows of a large image are shared
  // among threads.
  template <class W, class Out, class Fn, class... Images>
  static Image map_pixels(Fn fn, const Image& first, const Images&... rest);

  // Rows [begin, end) of an image of `rows` rows, `row_elements` elements a
  // row, handed to `body` in parallel when the image is large.
  static void for_rows(int rows, size_t row_elements, const std::function<void(int, int)>& body);

  // The text of a failure as a record shows it: a KeyError's message in
  // quotes ("\"Band 'NIR' not found\""), once (a message that is already
  // quoted stays as it is), any other failure's message.
  static std::string failure_text(const std::exception& e);

 private:
  static void check_same_shape(const Image& first, const Image& other);
  // Row `r` of `image` converted to W into `buffer`, or the row itself when
  // it already holds W; n = columns x channels.
  template <class W>
  static const W* row_as(const Image& image, int r, size_t n, W* buffer);
};

// ---- templates ----

template <class W>
const W* IndexOperation::row_as(const Image& image, int r, size_t n, W* buffer) {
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
Image IndexOperation::map_pixels(Fn fn, const Image& first, const Images&... rest) {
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

}  // namespace vx

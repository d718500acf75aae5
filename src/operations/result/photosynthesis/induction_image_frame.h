#pragma once
// The frame shared by the per-pixel induction parameter operations (VJ, VI,
// delta R0, the performance indices, the 1 - a/b complements): class
// attributes, the seven parameters, the contrast bounds and clip, the
// fused per-pixel map over frames, and the run sequence that turns a
// parameter image into the result record (statistics, picture, histogram).
//
// A member derives from InductionImageOperation, declares its own class
// attributes and parameters (induction_parameters()), computes its image
// and bounds and hands them to finish_record(), all inside guarded_run():
//
//   ResultRecord VJ::do_run(const CaptureSet& capture, const ResultMap*, const ParamMap& params) {
//     const FrameRunArgs args = read_frame_args(params, "Fv/fm Brenlow", unit_range());
//     return guarded_run(texts(), [&] {
//       return finish_record(capture, texts(), args,
//                            _calculate_vj(capture, args.apply_automatic_contrast(),
//                                          args.value_range()));
//     });
//   }
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/array_ops.h"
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
class Measurement;

// The names and texts of one member: its operation key, the label used in
// titles and messages ("VJ") and the stem of its picture names ("vj").
struct InductionTexts {
  std::string operation_key;
  std::string label;
  std::string stem;

  std::string picture_name() const { return stem + "_colormap"; }
  std::string histogram_name() const { return stem + "_histogram"; }
  std::string picture_title() const { return label + " Colormap"; }
  std::string histogram_title() const { return label + " Distribution"; }
  std::string histogram_xlabel() const { return label + " Value"; }
  std::string failure_prefix() const { return "Failed to calculate " + label + ": "; }
};

// What a static calculation returns: the clipped parameter image (float32,
// NaN where undefined) and the contrast bounds the clip used.
struct InductionImage {
  Image image;
  double v_low = 0.0;
  double v_high = 0.0;
};

// The cells of the parameter list in which the members differ.
struct InductionParameterValues {
  std::string include_histogram_description;
  std::string colormap_default = "Fv/fm Brenlow";
  ParameterType range_type = ParameterType::FLOAT_RANGE;
  Value range_default = Value::list({0.0, 1.0});
  Value range_min = 0.0;
  Value range_max = 1.0;
  Value range_step = 0.01;
};

// The run arguments of a member. Each is read from the workflow entry's raw
// values when the step that uses it comes, inside the member's failure
// handler: a wrong value fails the run with the member's failure prefix.
class FrameRunArgs {
 public:
  FrameRunArgs(ParamReader reader, std::string colormap_default, Value value_range_default)
      : reader_(std::move(reader)),
        colormap_default_(std::move(colormap_default)),
        value_range_default_(std::move(value_range_default)) {}

  bool apply_automatic_contrast() const;
  Value value_range() const;  // checked where it is used
  // TypeError for a value that is not text.
  std::string colormap_name() const;
  // TypeError for a value that is not a number; truncated toward zero.
  int64_t stretch() const;
  bool include_histogram() const;
  bool include_csv() const;
  // ValueError outside the declared 10..1000.
  int64_t bins() const;

 private:
  ParamReader reader_;
  std::string colormap_default_;
  Value value_range_default_;
};

class InductionImageOperation : public ResultOperation,
                                public IndexCalculationMixin,
                                public ColormapMixin,
                                public HistogramMixin {
 public:
  static OperationAttributes attributes() {
    return {
        ._category = "Photosynthesis",
        ._required_measurements = RequiredMeasurements::all({"PSD"}),
    };
  }

  // The seven parameters: include_histogram, bins, include_csv,
  // colormap_name (choices: the colour-map catalogue), apply_automatic_contrast,
  // value_range, stretch.
  static std::vector<OperationParameter> induction_parameters(const InductionParameterValues& v);

  // [0.0, 1.0] and [0, 1] (two whole numbers).
  static Value unit_range() { return Value::list({0.0, 1.0}); }
  static Value whole_unit_range() { return Value::list({0, 1}); }

  // The run arguments of `params` with the member's defaults; nothing is
  // read yet. bins is held to its declared bounds when it is read.
  FrameRunArgs read_frame_args(const ParamMap& params, const std::string& colormap_default,
                               const Value& value_range_default) const;

  // The two numbers of a value range. TypeError for a value that is not a
  // list or holds a non-number; ValueError unless it holds exactly two.
  static std::pair<double, double> range_pair(const Value& value_range);

  // Contrast bounds of `image`: with `automatic`, the 2nd and 98th
  // percentiles of its non-NaN values over the whole image (linear rule),
  // replaced by `value_range` when either is not finite and `fallback`;
  // otherwise the two elements of `value_range`.
  static std::pair<double, double> contrast_bounds(const Image& image, bool automatic,
                                                   const Value& value_range, bool fallback = true);
  // The linear percentile (rank (n - 1) q / 100, as arr::percentile) of
  // values without NaN; reorders `values`. NaN for none.
  static double linear_percentile(std::vector<double>& values, double q);
  // A new float32 image: every non-NaN pixel p becomes min(max(p, low), high)
  // (so `high` wins when low > high, and a NaN bound makes the pixel NaN);
  // NaN pixels stay NaN.
  static Image clip_image(const Image& image, double low, double high);
  // contrast_bounds() then clip_image().
  static InductionImage bounded(Image image, bool automatic, const Value& value_range,
                                bool fallback = true);

  // The measurement's image, or nullopt when it holds none, holds an empty
  // one, or the fetch fails with any error.
  static std::optional<Image> fetch_frame(const Measurement& measurement, const std::string& name);

  // The capture's "PSD" measurement; ValueError `missing_message` when it
  // has none.
  static const Measurement& psd_measurement(const CaptureSet& capture,
                                            const std::string& missing_message);
  // The named frames in order, each fetched with fetch_frame() (every fetch
  // is attempted); ValueError `missing_message` when any is missing.
  static std::vector<Image> required_frames(const Measurement& measurement,
                                            const std::vector<std::string>& names,
                                            const std::string& missing_message);

  // (Fx - F0) / (Fm - F0) per pixel, where F0 < Fx < Fm on the stored values
  // and Fm - F0 > 0; NaN elsewhere. Differences and quotient in float32.
  static Image relative_variable_fluorescence(const Image& f0, const Image& fx, const Image& fm);

  // `image` itself when it is float32, else its float32 conversion.
  static Image as_float32(const Image& image);
  // Whether `image` holds the only reference to its pixels (it may then be
  // changed where it lies).
  static bool sole_owner(const Image& image);

  // The image an earlier operation left in `previous_results`: the record of
  // `key`, its "data", in it `key`. nullopt when a level is missing, the
  // record is an error record or the image is empty.
  static std::optional<Image> previous_image(const ResultMap* previous_results,
                                             const std::string& key);

  // Per-pixel map of frames of one shape (ValueError otherwise) into a new
  // float32 image of that shape: fn(a, b, ...) receives each element as a
  // double (exact for every stored type up to 32-bit integers) and returns
  // the pixel. The frames are read row by row; nothing is copied.
  template <class Fn, class... Frames>
  static Image map_pixels(Fn fn, const Image& first, const Frames&... rest);

  // The run sequence after the image is known: statistics, the record,
  // the picture (reading colormap_name and stretch), and the histogram as the
  // two flags ask (reading include_histogram, include_csv, then bins).
  ResultRecord finish_record(const CaptureSet& capture, const InductionTexts& texts,
                             const FrameRunArgs& args, const InductionImage& result) const;

  // Runs `body` under the member's failure handler: any error is logged as
  // "Failed to calculate <label>: <text>" (from the caller's file) and
  // returned as an error record.
  template <class Body>
  static ResultRecord guarded_run(const InductionTexts& texts, Body&& body,
                                  vx::SourceLocation loc = vx::SourceLocation::current());
  static ResultRecord failure_record(const InductionTexts& texts, const std::exception& e,
                                     vx::SourceLocation loc);

 private:
  static void check_same_shape(const Image& first, const Image& other);
  // Row `r` of `image` as doubles.
  static void read_row(const Image& image, int r, double* out);
  // Elements [begin, begin + count) of row `r` as doubles.
  static void read_row(const Image& image, int r, size_t begin, size_t count, double* out);
};

// ---- templates ----

namespace detail {

// Calls f(T0{}, T1{}, ...) with the element type of each of the N inputs
// when every one is float32 or uint16; false (f not called) otherwise.
template <size_t N, class F, class... Tags>
bool with_map_types(const Image* const* inputs, F&& f, Tags... tags) {
  if constexpr (sizeof...(Tags) == N) {
    f(tags...);
    return true;
  } else {
    const DType t = inputs[sizeof...(Tags)]->dtype();
    if (t == DType::Float32) return with_map_types<N>(inputs, f, tags..., float{});
    if (t == DType::UInt16) return with_map_types<N>(inputs, f, tags..., uint16_t{});
    return false;
  }
}

}  // namespace detail

template <class Fn, class... Frames>
Image InductionImageOperation::map_pixels(Fn fn, const Image& first, const Frames&... rest) {
  (check_same_shape(first, rest), ...);
  constexpr size_t kInputs = 1 + sizeof...(Frames);
  const Image* inputs[kInputs] = {&first, &rest...};
  const int channels = std::max(first.channels(), 1);
  const size_t n = static_cast<size_t>(first.cols()) * static_cast<size_t>(channels);
  Image out(cv::Mat(first.rows(), first.cols(), CV_MAKETYPE(CV_32F, channels)), DType::Float32);
  if (first.empty()) return out;
  // Inputs of one element type, or each float32 or uint16 (maps and
  // frames), are read where they lie; another mix goes through rows of
  // doubles (exact for every stored type up to 32-bit integers).
  const bool same_type = ((rest.dtype() == first.dtype()) && ...);
  if (!same_type && detail::with_map_types<kInputs>(inputs, [&](auto... tags) {
        using Types = std::tuple<decltype(tags)...>;
        arr::for_rows(
            first.rows(),
            [&](int r0, int r1) {
              for (int r = r0; r < r1; ++r) {
                float* o = out.mutable_row<float>(r);
                [&]<size_t... I>(std::index_sequence<I...>) {
                  const std::tuple rows{
                      inputs[I]->template row<std::tuple_element_t<I, Types>>(r)...};
                  for (size_t c = 0; c < n; ++c) {
                    o[c] = fn(static_cast<double>(std::get<I>(rows)[c])...);
                  }
                }
                (std::make_index_sequence<kInputs>{});
              }
            },
            static_cast<int64_t>(n) * static_cast<int64_t>(kInputs));
      })) {
    return out;
  }
  arr::for_rows(
      first.rows(),
      [&](int r0, int r1) {
        if (same_type) {
          arr::visit_dtype(first.dtype(), [&](auto tag) {
            using T = decltype(tag);
            for (int r = r0; r < r1; ++r) {
              float* o = out.mutable_row<float>(r);
              [&]<size_t... I>(std::index_sequence<I...>) {
                const T* rows[kInputs] = {inputs[I]->template row<T>(r)...};
                for (size_t c = 0; c < n; ++c) o[c] = fn(static_cast<double>(rows[I][c])...);
              }
              (std::make_index_sequence<kInputs>{});
            }
          });
          return;
        }
        // Pieces of a row small enough for the doubles to stay in the
        // nearest cache.
        constexpr size_t kPiece = 512;
        double buffer[kInputs * kPiece];
        for (int r = r0; r < r1; ++r) {
          float* o = out.mutable_row<float>(r);
          for (size_t c0 = 0; c0 < n; c0 += kPiece) {
            const size_t m = std::min(kPiece, n - c0);
            for (size_t i = 0; i < kInputs; ++i) {
              read_row(*inputs[i], r, c0, m, buffer + i * kPiece);
            }
            [&]<size_t... I>(std::index_sequence<I...>) {
              for (size_t c = 0; c < m; ++c) o[c0 + c] = fn(buffer[I * kPiece + c]...);
            }
            (std::make_index_sequence<kInputs>{});
          }
        }
      },
      static_cast<int64_t>(n) * static_cast<int64_t>(kInputs));
  return out;
}

template <class Body>
ResultRecord InductionImageOperation::guarded_run(const InductionTexts& texts, Body&& body,
                                                  vx::SourceLocation loc) {
  try {
    return body();
  } catch (const std::exception& e) {
    return failure_record(texts, e, loc);
  }
}

}  // namespace vx

#pragma once
// The run sequence of the result operations that turn one per-pixel image
// into a record: statistics, the image under "data", a colour-mapped
// picture, a histogram and its table. The index family (index_operation.h)
// and the induction family (photosynthesis/induction_image_frame.h) build
// on it; they differ in when their arguments are read and in the texts
// their failures give, both of which they hand in.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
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

// The names and texts of one member.
struct ResultTexts {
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

// The cells of the shared parameter list in which the members differ.
struct ImageParameterTexts {
  std::string include_histogram_description;
  std::string colormap_default;
  std::string colormap_description = kColormapDescription;

  static constexpr const char* kColormapDescription =
      "Colormap to apply: a built-in colormap or a custom color table";
};

// The arguments the sequence reads, each when its step comes (a wrong value
// then fails the run like any other step). A member that reads them before
// its first step answers with what it read.
class ResultArgs {
 public:
  virtual ~ResultArgs() = default;
  virtual std::string colormap_name() const = 0;
  virtual int64_t stretch() const = 0;
  virtual bool include_histogram() const = 0;
  virtual bool include_csv() const = 0;
  // Asked only when a histogram or its table is made.
  virtual int64_t bins() const = 0;
};

// The per-pixel image of a run and the range of its colour scale and
// histogram (nullopt: the image's own extremes, NaN skipped).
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

class ImageResultOperation : public ResultOperation,
                             public IndexCalculationMixin,
                             public HistogramMixin,
                             public ColormapMixin {
 public:
  // include_histogram, bins (10..1000) and include_csv: parameters every
  // member declares, whose defaults the arguments of the sequence take.
  static std::vector<OperationParameter> histogram_parameters(
      const std::string& include_histogram_description);
  // Those three, colormap_name (a choice of `colormap_choices`), the
  // member's own `before_stretch` and stretch (1..500).
  static std::vector<OperationParameter> image_parameters(
      const ImageParameterTexts& texts, Value colormap_choices,
      std::vector<OperationParameter> before_stretch = {});

  // The record of `result`: statistics (and the extra metrics), the image
  // under "data" when the texts keep it, the picture (colormap_name and
  // stretch read now) and, when either switch is on, the histogram (bins
  // read only then). A custom colour table that cannot be applied leaves
  // the record without a picture. Failures propagate.
  ResultRecord image_record(const CaptureSet& capture, const ResultTexts& texts,
                            const ResultArgs& args, IndexImage result,
                            const IndexHooks& hooks = {}) const;

  // The "error" record of a failure: the texts' prefix and failure_text(),
  // with the error line the texts ask for (logged as from `loc`).
  static ResultRecord failure_record(const ResultTexts& texts, const std::exception& e,
                                     vx::SourceLocation loc);

  // The text of a failure as a record shows it: a KeyError's message in
  // quotes ("\"Band 'NIR' not found\""), once (a message that is already
  // quoted stays as it is), any other failure's message.
  static std::string failure_text(const std::exception& e);

  // The smallest and largest value of `image`, NaN and infinities skipped;
  // (NaN, NaN) when it holds no finite value.
  static ValueRange data_range(const Image& image);

  // Per-pixel map of images of one shape (ValueError otherwise) into a new
  // image of element type Out (float or double): fn(a, b, ...) receives each
  // element converted to W as the element-type conversion does and returns
  // the pixel. Images are read where they lie; rows of a large image are
  // shared among threads.
  template <class W = double, class Out = float, class Fn, class... Images>
  static Image map_pixels(Fn fn, const Image& first, const Images&... rest);

 private:
  // ValueError naming input image 1 and input image `number` when `other`
  // differs from `first` in shape.
  static void check_same_shape(const Image& first, const Image& other, size_t number);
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

template <class W, class Out, class Fn, class... Images>
Image ImageResultOperation::map_pixels(Fn fn, const Image& first, const Images&... rest) {
  static_assert(std::is_same_v<Out, float> || std::is_same_v<Out, double>);
  constexpr size_t kInputs = 1 + sizeof...(Images);
  const Image* inputs[kInputs] = {&first, &rest...};
  for (size_t i = 1; i < kInputs; ++i) check_same_shape(first, *inputs[i], i + 1);
  const int channels = std::max(first.channels(), 1);
  const size_t n = static_cast<size_t>(first.cols()) * static_cast<size_t>(channels);
  const bool single = std::is_same_v<Out, float>;
  Image out(cv::Mat(first.rows(), first.cols(), CV_MAKETYPE(single ? CV_32F : CV_64F, channels)),
            single ? DType::Float32 : DType::Float64);
  if (first.empty()) return out;
  const int64_t work = static_cast<int64_t>(n) * static_cast<int64_t>(kInputs);
  // Inputs whose pixels are not made yet (deferred) are read block by block
  // of rows: none of them is made whole.
  if (!(first.holds_pixels() && (rest.holds_pixels() && ...))) {
    cv::Mat& whole = out.mutable_mat();
    const int block = Image::block_rows(first.cols(), whole.type());
    const int blocks = (first.rows() + block - 1) / block;
    arr::for_rows(
        blocks,
        [&](int b0, int b1) {
          for (int b = b0; b < b1; ++b) {
            const cv::Range rows(b * block, std::min(first.rows(), (b + 1) * block));
            const Image part =
                map_pixels<W, Out>(fn, first.row_block(rows), rest.row_block(rows)...);
            part.mat().copyTo(whole.rowRange(rows));
          }
        },
        work * block);
    return out;
  }
  // Rows of the element types `tags` (one per input), read where they lie.
  auto map_rows = [&](int r0, int r1, auto... tags) {
    using Types = std::tuple<decltype(tags)...>;
    for (int r = r0; r < r1; ++r) {
      Out* o = out.mutable_row<Out>(r);
      [&]<size_t... I>(std::index_sequence<I...>) {
        const std::tuple rows{inputs[I]->template row<std::tuple_element_t<I, Types>>(r)...};
        for (size_t c = 0; c < n; ++c) o[c] = fn(static_cast<W>(std::get<I>(rows)[c])...);
      }
      (std::make_index_sequence<kInputs>{});
    }
  };
  const bool same_type = ((rest.dtype() == first.dtype()) && ...);
  if (same_type) {
    arr::visit_dtype(first.dtype(), [&](auto tag) {
      arr::for_rows(
          first.rows(),
          [&](int r0, int r1) { map_rows(r0, r1, tag, (static_cast<void>(rest), tag)...); }, work);
    });
    return out;
  }
  // Maps and frames (each float32 or uint16) are read where they lie.
  if (detail::with_map_types<kInputs>(inputs, [&](auto... tags) {
        arr::for_rows(
            first.rows(), [&](int r0, int r1) { map_rows(r0, r1, tags...); }, work);
      })) {
    return out;
  }
  // Another mix: each input in rows of W.
  arr::for_rows(
      first.rows(),
      [&](int r0, int r1) {
        std::vector<W> buffer(kInputs * n);
        for (int r = r0; r < r1; ++r) {
          for (size_t i = 0; i < kInputs; ++i) {
            W* b = &buffer[i * n];
            arr::visit_dtype(inputs[i]->dtype(), [&](auto tag) {
              const auto* p = inputs[i]->template row<decltype(tag)>(r);
              for (size_t c = 0; c < n; ++c) b[c] = static_cast<W>(p[c]);
            });
          }
          Out* o = out.mutable_row<Out>(r);
          [&]<size_t... I>(std::index_sequence<I...>) {
            for (size_t c = 0; c < n; ++c) o[c] = fn(buffer[I * n + c]...);
          }
          (std::make_index_sequence<kInputs>{});
        }
      },
      work);
  return out;
}

}  // namespace vx

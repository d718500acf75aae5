#pragma once
// The frame shared by the per-pixel induction parameter operations (VJ, VI,
// delta R0, the performance indices, the 1 - a/b complements): class
// attributes, the seven parameters, the contrast bounds and clip, and the
// arguments and failure texts of the result record (image_result.h) that
// a parameter image becomes.
//
// A member derives from InductionImageOperation, declares its own class
// attributes and parameters (induction_parameters()), computes its image
// and bounds and hands them to finish_record(), all inside guarded_run():
//
//   ResultRecord VJ::do_run(const CaptureSet& capture, const ResultMap*, const ParamMap& params) {
//     const FrameRunArgs args = read_frame_args(params);
//     return guarded_run(texts(), [&] {
//       return finish_record(capture, texts(), args,
//                            _calculate_vj(capture, args.apply_automatic_contrast(),
//                                          args.value_range()));
//     });
//   }
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "core/source_location.h"
#include "core/value.h"
#include "operations/result/image_result.h"

namespace vx {

class CaptureSet;
class Measurement;

// The texts of one member from its operation key, the label used in titles
// and messages ("VJ") and the stem of its picture names ("vj"). A failure
// is logged as its record's text.
struct InductionTexts : ResultTexts {
  InductionTexts(std::string key, std::string label_text, const std::string& stem);

  std::string label;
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
class FrameRunArgs final : public ResultArgs {
 public:
  explicit FrameRunArgs(ParamReader reader) : reader_(std::move(reader)) {}

  bool apply_automatic_contrast() const;
  Value value_range() const;  // checked where it is used
  // TypeError for a value that is not text.
  std::string colormap_name() const override;
  // TypeError for a value that is not a number; truncated toward zero and
  // held to the declared bounds.
  int64_t stretch() const override;
  bool include_histogram() const override;
  bool include_csv() const override;
  // ValueError outside the declared 10..1000.
  int64_t bins() const override;

 private:
  ParamReader reader_;
};

class InductionImageOperation : public ImageResultOperation {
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

  // The run arguments of `params`; nothing is read yet. An absent one takes
  // its declared default, or its entry in `call_defaults` where the member's
  // run states one of its own. bins is held to its declared bounds when it
  // is read.
  FrameRunArgs read_frame_args(const ParamMap& params, ParamMap call_defaults = {}) const;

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

  // image_record() of the image over its contrast bounds.
  ResultRecord finish_record(const CaptureSet& capture, const InductionTexts& texts,
                             const FrameRunArgs& args, const InductionImage& result) const;

  // Runs `body` under the member's failure handler: any error gives
  // failure_record(), logged as "Failed to calculate <label>: <text>" from
  // the caller's file.
  template <class Body>
  static ResultRecord guarded_run(const InductionTexts& texts, Body&& body,
                                  vx::SourceLocation loc = vx::SourceLocation::current());
};

// ---- templates ----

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

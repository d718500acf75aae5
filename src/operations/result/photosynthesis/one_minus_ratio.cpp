/*
 * Takes two named frames of the PSD measurement through the pixel formula, the contrast bounds and
 * the record builder. The arguments are read before guarded_run is entered, so an exception from
 * reading them reaches the caller instead of becoming this run's error record. Everything after
 * that runs inside the guarded lambda, where a missing measurement throws and a missing frame
 * returns its failure record directly.
 */
#include "operations/result/photosynthesis/one_minus_ratio.h"

#include <limits>
#include <optional>

#include "capture/capture_group.h"
#include "core/errors.h"

namespace vx {

Image one_minus_ratio_image(const Image& a, const Image& b) {
  return InductionImageOperation::map_pixels(
      [](double num, double den) {
        const float d = static_cast<float>(den);
        // The negated comparisons also reject NaN, which fails both tests. The order is tested on
        // the stored doubles, but the sign on the narrowed float, because a tiny positive double
        // can round to 0 and would then be divided by. With a = 200 and b = 800 the result is 1 -
        // 0.25 = 0.75.
        if (!(den > num) || !(d > 0.0f)) return std::numeric_limits<float>::quiet_NaN();
        const float ratio = static_cast<float>(num) / d;
        return 1.0f - ratio;
      },
      a, b);
}

ResultRecord run_one_minus_ratio(const InductionImageOperation& op, const CaptureSet& capture,
                                 const ParamMap& params, const OneMinusRatio& ratio,
                                 vx::SourceLocation loc) {
  // The run's own value range is two whole numbers, the parameter list's two reals.
  const FrameRunArgs args =
      op.read_frame_args(params, {{"value_range", InductionImageOperation::whole_unit_range()}});
  const InductionTexts& texts = ratio.texts;
  return InductionImageOperation::guarded_run(
      texts,
      [&]() -> ResultRecord {
        const Measurement* psd = capture.get_measurement("PSD");
        if (!psd) {
          throw ValueError("PSD measurement not found in capture for " + texts.label +
                           " calculation");
        }
        const std::optional<Image> a = InductionImageOperation::fetch_frame(*psd, ratio.numerator);
        const std::optional<Image> b =
            InductionImageOperation::fetch_frame(*psd, ratio.denominator);
        if (!a || !b) {
          return ResultRecord::failure("Required images (" + ratio.numerator + ", " +
                                       ratio.denominator + ") not found in PSD measurement for " +
                                       texts.label + " calculation");
        }
        const InductionImage result = InductionImageOperation::bounded(
            one_minus_ratio_image(*a, *b), args.apply_automatic_contrast(), args.value_range(),
            ratio.fallback);
        return op.finish_record(capture, texts, args, result);
      },
      loc);
}

}  // namespace vx

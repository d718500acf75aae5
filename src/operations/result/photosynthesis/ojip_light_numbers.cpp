/*
 * Computes one number, the average Fq'/Fm' of a light-adapted capture. do_run takes Fs' and Fm'
 * from the first listed measurement type that yields both, converts them to int32, checks the
 * shapes and averages each frame over the same pixels. The result is (Fm' - Fs') / Fm' of those
 * two means. Missing frames, a mask without usable pixels and exceptions come back as failure
 * records.
 */
#include "operations/result/photosynthesis/ojip_light_numbers.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {
namespace {

constexpr const char* kLogName = "NumericalResultsForOJIPLightMeasurements";

// Round half to even in place of a real-valued frame, then int32 (the
// truncating conversion; a non-finite value becomes 0).
template <class T>
Image rounded_to_int32(const Image& img) {
  // The clone gives the rounding its own pixels to overwrite, so the caller's frame keeps its
  // values.
  cv::Mat m = img.mat().clone();
  const int n = m.cols * m.channels();
  for (int r = 0; r < m.rows; ++r) {
    T* p = m.ptr<T>(r);
    // In the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. Rounding first matters because
    // the int32 conversion alone would turn 2.9 into 2.
    for (int i = 0; i < n; ++i) p[i] = static_cast<T>(std::nearbyint(p[i]));
  }
  return arr::astype(Image(m, img.dtype()), DType::Int32);
}

Image frame_as_int32(const Image& img, bool round_first) {
  if (round_first && img.dtype() == DType::Float32) return rounded_to_int32<float>(img);
  if (round_first && img.dtype() == DType::Float64) return rounded_to_int32<double>(img);
  return arr::astype(img, DType::Int32);
}

void check_shapes(const Image& fs, const Image& fm, const std::optional<Image>& mask) {
  // masked_means reads one sample per column from both frames with the same row and column, so
  // they must be single-channel and equal in size.
  if (fs.channels() != 1 || fm.channels() != 1 || !fs.same_size(fm)) {
    throw ValueError("Fs' and Fm' frames differ in shape: " + fs.shape_text() + " and " +
                     fm.shape_text());
  }
  if (mask && (mask->channels() != 1 || !mask->same_size(fs))) {
    throw ValueError("Mask shape " + mask->shape_text() + " does not match the frame shape " +
                     fs.shape_text());
  }
}

struct Means {
  // NaN stands for "no pixel accepted". It fails the `means.fm > 0` test in do_run, which then
  // writes "n.a.".
  double fs = std::numeric_limits<double>::quiet_NaN();
  double fm = std::numeric_limits<double>::quiet_NaN();
};

// Means of Fs' and Fm' over the pixels `select(r, c, fs, fm)` accepts; NaN
// for both when none does. Sums are exact in 64-bit integers.
template <class Select>
Means masked_means(const Image& fs, const Image& fm, Select select) {
  int64_t sum_fs = 0;
  int64_t sum_fm = 0;
  int64_t count = 0;
  for (int r = 0; r < fs.rows(); ++r) {
    const int32_t* s = fs.row<int32_t>(r);
    const int32_t* m = fm.row<int32_t>(r);
    for (int c = 0, c_end = fs.cols(); c < c_end; ++c) {
      if (!select(r, c, s[c], m[c])) continue;
      sum_fs += s[c];
      sum_fm += m[c];
      ++count;
    }
  }
  Means out;
  if (count > 0) {
    out.fs = static_cast<double>(sum_fs) / static_cast<double>(count);
    out.fm = static_cast<double>(sum_fm) / static_cast<double>(count);
  }
  return out;
}

}  // namespace

std::vector<OperationParameter> NumericalResultsForOJIPLightMeasurements::_parameters() {
  return {OperationParameter(
      {.name = "averaged_fqprime_over_fmprime",
       .param_type = ParameterType::BOOL,
       .default_value = true,
       .description =
           "Calculate the average Fq'/Fm' ratio across the image (requires Fq' and Fm' bands)"})};
}

const std::vector<NumericalResultsForOJIPLightMeasurements::FrameSource>&
NumericalResultsForOJIPLightMeasurements::measurement_configs() {
  // The order is the priority: if PMT and PSL both hold a full pair, PMT is used.
  static const std::vector<FrameSource> configs = {
      {"PMT", "LightAdapted_Fs_prime", "LightAdapted_Fm_prime"},
      {"PSL", "Fs_prime", "Fm_prime"},
      {"NPQ", "Fs_prime", "Fm_prime"},
      {"PML", "Fs_prime", "Fm_prime"},
  };
  return configs;
}

ResultRecord NumericalResultsForOJIPLightMeasurements::do_run(const CaptureSet& source_capture,
                                                              const ResultMap*,
                                                              const ParamMap& params) {
  try {
    ResultRecord record;
    record.agg_batch_numerical = ValueMap{};

    if (!read_params(params).flag("averaged_fqprime_over_fmprime")) {
      const std::string msg = "No numerical results selected for calculation.";
      logger.info(msg);
      return ResultRecord::failure(msg);
    }

    // Both frames come from the first type that holds both: an Fs' of one
    // type is never paired with an Fm' of another.
    std::optional<Image> fs_prime;
    std::optional<Image> fm_prime;
    std::string used_type;
    for (const FrameSource& source : measurement_configs()) {
      if (!source_capture.has_measurement(source.type_code)) continue;
      try {
        std::optional<Image> fs = source_capture.get_image(source.type_code, source.fs_prime);
        std::optional<Image> fm = source_capture.get_image(source.type_code, source.fm_prime);
        // A type with only one of the two frames is skipped and the search goes on.
        if (fs && fm) {
          fs_prime = std::move(fs);
          fm_prime = std::move(fm);
          used_type = source.type_code;
          break;
        }
      } catch (const std::exception&) {
        // A type whose frames cannot be read is passed over.
      }
    }

    if (!fs_prime || !fm_prime) {
      std::vector<std::string> group;
      const RequiredMeasurements required = *attributes()._required_measurements;
      for (const auto& member : required.any_of) {
        group.push_back(std::get<std::string>(member));
      }
      return ResultRecord::failure(
          "Required bands (Fs', Fm') not found. Need one of: " + text::join(group, ", ") +
          ". Available: " + text::join(source_capture.get_measurement_types(), ", "));
    }

    logger.debug("Fq'Fm' Using measurement type: " + used_type);

    // Fs' is rounded while Fm' is only truncated, so a real-valued 812.6 becomes 813 in Fs' but
    // 812 in Fm'. Integer frames are not affected by the difference.
    const Image fs = frame_as_int32(*fs_prime, true);
    const Image fm = frame_as_int32(*fm_prime, false);
    const std::optional<Image>& mask = source_capture.mask();
    // Has to run before the averaging, which indexes the frames and the mask without checking
    // bounds.
    check_shapes(fs, fm, mask);

    std::optional<Image> mask_bool;
    if (mask) mask_bool = arr::astype(*mask, DType::Bool);

    Means means;
    // A missing mask and one with no pixel set are treated alike: the whole image is averaged,
    // leaving out pixels with Fm' not above 0 or Fs' below 0.
    if (!mask_bool || arr::count_nonzero(*mask_bool) == 0) {
      logger.warning(std::string(kLogName) +
                     ": Source capture mask has no valid pixels, calculating averages over "
                     "entire image.");
      means = masked_means(fs, fm, [](int, int, int32_t s, int32_t m) { return m > 0 && s >= 0; });
    } else {
      const Image& sel = *mask_bool;
      bool any = false;
      means = masked_means(fs, fm, [&](int r, int c, int32_t, int32_t m) {
        const bool take = sel.row<uint8_t>(r)[c] != 0 && m > 0;
        // Records whether a pixel was accepted, so a mask lying wholly on pixels without signal
        // ends in a failure and not in "n.a.".
        any = any || take;
        return take;
      });
      if (!any) {
        logger.warning(std::string(kLogName) + ": Mask has no pixels with Fm' > 0");
        return ResultRecord::failure("Mask has no valid pixels with Fm' > 0");
      }
    }

    Value value;
    if (means.fm > 0) {
      // This is a ratio of means, not a mean of pixel ratios. Pixels with Fs' 400, Fm' 1000 and
      // Fs' 300, Fm' 500 have means 350 and 750 and give 0.5333; averaging their own ratios 0.6
      // and 0.4 would give 0.5.
      value = text::round((means.fm - means.fs) / means.fm, 4);
    } else {
      // Reached when the whole-image pass accepts no pixel and the mean is still NaN; the masked
      // pass has already returned a failure in that case.
      logger.warning(std::string(kLogName) + ": Cannot calculate Fq'/Fm' - Fm' mean is zero");
      value = "n.a.";
    }
    (*record.agg_batch_numerical)["Average Fq'/Fm'"] = std::move(value);
    return record;
  } catch (const std::exception& e) {
    logger.error(std::string("Error in ") + kLogName + ": " + e.what());
    return ResultRecord::failure(std::string("An error occurred during calculation: ") +
                                 error_text(e));
  }
}

OperationModule ojip_light_numbers_module() {
  return result_operation_module<NumericalResultsForOJIPLightMeasurements>("photosynthesis",
                                                                           "ojip_light_numbers");
}

}  // namespace vx

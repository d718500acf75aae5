/*
 * Makes a mask from one single-channel image of a capture by Otsu's method. do_apply parses the
 * parameters, fetches the image named by the channel text and has the relevant pixels reduced to a
 * range and a 256-bin histogram. The Otsu level is found on that 0..255 scale, shifted by the
 * bias, mapped back to the image's own values and compared with every pixel. If no pixel passes,
 * the median and then the mean of the whole image are tried, and the result goes through the
 * shared post-processing. A malformed channel or an image that cannot be fetched is recorded as a
 * step failure and yields an empty mask.
 */
#include "operations/mask/segmentation/auto_mask.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

constexpr const char* kPrefix = "AutomaticSegmentation.apply: ";
constexpr const char* kOtsuPrefix = "AutomaticSegmentation._get_otsu_threshold: ";
constexpr const char* kEmpty =
    "No pixels remained after Otsu thresholding. Try adjusting the threshold bias or channel.";

// Must list the same names that do_apply stores from its parsed values. A name missing here would
// let the caller's raw value overwrite the parsed one, and a name listed here but not stored there
// would be lost from current_parameters.
const char* const kOwnNames[] = {"input_channel",     "threshold_bias", "remove_small_objects",
                                 "min_object_size",   "fill_holes",     "max_hole_size",
                                 "remove_one_pixels", "invert"};

bool own_name(const std::string& name) {
  for (const char* n : kOwnNames)
    if (name == n) return true;
  return false;
}

// The pixels the threshold is computed from: inside `mask` (zeros
// included), else those greater than zero; all pixels when none qualify.
// What the threshold needs of them, gathered on the image's own element
// type: their range and the histogram of their values scaled onto 0..255
// (integers of up to 16 bits are counted by value first and then folded
// onto the 256 bins: the same bins, each value scaled once).
struct Relevant {
  // Equals the sum of the bins, and otsu_level relies on that when it turns counts into shares. In
  // the fallback it is the number of all pixels.
  size_t count = 0;
  double lo = 0, hi = 0;  // NaN when a relevant value is NaN
  std::array<int64_t, 256> bins{};
};

void log_relevant_count(size_t count, bool masked, bool log) {
  if (!log) return;
  logger.debug(
      std::string(kOtsuPrefix) + "Using " + std::to_string(count) +
      (masked ? " masked pixels for Otsu calculation" : " non-zero pixels for Otsu calculation"));
  if (count == 0) {
    logger.warning(std::string(kOtsuPrefix) + "No valid pixels found, using entire image");
  }
}

// Integers of up to 16 bits, in blocks of rows in parallel (counts and
// extremes do not depend on the order): one pass finds the range and the
// count of the relevant pixels (and of all, for the fallback), a second
// bins them, each value scaled onto 0..255 as it comes.
template <class T>
Relevant gather_relevant_small_integers(const Image& image, const cv::Mat* inside, bool log) {
  // An empty range starts with its limits crossed, lo at the type's maximum and hi at its minimum,
  // so the first value replaces both and merging in a block without relevant pixels changes
  // nothing.
  struct Range {
    size_t count = 0;
    T lo = std::numeric_limits<T>::max();
    T hi = std::numeric_limits<T>::lowest();
    void add(T v) {
      ++count;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    void add(const Range& o) {
      count += o.count;
      lo = std::min(lo, o.lo);
      hi = std::max(hi, o.hi);
    }
  };
  // Both ranges are gathered in the same pass, so falling back to the whole image costs no further
  // scan.
  Range relevant, all;
  std::mutex merge;
  const int cols = image.cols();
  arr::for_rows(
      image.rows(),
      [&](int r0, int r1) {
        // Each block counts into its own ranges and takes the lock once at its end, so the threads
        // do not contend for it at each pixel.
        Range in, every;
        for (int r = r0; r < r1; ++r) {
          const T* p = image.row<T>(r);
          const uint8_t* m = inside ? inside->ptr<uint8_t>(r) : nullptr;
          for (int c = 0; c < cols; ++c) {
            if (m ? m[c] != 0 : p[c] > T(0)) in.add(p[c]);
            every.add(p[c]);
          }
        }
        std::lock_guard<std::mutex> lock(merge);
        relevant.add(in);
        all.add(every);
      },
      cols);
  log_relevant_count(relevant.count, inside != nullptr, log);
  const bool use_all = relevant.count == 0;  // every pixel then
  const Range& chosen = use_all ? all : relevant;
  Relevant out;
  out.count = chosen.count;
  // `all` has seen every pixel, so a zero here means that the image itself has none.
  if (out.count == 0) {
    throw ValueError("No pixels to threshold: the channel image is empty");
  }
  out.lo = static_cast<double>(chosen.lo);
  out.hi = static_cast<double>(chosen.hi);
  // With a single value the span is zero and the scaling below would divide by it, so every pixel
  // goes into one bin instead.
  if (!(out.hi > out.lo)) {
    out.bins[128] = static_cast<int64_t>(out.count);
    return out;
  }
  // The bin of every value in the range, scaled once.
  const double span = out.hi - out.lo;
  // The table is indexed by the distance from the smallest value, which also suits signed types:
  // with a range of -5 to 10, the value -5 has index 0 and the table 16 entries.
  const int first = static_cast<int>(chosen.lo);
  std::vector<uint8_t> bin_of(static_cast<size_t>(static_cast<int>(chosen.hi) - first) + 1);
  for (size_t k = 0; k < bin_of.size(); ++k) {
    const double v = static_cast<double>(static_cast<T>(first + static_cast<int>(k)));
    // The conversion cuts off, it does not round. In a range of 1000 to 3000 the value 2000 gives
    // 0.5 * 255 = 127.5 and lands in bin 127, while 3000 gives exactly 255.
    bin_of[k] = static_cast<uint8_t>((v - out.lo) / span * 255.0);
  }
  arr::for_rows(
      image.rows(),
      [&](int r0, int r1) {
        std::array<int64_t, 256> bins{};
        for (int r = r0; r < r1; ++r) {
          const T* p = image.row<T>(r);
          const uint8_t* m = inside ? inside->ptr<uint8_t>(r) : nullptr;
          for (int c = 0; c < cols; ++c) {
            // Has to select exactly the pixels of the first pass. The table covers only their
            // range, so any other pixel could index outside it.
            if (!use_all && !(m ? m[c] != 0 : p[c] > T(0))) continue;
            ++bins[bin_of[static_cast<size_t>(static_cast<int>(p[c]) - first)]];
          }
        }
        // The blocks add up their own histograms under the lock; integer sums come out the same in
        // whatever order the threads finish.
        std::lock_guard<std::mutex> lock(merge);
        for (size_t b = 0; b < bins.size(); ++b) out.bins[b] += bins[b];
      },
      cols);
  return out;
}

template <class T>
Relevant gather_relevant(const Image& image, const cv::Mat* inside, bool log) {
  // For these types the lookup table has at most 65536 entries. Wider integers and floating-point
  // types scale each pixel directly, in the code below.
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    return gather_relevant_small_integers<T>(image, inside, log);
  }
  // A NaN compares false with zero, so without a mask it is not relevant. It can still enter
  // through the mask or through the fallback to all pixels.
  auto selected = [&](int r, int c, T v) {
    if (inside) return inside->ptr<uint8_t>(r)[c] != 0;
    return v > T(0);
  };
  Relevant out;
  bool any_nan = false;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  // Resets the count but not lo and hi. That is enough because the second scan runs only when the
  // first selected nothing, so both are still at their infinite starting values.
  const auto scan = [&](bool all) {
    out.count = 0;
    for (int r = 0; r < image.rows(); ++r) {
      const T* p = image.row<T>(r);
      for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
        if (!all && !selected(r, c, p[c])) continue;
        ++out.count;
        const double v = static_cast<double>(p[c]);
        // std::min and std::max as called here keep the old limit when the new value is NaN, so
        // without this flag a NaN would leave no trace in the range.
        if (std::isnan(v)) any_nan = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  };
  scan(false);
  log_relevant_count(out.count, inside != nullptr, log);
  const bool all = out.count == 0;
  if (all) scan(true);
  if (out.count == 0) {
    throw ValueError("No pixels to threshold: the channel image is empty");
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With both limits NaN the comparison below is false and the single-bin branch is taken, which
  // keeps a NaN from being converted to a bin number.
  out.lo = any_nan ? nan : lo;
  out.hi = any_nan ? nan : hi;
  if (!(out.hi > out.lo)) {
    out.bins[128] = static_cast<int64_t>(out.count);
    return out;
  }
  const double span = out.hi - out.lo;
  // The same formula as the table of the small integer types, so equal values in an equal range
  // fall into the same bin whichever path they take.
  auto bin_of = [&](double v) { return static_cast<uint8_t>((v - out.lo) / span * 255.0); };
  for (int r = 0; r < image.rows(); ++r) {
    const T* p = image.row<T>(r);
    for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
      if (all || selected(r, c, p[c])) ++out.bins[bin_of(static_cast<double>(p[c]))];
    }
  }
  return out;
}

Relevant relevant_pixels(const Image& image, const std::optional<Image>& mask, bool log) {
  cv::Mat inside;
  if (mask) {
    // The gathering functions read the mask at the image's own coordinates without any check, so
    // the shapes have to be compared first.
    segmentation::check_mask_shape(*mask, image.rows(), image.cols());
    inside = segmentation::to_u8_mask(*mask).mat();
  }
  Relevant out;
  // The visitor passes a value of the image's element type, and decltype(tag) uses it to choose
  // the matching instance of the template.
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    out = gather_relevant<decltype(tag)>(image, mask ? &inside : nullptr, log);
  });
  return out;
}

// OpenCV's Otsu level of 8-bit values with these counts, computed as
// cv::threshold computes it from the histogram of the values it is given
// (the same arithmetic in the same order), without laying the values out.
double otsu_level(const std::array<int64_t, 256>& bins, size_t count) {
  constexpr int kBins = 256;
  const double scale = 1. / static_cast<double>(static_cast<int>(count));
  double mu = 0;
  // Sums level times count; multiplied by the scale this becomes the mean of all binned values,
  // from which the upper class's mean is derived in the loop.
  for (int i = 0; i < kBins; ++i) mu += i * static_cast<double>(bins[static_cast<size_t>(i)]);
  mu *= scale;
  double mu1 = 0, q1 = 0;
  double max_sigma = 0, max_val = 0;
  for (int i = 0; i < kBins; ++i) {
    const double p_i = static_cast<double>(bins[static_cast<size_t>(i)]) * scale;
    // mu1 is the mean of the lower class. Multiplying by the old share q1 turns it back into a
    // weighted sum, to which the next bin can be added before dividing by the new share.
    mu1 *= q1;
    q1 += p_i;
    const double q2 = 1. - q1;
    // Skips levels that leave one of the two classes practically empty, where the divisions by q1
    // or q2 would be by zero or nearly so. A histogram with a single filled bin skips them all and
    // returns 0.
    if (std::min(q1, q2) < FLT_EPSILON || std::max(q1, q2) > 1. - FLT_EPSILON) continue;
    mu1 = (mu1 + i * p_i) / q1;
    const double mu2 = (mu - q1 * mu1) / q2;
    // The between-class variance: large when both classes are well filled and their means lie far
    // apart.
    const double sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
    // The strict comparison keeps the lowest of several equally good levels. With half the pixels
    // in bin 0 and half in bin 255, every level from 0 to 254 scores the same and the result is 0.
    if (sigma > max_sigma) {
      max_sigma = sigma;
      max_val = i;
    }
  }
  return max_val;
}

// 0/255 mask of the pixels at or above `threshold` (below it when `below`),
// compared as doubles on the image's own element type.
Image threshold_mask(const Image& image, double threshold, bool below) {
  // Not initialised, because the loops write every pixel. The blocks need no lock since each
  // writes only its own rows.
  cv::Mat out(image.rows(), image.cols(), CV_8U);
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    arr::for_rows(
        image.rows(),
        [&](int r0, int r1) {
          for (int r = r0; r < r1; ++r) {
            const T* p = image.row<T>(r);
            uint8_t* o = out.ptr<uint8_t>(r);
            for (int c = 0, c_end = image.cols(); c < c_end; ++c) {
              const double v = static_cast<double>(p[c]);
              // A value equal to the threshold belongs to the upper side, so the two directions
              // never share a pixel. A NaN fails both comparisons and becomes 0 either way.
              o[c] = (below ? v < threshold : v >= threshold) ? 255 : 0;
            }
          }
        },
        image.cols());
  });
  return Image(out, DType::UInt8);
}

// The Otsu level of the relevant pixels, with the lines that tell about them.
double otsu_of(const Image& image, const Relevant& relevant) {
  const double lo = relevant.lo;
  const double hi = relevant.hi;
  logger.debug(std::string(kOtsuPrefix) +
               "Relevant pixel range: min=" + segmentation::value_text(lo, image.dtype()) +
               ", max=" + segmentation::value_text(hi, image.dtype()));
  // Written as a negation so that NaN limits, for which every comparison is false, get the warning
  // as well.
  if (!(hi > lo)) {
    logger.warning(std::string(kOtsuPrefix) +
                   "Image has uniform values (min=" + segmentation::value_text(lo, image.dtype()) +
                   ", max=" + segmentation::value_text(hi, image.dtype()) +
                   "), using threshold 128");
  }
  return otsu_level(relevant.bins, relevant.count);
}

}  // namespace

std::vector<OperationParameter> AutomaticSegmentation::get_parameters() {
  std::vector<OperationParameter> params{
      segmentation::channel_parameter(),
      OperationParameter({.name = "threshold_bias",
                          .param_type = ParameterType::RANGE,
                          .default_value = 0.0,
                          .min_value = -100.0,
                          .max_value = 100.0,
                          .description = "Threshold bias, -100 to +100: added to the Otsu "
                                         "threshold on the channel's 8-bit (0-255) scale. A "
                                         "positive bias keeps fewer pixels, a negative one more "
                                         "(the other way round with Invert)."}),
  };
  for (auto& p : segmentation::post_processing_parameters()) params.push_back(std::move(p));
  params.push_back(OperationParameter({.name = "info_label",
                                       .param_type = ParameterType::INFO_LABEL,
                                       .default_value = "Ready to apply Otsu thresholding",
                                       .description = "Operation information"}));
  return params;
}

// Returns the level on the 0..255 scale of the histogram, before any bias, and not in the image's
// own values; do_apply does that conversion itself.
double AutomaticSegmentation::_get_otsu_threshold(const Image& image,
                                                  const std::optional<Image>& mask) const {
  return otsu_of(image, relevant_pixels(image, mask, true));
}

std::optional<Image> AutomaticSegmentation::do_apply(const CaptureSet& image_stack,
                                                     const std::optional<Image>& current_mask,
                                                     const ParamMap& params) {
  using namespace segmentation;
  const ParamReader args = read_params(params, post_processing_call_defaults());
  const std::string channel = args.required_text("input_channel", "AutomaticSegmentation.apply");
  const double bias = args.real("threshold_bias");
  const PostProcessing pp = read_post_processing(args);

  // Rebuilt from the parsed values, so current_parameters shows what the step works with and not
  // the raw input. Names this operation does not know are copied over unchanged in the loop below.
  ParamMap stored;
  stored["input_channel"] = channel;
  stored["threshold_bias"] = bias;
  stored["remove_small_objects"] = pp.remove_small_objects;
  stored["min_object_size"] = pp.min_object_size;
  stored["fill_holes"] = pp.fill_holes;
  stored["max_hole_size"] = pp.max_hole_size;
  stored["remove_one_pixels"] = pp.remove_one_pixels;
  stored["invert"] = pp.invert;
  for (const auto& [name, value] : params)
    if (!own_name(name)) stored[name] = value;
  current_parameters = std::move(stored);

  logger.info("Applying automatic segmentation mask on channel: " + channel);
  logger.debug(std::string(kPrefix) + "Parameters - channel=" + channel +
               ", remove_small=" + flag_text(pp.remove_small_objects) + ", min_size=" +
               std::to_string(pp.min_object_size) + ", fill_holes=" + flag_text(pp.fill_holes) +
               ", max_hole_size=" + std::to_string(pp.max_hole_size) + ", remove_pixels=" +
               flag_text(pp.remove_one_pixels) + ", invert=" + flag_text(pp.invert));

  Image empty = image_stack.empty_mask();
  // The first slash divides the text, so "A/B/C" means image "B/C" of measurement "A".
  const size_t slash = channel.find('/');
  if (slash == std::string::npos) {
    const std::string why =
        "Invalid channel format '" + channel + "'. Expected format: 'MEASUREMENT/IMAGE'";
    // A malformed channel does not throw: the reason is logged and recorded, and the chain
    // receives an empty mask.
    logger.error(std::string(kPrefix) + why);
    record_step_failure(why);
    return empty;
  }
  const std::string code = channel.substr(0, slash);
  const std::string image_name = channel.substr(slash + 1);
  logger.info(std::string(kPrefix) + "Using measurement: " + code + ", image: " + image_name);

  std::string unread;  // why the channel's image could not be had
  // The work from fetching the image to the finished mask, handed to segmented below as one
  // callable. It returns nullopt only when the image could not be fetched, and `unread` then holds
  // the reason.
  const auto steps = [&]() -> std::optional<Image> {
    const std::optional<Image> found = fetch_channel_image(
        image_stack, code, image_name, kPrefix,
        std::string(kPrefix) + "Using image '" + image_name + "' from measurement '" + code + "'",
        unread);
    if (!found) return std::nullopt;
    const Image& image = *found;
    // The gathering and threshold loops read one value per column, so an image with several
    // channels must be refused before they run.
    if (image.channels() != 1) {
      throw ValueError("Image '" + image_name + "' of shape " + image.shape_text() +
                       " is not a single-channel image");
    }
    const DType t = image.dtype();

    // The incoming mask narrows only the pixels that the threshold is computed from; the
    // comparison further down still runs over the whole image.
    const Relevant relevant = relevant_pixels(image, current_mask, true);
    const double otsu = otsu_of(image, relevant);
    logger.debug(std::string(kPrefix) + "Otsu threshold: " + text::real(otsu));
    const double lo = relevant.lo;
    const double hi = relevant.hi;
    logger.debug(std::string(kPrefix) + "Image value range: min=" + value_text(lo, t) +
                 ", max=" + value_text(hi, t));

    // The bias acts on the 0..255 scale and the sum is held inside it: a level of 60 with a bias
    // of -100 gives 0. NaN is handled first because it would pass through min and max unchanged.
    // As an example of the mapping that follows, b = 50 in a range of 100 to 610 gives 100 +
    // 51/255 * 510 = 202.
    double b = otsu + bias;
    b = std::isnan(b) ? 255.0 : std::max(std::min(b, 255.0), 0.0);
    logger.debug(std::string(kPrefix) + "Otsu threshold: " + text::real(otsu) + ", after bias (" +
                 text::real(bias) + "): " + text::real(b));
    // The Otsu level is the last bin of the lower class on the 8-bit scale:
    // the threshold is the upper end of that bin, so a background that
    // fills only the lowest bins is never kept as foreground.
    const double T = hi > lo ? lo + (std::min(b + 1.0, 255.0) / 255.0) * (hi - lo) : lo;
    // When the relevant pixels hold one value only, T is that value and the Otsu level and the
    // bias play no part. With NaN limits T is NaN, no pixel passes, and the fallbacks below take
    // over.
    logger.debug(std::string(kPrefix) +
                 "Final threshold value in original scale: " + text::real(T));

    // Shows the threshold in the image's own values. It is written before the fallbacks, so it
    // remains the Otsu figure even when the median or the mean decides in the end.
    const std::string info =
        "Otsu threshold: " + text::fixed(T, 3) + " | Channel: " + code + "/" + image_name;
    update_info_label(info);
    logger.info("AutomaticSegmentation: Updated info_label with: " + info);
    logger.debug("AutomaticSegmentation: current_parameters after update: " +
                 text::repr(Value(current_parameters)));

    Image mask_u8 = threshold_mask(image, T, pp.invert);
    int64_t n = positive_pixels(mask_u8);
    const int64_t total = static_cast<int64_t>(image.total());
    logger.debug(
        std::string(kPrefix) + "Binary mask created, positive pixels: " + std::to_string(n) +
        " out of " + std::to_string(total) + " total pixels (" +
        text::fixed(total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0, 1) +
        "%)");
    // Inverting can lead here: with a single relevant value T equals it, and none of those pixels
    // lies below.
    if (n == 0) {
      // Fallbacks over all pixels, keeping the side `invert` asks for.
      logger.warning(std::string(kPrefix) +
                     "Otsu resulted in empty mask, trying alternative thresholds");
      // Copies every pixel into a vector of doubles, a cost paid only on this path; the median and
      // the mean share the copy.
      const std::vector<double> all = arr::values(image);
      const double median = arr::percentile(all, 50.0);
      mask_u8 = threshold_mask(image, median, pp.invert);
      n = positive_pixels(mask_u8);
      logger.debug(std::string(kPrefix) + "Median threshold (" + text::real(median) +
                   ") resulted in " + std::to_string(n) + " positive pixels");
      // If the mean finds nothing either, the empty mask still goes on to the post-processing.
      if (n == 0) {
        const double mean = arr::mean(all);
        mask_u8 = threshold_mask(image, mean, pp.invert);
        n = positive_pixels(mask_u8);
        logger.debug(std::string(kPrefix) + "Mean threshold (" + text::real(mean) +
                     ") resulted in " + std::to_string(n) + " positive pixels");
      }
    }
    // Up to this point mask_u8 may hold pixels outside the incoming mask, which is why
    // current_mask is passed along with the clean-up settings.
    Image final_mask = finish_mask(mask_u8, pp, current_mask, kPrefix);
    logger.info(std::string(kPrefix) + "Final mask created with " +
                std::to_string(positive_pixels(final_mask)) + " positive pixels");
    return final_mask;
  };
  std::optional<Image> mask =
      segmented(steps, std::string(kPrefix) + "Error processing measurement " + code + " - ",
                "Automatic", kEmpty);
  // No mask means that the image was not available. The step is marked as failed with the reason,
  // and the chain goes on with the empty mask made at the start.
  if (!mask) {
    record_step_failure(unread);
    return empty;
  }
  return mask;
}

OperationModule auto_mask_module() {
  return mask_operation_module<AutomaticSegmentation>("auto_mask");
}

}  // namespace vx

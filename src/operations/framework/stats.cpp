/*
 * Computes statistics over the image elements that a mask selects (mask value above zero), and
 * builds display pictures, channel metrics and NDVI images from bands. Gathering takes two passes:
 * a plan counts what each row contributes, then the rows are copied in parallel to the places the
 * plan gave them. The image form of the index statistics keeps no such array and walks the image
 * twice instead, once for the mean and once for the spread. An all-zero mask means "everything" to
 * the gatherers and the index statistics, but "nothing" to channel analysis and the display
 * picture.
 */
#include "operations/framework/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "operations/framework/result.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The gathering loops index mask and data side by side without further tests, so this has to run
// before them. A one-channel mask fits data with more channels; otherwise the channel counts must
// agree, unless both images are empty.
void check_mask_shape(const Image& data, const Image& mask) {
  const bool fits =
      mask.same_size(data) && (mask.channels() == data.channels() || mask.channels() == 1 ||
                               (mask.empty() && data.empty()));
  if (!fits) {
    throw ValueError("Mask shape " + mask.shape_text() + " does not match array shape " +
                     data.shape_text());
  }
}

// Where the values of each row go in a gather: row r fills
// [offsets[r], offsets[r + 1]). `all`: every element of every row.
struct GatherPlan {
  // When set, `offsets` stays empty and row r starts at r * columns * channels.
  bool all = true;
  // One entry more than there are rows; the last equals `total`.
  std::vector<size_t> offsets;
  size_t total = 0;
};

GatherPlan all_plan(const Image& data) {
  GatherPlan plan;
  plan.total = data.empty() ? 0 : data.total() * static_cast<size_t>(data.channels());
  return plan;
}

// Per row of the (shape-checked) mask: its non-zero elements (as
// count_nonzero counts them) and the data elements it selects (mask value
// above zero, a one-channel mask selecting all channels of its pixels).
GatherPlan selection_plan(const Image& data, const Image& mask) {
  const int rows = mask.rows();
  const int w = mask.cols() * mask.channels();
  // Keeps the factor at 1 or more for an image that reports no channels.
  const int ch = std::max(data.channels(), 1);
  const bool per_pixel = mask.channels() == 1;
  std::vector<int64_t> nonzero(static_cast<size_t>(rows), 0);
  std::vector<size_t> selected(static_cast<size_t>(rows), 0);
  arr::visit_dtype(mask.dtype(), [&](auto mask_tag) {
    using M = decltype(mask_tag);
    // Each block of rows writes only the entries of its own rows, so the threads need no lock.
    arr::for_rows(
        rows,
        [&](int r0, int r1) {
          for (int r = r0; r < r1; ++r) {
            const M* q = mask.row<M>(r);
            int64_t nz = 0;
            size_t on = 0;
            for (int i = 0; i < w; ++i) {
              // The two counts differ for negative or NaN mask values, which are non-zero but
              // select nothing. A mask of -1 throughout is thus a mask that selects no element,
              // not an all-zero one.
              nz += q[i] != 0;
              on += static_cast<double>(q[i]) > 0;
            }
            nonzero[static_cast<size_t>(r)] = nz;
            // A multi-channel mask has the data's channels, one per element.
            selected[static_cast<size_t>(r)] = per_pixel ? on * static_cast<size_t>(ch) : on;
          }
        },
        w);
  });
  int64_t set = 0;
  for (int64_t nz : nonzero) set += nz;
  // An all-zero mask is treated as no mask. selected_values() reads the `all` flag from here to
  // give the opposite answer.
  if (set == 0) return all_plan(data);
  GatherPlan plan;
  plan.all = false;
  // Running sums of the row counts: rows selecting 2, 0 and 3 values give offsets 0, 2, 2, 5 and a
  // total of 5.
  plan.offsets.resize(static_cast<size_t>(rows) + 1);
  size_t at = 0;
  for (int r = 0; r < rows; ++r) {
    plan.offsets[static_cast<size_t>(r)] = at;
    at += selected[static_cast<size_t>(r)];
  }
  plan.offsets[static_cast<size_t>(rows)] = at;
  plan.total = at;
  return plan;
}

// Fills `out` (plan.total values) with the planned elements of `data`, read
// on their own element types, rows in parallel.
void gather_into(const Image& data, const Image* mask, const GatherPlan& plan, double* out) {
  if (data.empty() || plan.total == 0) return;
  const int ch = data.channels();
  const int n = data.cols() * ch;
  arr::visit_dtype(data.dtype(), [&](auto data_tag) {
    using T = decltype(data_tag);
    // Must come before the mask is touched, since `mask` may be null when the plan takes
    // everything.
    if (plan.all) {
      arr::for_rows(
          data.rows(),
          [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) {
              const T* p = data.row<T>(r);
              double* o = out + static_cast<size_t>(r) * static_cast<size_t>(n);
              for (int i = 0; i < n; ++i) o[i] = static_cast<double>(p[i]);
            }
          },
          n);
      return;
    }
    const int mch = mask->channels();
    const bool per_pixel = mch == 1;
    arr::visit_dtype(mask->dtype(), [&](auto mask_tag) {
      using M = decltype(mask_tag);
      arr::for_rows(
          data.rows(),
          [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) {
              const T* p = data.row<T>(r);
              const M* q = mask->row<M>(r);
              // Each row fills its own stretch of `out`, so rows do not collide. The tests below
              // must select just what selection_plan() counted, or a row would write into the next
              // one's stretch.
              double* o = out + plan.offsets[static_cast<size_t>(r)];
              // Shortcut for one channel on both sides; the general loop below would give the same
              // values in the same order.
              if (per_pixel && ch == 1) {
                for (int c = 0, c_end = data.cols(); c < c_end; ++c) {
                  if (static_cast<double>(q[c]) > 0) *o++ = static_cast<double>(p[c]);
                }
                continue;
              }
              for (int c = 0, c_end = data.cols(); c < c_end; ++c) {
                for (int k = 0; k < ch; ++k) {
                  // A one-channel mask gives the same value for each channel k, so a pixel is
                  // taken or left as a whole. Values come out by row, then column, then channel.
                  const double mv = static_cast<double>(per_pixel ? q[c] : q[c * mch + k]);
                  if (mv > 0) *o++ = static_cast<double>(p[c * ch + k]);
                }
              }
            }
          },
          n);
    });
  });
}

GatherPlan masked_plan(const Image& data, const std::optional<Image>& mask) {
  if (!mask) return all_plan(data);
  check_mask_shape(data, *mask);
  // After the shape check, so an empty mask that does not fit the data still throws.
  if (mask->empty()) return all_plan(data);
  return selection_plan(data, *mask);
}

// The elements of `data` where `mask` (already shape-checked) is above zero,
// read on their own element types.
std::vector<double> selected_values(const Image& data, const Image& mask) {
  // Leaves before the plan is made, so an empty image gives no values whatever the mask holds.
  if (data.empty()) return {};
  GatherPlan plan = selection_plan(data, mask);
  if (plan.all) {
    // An all-zero mask selects nothing here.
    return {};
  }
  std::vector<double> out(plan.total);
  gather_into(data, &mask, plan, out.data());
  return out;
}

// `v` must not be empty. NaN is returned by hand because std::min(m, x) keeps m when x is NaN and
// would hide it.
double nan_aware_min(const std::vector<double>& v) {
  double m = v.front();
  for (double x : v) {
    if (std::isnan(x)) return kNaN;
    m = std::min(m, x);
  }
  return m;
}

// Needs a non-empty `v` as well, and returns NaN by hand since std::max(m, x) would also keep m.
double nan_aware_max(const std::vector<double>& v) {
  double m = v.front();
  for (double x : v) {
    if (std::isnan(x)) return kNaN;
    m = std::max(m, x);
  }
  return m;
}

// x * 255 clipped to 0..255 and truncated; float32 multiplies in float32.
template <class T>
uint8_t display_byte(T x) {
  using W = std::conditional_t<std::is_same_v<T, float>, float, double>;
  // For example 0.5 gives 127.5 and ends as 127; there is no rounding.
  const W y = static_cast<W>(x) * static_cast<W>(255);
  if (!(y > 0)) return 0;  // NaN too
  // Values past the range, infinity included, have to be caught before the cast, which is
  // undefined for a real that does not fit.
  if (y >= 255) return 255;
  return static_cast<uint8_t>(y);
}

Image display_bytes(const Image& index_array) {
  Image out = Image::zeros(index_array.rows(), index_array.cols(), DType::UInt8,
                           std::max(index_array.channels(), 1));
  if (index_array.empty()) return out;
  const int n = index_array.cols() * index_array.channels();
  if (index_array.dtype() == DType::Float32) {
    for (int r = 0; r < index_array.rows(); ++r) {
      const float* p = index_array.row<float>(r);
      uint8_t* o = out.mutable_row<uint8_t>(r);
      for (int c = 0; c < n; ++c) o[c] = display_byte(p[c]);
    }
    return out;
  }
  // Other element types go through float64 and get the same factor, so a whole 1 already shows as
  // 255.
  const Image d = arr::astype(index_array, DType::Float64);
  for (int r = 0; r < d.rows(); ++r) {
    const double* p = d.row<double>(r);
    uint8_t* o = out.mutable_row<uint8_t>(r);
    for (int c = 0; c < n; ++c) o[c] = display_byte(p[c]);
  }
  return out;
}

}  // namespace

std::vector<double> masked_values(const Image& data, const std::optional<Image>& mask) {
  const GatherPlan plan = masked_plan(data, mask);
  std::vector<double> out(plan.total);
  // The pointer is null only without a mask, and the plan then takes everything, so gather_into()
  // does not follow it.
  gather_into(data, mask ? &*mask : nullptr, plan, out.data());
  return out;
}

MaskedValues::MaskedValues(size_t n) : size_(n) {
  if (n == 0) return;
  // A matrix counts its columns in int, so up to that limit the values live in a one-row matrix,
  // and a longer run goes to the vector. Either way data_ points at the storage in use.
  if (n <= static_cast<size_t>(std::numeric_limits<int>::max())) {
    pixels_.create(1, static_cast<int>(n), CV_64F);
    data_ = pixels_.ptr<double>();
  } else {
    heap_.resize(n);
    data_ = heap_.data();
  }
}

// Gives the same values in the same order as masked_values(), but in the storage that MaskedValues
// picks by size.
MaskedValues gather_masked_values(const Image& data, const std::optional<Image>& mask) {
  const GatherPlan plan = masked_plan(data, mask);
  MaskedValues out(plan.total);
  gather_into(data, mask ? &*mask : nullptr, plan, out.data());
  return out;
}

// ---- Index statistics ----

namespace {

bool any_nonzero(const Image& mask) {
  bool found = false;
  const int w = mask.cols() * mask.channels();
  arr::visit_dtype(mask.dtype(), [&](auto tag) {
    using M = decltype(tag);
    // The break below leaves only the inner loop; testing `found` here ends the walk over the
    // rows.
    for (int r = 0, rows = mask.rows(); r < rows && !found; ++r) {
      const M* q = mask.row<M>(r);
      for (int i = 0; i < w; ++i) {
        // Counts negative and NaN values as set, as selection_plan() does, so both agree on what
        // an all-zero mask is.
        if (q[i] != 0) {
          found = true;
          break;
        }
      }
    }
  });
  return found;
}

// "<prefix>.average" and "<prefix>.std".
ValueMap statistics_map(const std::string& prefix, double average, double std_dev) {
  ValueMap out;
  out[prefix + ".average"] = average;
  out[prefix + ".std"] = std_dev;
  return out;
}

// Calls `take(value)` for the elements gather_into() would gather, in its
// order, one after the other (so sums over them come out as over the
// gathered values).
template <class Take>
void for_each_planned(const Image& data, const Image* mask, Take&& take) {
  const int ch = data.channels();
  const int cols = data.cols();
  const int n = cols * ch;
  arr::visit_dtype(data.dtype(), [&](auto data_tag) {
    using T = decltype(data_tag);
    // A null mask stands for the plan that takes everything. The caller has to turn an empty or
    // all-zero mask into null first, as it is not tested here.
    if (!mask) {
      for (int r = 0, rows = data.rows(); r < rows; ++r) {
        const T* p = data.row<T>(r);
        for (int i = 0; i < n; ++i) take(static_cast<double>(p[i]));
      }
      return;
    }
    const bool per_pixel = mask->channels() == 1;
    arr::visit_dtype(mask->dtype(), [&](auto mask_tag) {
      using M = decltype(mask_tag);
      for (int r = 0, rows = data.rows(); r < rows; ++r) {
        const T* p = data.row<T>(r);
        const M* q = mask->row<M>(r);
        if (per_pixel) {
          // A one-channel mask selects whole pixels.
          for (int c = 0; c < cols; ++c) {
            // Written as a negation so that a NaN in the mask selects nothing.
            if (!(static_cast<double>(q[c]) > 0)) continue;
            const T* px = p + static_cast<size_t>(c) * static_cast<size_t>(ch);
            for (int k = 0; k < ch; ++k) take(static_cast<double>(px[k]));
          }
        } else {
          // A mask with several channels has as many as the data, so one index serves both rows.
          for (int i = 0; i < n; ++i) {
            if (static_cast<double>(q[i]) > 0) take(static_cast<double>(p[i]));
          }
        }
      }
    });
  });
}

}  // namespace

ValueMap IndexCalculationMixin::_calculate_index_statistics(const Image& index_array,
                                                            const std::optional<Image>& mask,
                                                            const std::string& metric_prefix) {
  // The sums of _index_statistics_of() over the masked values, taken from
  // the image itself: no array of the values, and a deferred image made for
  // this reading alone.
  const Image data = index_array.read_once();
  // Holds the mask for both walks below; `m` points into it.
  std::optional<Image> selecting;
  if (mask) {
    check_mask_shape(data, *mask);
    if (!mask->empty()) {
      selecting = mask->read_once();
      // Dropping an all-zero mask makes the walks take each element, in line with
      // selection_plan().
      if (!any_nonzero(*selecting)) selecting.reset();
    }
  }
  const Image* m = selecting ? &*selecting : nullptr;
  // `count` includes NaN and `numbers` does not. This tells "nothing selected", which gives 0.0,
  // from "only NaN selected", which gives NaN.
  size_t count = 0, numbers = 0;
  double sum = 0;
  if (!data.empty()) {
    for_each_planned(data, m, [&](double x) {
      ++count;
      if (x == x) {  // not NaN
        sum += x;
        ++numbers;
      }
    });
  }
  double average = 0.0;
  double std_dev = 0.0;
  if (count > 0) {
    const double mean = numbers == 0 ? kNaN : sum / static_cast<double>(numbers);
    double spread = kNaN;
    // The mean is also NaN when infinities of both signs meet in the sum; the spread then stays
    // NaN without a second walk.
    if (!std::isnan(mean)) {
      double squares = 0;
      // The second walk needs the finished mean. Values 1, 3 and NaN give count 3, numbers 2, mean
      // 2 and squares 2, so the spread is 1.
      for_each_planned(data, m, [&](double x) {
        if (x == x) squares += (x - mean) * (x - mean);
      });
      // Divides by the count of numbers, not by one less: the population deviation.
      spread = std::sqrt(squares / static_cast<double>(numbers));
    }
    average = text::round(mean, 3);
    std_dev = text::round(spread, 3);
  }
  return statistics_map(metric_prefix, average, std_dev);
}

// Takes values that are already gathered; no values at all give 0.0 for both metrics.
ValueMap IndexCalculationMixin::_index_statistics_of(std::span<const double> values,
                                                     const std::string& metric_prefix) {
  double average = 0.0;
  double std_dev = 0.0;
  if (!values.empty()) {
    const double mean = arr::nan_mean(values);
    average = text::round(mean, 3);
    // The unrounded mean is passed on, so the rounding to three places does not leak into the
    // deviation.
    std_dev = text::round(arr::nan_std(values, mean), 3);
  }
  return statistics_map(metric_prefix, average, std_dev);
}

Image IndexCalculationMixin::_normalize_index_for_display(
    const Image& index_array, const std::function<Image(const Image&)>& normalize_func,
    const std::optional<Image>& mask) {
  Image result = normalize_func ? normalize_func(index_array) : display_bytes(index_array);
  // Without a mask the picture keeps whatever element type `normalize_func` returned; with one it
  // is brought to uint8.
  if (!mask) return result;
  // The mask is compared with the normalised picture, not with the index, because the given
  // function may change the number of channels.
  check_mask_shape(result, *mask);
  Image out = arr::astype(result, DType::UInt8);
  if (out.empty()) return out;
  const Image m = arr::astype(*mask, DType::Float64);
  const int ch = out.channels();
  const bool per_pixel = m.channels() == 1;
  for (int r = 0; r < out.rows(); ++r) {
    uint8_t* o = out.mutable_row<uint8_t>(r);
    const double* q = m.row<double>(r);
    for (int c = 0, c_end = out.cols(); c < c_end; ++c) {
      for (int k = 0; k < ch; ++k) {
        const double mv = per_pixel ? q[c] : q[c * ch + k];
        // Blackens what the mask does not select, NaN mask values included. An all-zero mask
        // therefore gives a black picture, while the statistics would take the whole image.
        if (!(mv > 0)) o[c * ch + k] = 0;
      }
    }
  }
  return out;
}

// ---- Channel analysis ----

ChannelAnalysisMixin::ChannelLookup ChannelAnalysisMixin::_get_channel_from_measurement(
    const CaptureSet& source_capture, const std::string& measurement_type,
    const std::string& channel_name) {
  // Measurement, channel image and mask are looked up in turn, and the first one absent decides
  // the message. On success `found` is filled and `error` is null.
  const Measurement* measurement = source_capture.get_measurement(measurement_type);
  if (!measurement) return {std::nullopt, measurement_type + " measurement not found"};
  std::optional<Image> image = measurement->get_image(channel_name);
  if (!image) {
    return {std::nullopt,
            channel_name + " image not found in " + measurement_type + " measurement"};
  }
  const std::optional<Image>& mask = measurement->mask();
  if (!mask) return {std::nullopt, "Mask not found in " + measurement_type + " measurement"};
  return {std::make_pair(std::move(*image), *mask), std::nullopt};
}

ChannelAnalysisMixin::ChannelAnalysis ChannelAnalysisMixin::_analyze_channel(
    const CaptureSet& source_capture, const std::string& measurement_type,
    const std::string& channel_name, const std::optional<std::string>& metric_prefix) {
  ChannelAnalysis out;
  try {
    ChannelLookup lookup =
        _get_channel_from_measurement(source_capture, measurement_type, channel_name);
    // An empty message is not taken as an error here; the test of `found` below decides then.
    if (lookup.error && !lookup.error->empty()) {
      out.error = *lookup.error;
      return out;
    }
    if (!lookup.found) {
      out.error = "Unexpected error getting " + channel_name + " channel";
      return out;
    }
    // These names refer into `lookup`, which has to stay alive and unchanged while they are used.
    const auto& [image, mask] = *lookup.found;
    // Without a given prefix the channel "Red" yields keys such as "color.red_channel.average".
    const std::string prefix =
        metric_prefix.value_or("color." + text::lower(channel_name) + "_channel");

    // selected_values() relies on a checked shape. A mismatch throws and ends as the error text
    // below.
    check_mask_shape(image, mask);
    const std::vector<double> values = selected_values(image, mask);
    double average = 0.0, min_value = 0.0, max_value = 0.0, std_dev = 0.0;
    // With nothing selected the metrics stay 0.0 with a count of 0, and the extremes, which need
    // at least one value, are not computed.
    if (!values.empty()) {
      average = text::round(arr::mean(values), 3);
      min_value = text::round(nan_aware_min(values), 3);
      max_value = text::round(nan_aware_max(values), 3);
      std_dev = text::round(arr::pop_std(values), 3);
    }
    ValueMap metrics;
    // The average is stored twice, under the bare channel name and under the prefixed key.
    metrics[channel_name] = average;
    metrics[prefix + ".average"] = average;
    // Counts elements: a one-channel mask over a three-channel image adds three for each selected
    // pixel.
    metrics[prefix + ".masked_pixel_count"] = static_cast<int64_t>(values.size());
    metrics[prefix + ".min_value"] = min_value;
    metrics[prefix + ".max_value"] = max_value;
    metrics[prefix + ".std_deviation"] = std_dev;

    const DType t = image.dtype();
    // _convert_image_to_uint16() throws for element types outside this set, so those are cast to
    // uint16 without scaling.
    const bool scaled = dtype_is_float(t) || t == DType::UInt8 || t == DType::UInt16;
    out.image = scaled ? ResultOperation::_convert_image_to_uint16(image)
                       : arr::astype(image, DType::UInt16);
    out.metrics = std::move(metrics);
  } catch (const std::exception& e) {
    // Starts from a blank result, so that a failure halfway leaves no image or metrics beside the
    // error.
    out = ChannelAnalysis{};
    out.error = "Failed to analyze " + text::lower(channel_name) + " channel: " + error_text(e);
  }
  return out;
}

// ---- NDVI ----

namespace {

// The band as float32, divided by its own maximum when that is above 0.
Image normalised_band(const Image& band) {
  // Read from the band in its own element type, before the conversion to float32.
  const double m = arr::minmax_nan(band).second;
  Image f = arr::astype(band, DType::Float32);
  // Also true when the maximum is NaN, zero or negative: the band is returned unscaled, which
  // avoids a division by zero and a change of sign.
  if (!(m > 0)) return f;
  const float divisor = static_cast<float>(m);
  cv::Mat& mat = f.mutable_mat();
  const int n = mat.cols * mat.channels();
  for (int r = 0; r < mat.rows; ++r) {
    float* p = mat.ptr<float>(r);
    // In a band whose maximum is 200, a value of 50 becomes 0.25.
    for (int c = 0; c < n; ++c) p[c] = p[c] / divisor;
  }
  return f;
}

}  // namespace

// Gives (NIR - Red) / (NIR + Red) per element, after each band with a positive maximum has been
// divided by it. Normalised values 0.8 and 0.2 give 0.6 / 1.0 = 0.6. The result depends on the
// brightest element of each band, so a crop can give other values than the full image.
Image NDVIMixin::_calculate_ndvi(const CaptureSet& source_capture) {
  const Image R_nir = source_capture.get_band("NIR");
  const Image R_red = source_capture.get_band("Red");
  if (R_nir.empty() || R_red.empty()) throw ValueError("Required bands (NIR, Red) not found");
  // The loop below walks both bands with one row count and one width, so a smaller band would be
  // read past its end.
  if (!R_nir.same_size(R_red) || R_nir.channels() != R_red.channels()) {
    throw ValueError("NIR band shape " + R_nir.shape_text() + " does not match Red band shape " +
                     R_red.shape_text());
  }
  const Image R_nir_norm = normalised_band(R_nir);
  const Image R_red_norm = normalised_band(R_red);
  Image ndvi = Image::zeros(R_nir.rows(), R_nir.cols(), DType::Float32, R_nir.channels());
  const int n = R_nir.cols() * R_nir.channels();
  for (int r = 0; r < ndvi.rows(); ++r) {
    const float* a = R_nir_norm.row<float>(r);
    const float* b = R_red_norm.row<float>(r);
    float* o = ndvi.mutable_row<float>(r);
    for (int c = 0; c < n; ++c) {
      const float s = a[c] + b[c];
      const float d = a[c] - b[c];
      // Elements that are dark in both bands sum to 0 and are set to 0 instead of being divided.
      const float v = s != 0.0f ? d / s : 0.0f;
      // A NaN or infinity carried over from a band becomes 0, so the returned image holds finite
      // numbers only.
      o[c] = std::isfinite(v) ? v : 0.0f;
    }
  }
  return ndvi;
}

}  // namespace vx

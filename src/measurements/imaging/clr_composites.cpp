// The colour composites of CLRMeasurement other than the display composite.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/errors.h"
#include "measurements/imaging/clr_reading.h"
#include "measurements/imaging/colour_math.h"

namespace vx {
namespace {

using colour::clip01;
using colour::map_rows;

constexpr float kFull = 4095.0f;

// Raises every value to 1 / gamma. Guarded: only for gamma > 0 and not 1;
// unguarded: for any gamma but 1, 0 being a division by zero.
void gamma_step(cv::Mat& img, double gamma, bool guarded) {
  // Gamma 2 gives power 0.5, so 0.25 becomes 0.5. The return for gamma 1 spares a pass over the
  // image that would change nothing.
  if (gamma == 1.0) return;
  // Written as a negated test so that a NaN gamma also returns here and leaves the image as it is.
  if (guarded && !(gamma > 0.0)) return;
  if (gamma == 0.0)
    throw ValueError(
        "Division by zero: the gamma is 0, and each value is raised to the power 1 / gamma");
  const auto power = static_cast<float>(1.0 / gamma);
  colour::for_each_value(img, [power](float* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = std::pow(p[i], power);
  });
}

Image result(cv::Mat m) { return Image(std::move(m), DType::Float32); }

// Each channel scaled by 4095 in float32, then `f` per value, clipped.
template <class F>
Image scaled_per_value(const Image& r, const Image& g, const Image& b, F f, bool clip = true) {
  // The input of `f` is not limited to 0..1: a count of 8190 arrives as 2. With `clip` false the
  // result is stored as it comes.
  return result(map_rows(r, g, b,
                         colour::RowKernel<float>([&](const float* R, const float* G,
                                                      const float* B, float* out, int cols) {
                           for (int c = 0; c < cols; ++c) {
                             const float v[3] = {R[c] / kFull, G[c] / kFull, B[c] / kFull};
                             for (int k = 0; k < 3; ++k) {
                               const float x = f(v[k]);
                               out[3 * c + k] = clip ? clip01(x) : x;
                             }
                           }
                         })));
}

// (x - lo) / max(hi - lo, 1e-6) per channel in double, clipped, as float32.
struct Stretch {
  double lo = 0.0;
  double range = 1.0;
};

// The floor keeps the divisor positive for a flat channel or reversed limits. With lo = hi = 500
// the range is 1e-6, so 500 maps to 0 and 501 clips to 1.
Stretch stretch(double lo, double hi) { return {lo, std::max(hi - lo, 1e-6)}; }

Stretch percentile_stretch(const Image& channel, double lo_q, double hi_q) {
  return stretch(colour::percentile({&channel}, lo_q), colour::percentile({&channel}, hi_q));
}

// With lo 100 and range 200, a value of 150 gives 0.25, while 50 gives -0.25 and is clipped to 0.
Image stretched(const Image& r, const Image& g, const Image& b, const Stretch (&s)[3]) {
  return result(map_rows(r, g, b,
                         colour::RowKernel<double>([&](const double* R, const double* G,
                                                       const double* B, float* out, int cols) {
                           const double* in[3] = {R, G, B};
                           for (int c = 0; c < cols; ++c) {
                             for (int k = 0; k < 3; ++k) {
                               const double x = clip01((in[k][c] - s[k].lo) / s[k].range);
                               out[3 * c + k] = static_cast<float>(x);
                             }
                           }
                         })));
}

// max(x - black, 0) / max(highlight, 1e-6) per channel in double, clipped.
Image black_level_corrected(const Image& r, const Image& g, const Image& b,
                            const double (&black)[3], const double (&top)[3]) {
  // Values below black become 0 before the division. With black 100 and top 400, 300 gives 0.5 and
  // 80 gives 0. `top` is divided by as it comes, so callers must pass it already floored above
  // zero, as highlight_after_black does.
  return result(map_rows(r, g, b,
                         colour::RowKernel<double>([&](const double* R, const double* G,
                                                       const double* B, float* out, int cols) {
                           const double* in[3] = {R, G, B};
                           for (int c = 0; c < cols; ++c) {
                             for (int k = 0; k < 3; ++k) {
                               const double x = std::max(in[k][c] - black[k], 0.0) / top[k];
                               out[3 * c + k] = static_cast<float>(clip01(x));
                             }
                           }
                         })));
}

// The percentile is taken after black is subtracted, so it lies on the same scale as the numerator
// in black_level_corrected. When nearly the whole channel lies at or below black, the percentile
// is 0 and the floor takes over.
double highlight_after_black(const Image& channel, double black) {
  const double hi =
      colour::percentile({&channel}, 99.0, [black](double x) { return std::max(x - black, 0.0); });
  return std::max(hi, 1e-6);
}

}  // namespace

// The limits don't depend on image content, so with the same ranges and gamma a count maps to the
// same output in every image. A gamma of 0 or less is skipped, not an error.
Image CLRMeasurement::combine_rgb_fixed_minmax(const Image& red, const Image& green,
                                               const Image& blue, const RgbRanges& ranges,
                                               double gamma) {
  const Stretch s[3] = {stretch(ranges.red.min, ranges.red.max),
                        stretch(ranges.green.min, ranges.green.max),
                        stretch(ranges.blue.min, ranges.blue.max)};
  Image out = stretched(red, green, blue, s);
  gamma_step(out.mutable_mat(), gamma, true);
  return out;
}

Image CLRMeasurement::_combine_rgb_image(const Image& red_image, const Image& green_image,
                                         const Image& blue_image) {
  const ChannelRange full{0.0, 4095.0};
  return combine_rgb_fixed_minmax(red_image, green_image, blue_image, {full, full, full}, 1.0);
}

Image CLRMeasurement::_combine_rgb_image_luminance_stable(const Image& red_image,
                                                          const Image& green_image,
                                                          const Image& blue_image) {
  return result(map_rows(red_image, green_image, blue_image,
                         colour::RowKernel<float>([](const float* R, const float* G, const float* B,
                                                     float* out, int cols) {
                           for (int c = 0; c < cols; ++c) {
                             const float r = R[c] / kFull, g = G[c] / kFull, b = B[c] / kFull;
                             const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b + 1e-6f;
                             const float boost = std::sqrt(l);
                             out[3 * c] = clip01(r * boost);
                             out[3 * c + 1] = clip01(g * boost);
                             out[3 * c + 2] = clip01(b * boost);
                           }
                         })));
}

Image CLRMeasurement::_combine_rgb_image_matrix(const Image& red_image, const Image& green_image,
                                                const Image& blue_image) {
  // Row k mixes the three inputs into output channel k. The rows sum to 1.15, 1.15 and 1.1, so a
  // grey of 0.5 becomes 0.575, 0.575, 0.55. Negative terms can push a result below 0: pure blue
  // gives red -0.1, which the clip turns into 0.
  static constexpr float m[3][3] = {
      {1.2f, 0.05f, -0.1f}, {0.1f, 1.0f, 0.05f}, {-0.05f, 0.05f, 1.1f}};
  return result(map_rows(red_image, green_image, blue_image,
                         colour::RowKernel<float>([](const float* R, const float* G, const float* B,
                                                     float* out, int cols) {
                           for (int c = 0; c < cols; ++c) {
                             const float r = R[c] / kFull, g = G[c] / kFull, b = B[c] / kFull;
                             for (int k = 0; k < 3; ++k) {
                               out[3 * c + k] = clip01(m[k][0] * r + m[k][1] * g + m[k][2] * b);
                             }
                           }
                         })));
}

// Each channel's share of the sum is multiplied by the mean of the three, so the result lies close
// to a third of the scaled channel: (0.6, 0.3, 0.3) has sum 1.2 and mean 0.4, and gives about
// (0.2, 0.1, 0.1).
Image CLRMeasurement::_combine_rgb_image_chromaticity(const Image& red_image,
                                                      const Image& green_image,
                                                      const Image& blue_image) {
  return result(map_rows(red_image, green_image, blue_image,
                         colour::RowKernel<float>([](const float* R, const float* G, const float* B,
                                                     float* out, int cols) {
                           for (int c = 0; c < cols; ++c) {
                             const float v[3] = {R[c] / kFull, G[c] / kFull, B[c] / kFull};
                             const float sum = v[0] + v[1] + v[2];
                             // The small addend makes a black pixel 0 / 1e-6 = 0 instead of 0 / 0.
                             const float total = sum + 1e-6f;
                             const float l = sum / 3.0f;
                             for (int k = 0; k < 3; ++k) out[3 * c + k] = clip01(v[k] / total * l);
                           }
                         })));
}

// The curve fixes 0 and 1 and lowers what lies between: 0.5 becomes 0.5 * 0.9 = 0.45.
Image CLRMeasurement::_combine_rgb_image_tonecurve(const Image& red_image, const Image& green_image,
                                                   const Image& blue_image) {
  return scaled_per_value(red_image, green_image, blue_image,
                          [](float v) { return v * (0.8f + 0.2f * v); });
}

// A count of 4095 ends at 0.75, and the upper clip only acts above 5460 counts.
Image CLRMeasurement::_combine_rgb_image_darker(const Image& red_image, const Image& green_image,
                                                const Image& blue_image) {
  return scaled_per_value(red_image, green_image, blue_image, [](float v) { return v * 0.75f; });
}

// 1 maps to 0.5 and 3 to 0.75; for counts of 0 and up the result does not exceed 1, so the upper
// clip has nothing to cut.
Image CLRMeasurement::_combine_rgb_image_hdr_reinhard(const Image& red_image,
                                                      const Image& green_image,
                                                      const Image& blue_image) {
  return scaled_per_value(red_image, green_image, blue_image,
                          [](float v) { return v / (1.0f + v); });
}

Image CLRMeasurement::_combine_rgb_image_hdr_log(const Image& red_image, const Image& green_image,
                                                 const Image& blue_image) {
  // log1p(v) / ln 2 is log2(1 + v), so 0 and 1 stay fixed and 3 becomes 2. The output is not
  // clipped, and a count above 4095 gives more than 1.
  const double ln2 = std::log1p(1.0);
  return scaled_per_value(
      red_image, green_image, blue_image,
      [ln2](float v) { return static_cast<float>(static_cast<double>(std::log1p(v)) / ln2); },
      false);
}

// Percentiles 1 and 99 of each channel set its limits, so a few extreme pixels do not decide the
// contrast. The balance between channels can shift, as each gets its own stretch.
Image CLRMeasurement::_combine_rgb_image_auto(const Image& red, const Image& green,
                                              const Image& blue, double gamma) {
  colour::check_channels(red, green, blue);
  const Stretch s[3] = {percentile_stretch(red, 1.0, 99.0), percentile_stretch(green, 1.0, 99.0),
                        percentile_stretch(blue, 1.0, 99.0)};
  Image out = stretched(red, green, blue, s);
  gamma_step(out.mutable_mat(), gamma, true);
  return out;
}

Image CLRMeasurement::_combine_rgb_black_corrected(const Image& red, const Image& green,
                                                   const Image& blue, double gamma) {
  colour::check_channels(red, green, blue);
  const Image* ch[3] = {&red, &green, &blue};
  double black[3], top[3];
  for (int k = 0; k < 3; ++k) {
    // Black must come first, since the highlight is measured after subtracting it.
    black[k] = colour::percentile({ch[k]}, 0.1);
    top[k] = highlight_after_black(*ch[k], black[k]);
  }
  Image out = black_level_corrected(red, green, blue, black, top);
  // Unguarded: gamma 0 throws here, after the composite has been built.
  gamma_step(out.mutable_mat(), gamma, false);
  return out;
}

Image CLRMeasurement::_combine_rgb_shared_black(const Image& red, const Image& green,
                                                const Image& blue, double gamma) {
  colour::check_channels(red, green, blue);
  // One percentile over the pixels of all three channels together, so the same offset is taken
  // from each; the highlights below remain per channel.
  const double shared = colour::percentile({&red, &green, &blue}, 1.0);
  const Image* ch[3] = {&red, &green, &blue};
  const double black[3] = {shared, shared, shared};
  double top[3];
  for (int k = 0; k < 3; ++k) top[k] = highlight_after_black(*ch[k], shared);
  Image out = black_level_corrected(red, green, blue, black, top);
  gamma_step(out.mutable_mat(), gamma, true);
  return out;
}

// Pixels become unit vectors of their raw counts, so a common scale such as 4095 would cancel:
// (300, 400, 0) has length 500 and gives (0.6, 0.8, 0). Dividing by the largest value in the image
// needs a full pass to find it first.
Image CLRMeasurement::_combine_rgb_vector_norm(const Image& red, const Image& green,
                                               const Image& blue, double gamma) {
  cv::Mat out = map_rows(
      red, green, blue,
      colour::RowKernel<float>(
          [](const float* R, const float* G, const float* B, float* o, int cols) {
            for (int c = 0; c < cols; ++c) {
              const float mag = std::max(std::sqrt(R[c] * R[c] + G[c] * G[c] + B[c] * B[c]), 1e-6f);
              o[3 * c] = R[c] / mag;
              o[3 * c + 1] = G[c] / mag;
              o[3 * c + 2] = B[c] / mag;
            }
          }));
  // The largest value over the whole image, NaN when any value is NaN.
  float top = -std::numeric_limits<float>::infinity();
  // Tracked apart from the maximum because std::max(part, NaN) returns `part` and would lose the
  // NaN.
  bool any_nan = false;
  std::mutex top_mutex;
  colour::for_each_value(out, [&](float* p, int n) {
    float part = -std::numeric_limits<float>::infinity();
    bool nan = false;
    for (int i = 0; i < n && !nan; ++i) {
      nan = std::isnan(p[i]);
      part = std::max(part, p[i]);
    }
    std::lock_guard<std::mutex> lock(top_mutex);
    any_nan = any_nan || nan;
    top = std::max(top, part);
  });
  if (any_nan) top = std::numeric_limits<float>::quiet_NaN();
  colour::for_each_value(out, [top](float* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = clip01(p[i] / top);
  });
  gamma_step(out, gamma, true);
  return result(out);
}

Image CLRMeasurement::_combine_rgb_chromaticity_clamped(const Image& red, const Image& green,
                                                        const Image& blue, double gamma) {
  colour::check_channels(red, green, blue);
  const Stretch s[3] = {percentile_stretch(red, 1.0, 99.0), percentile_stretch(green, 1.0, 99.0),
                        percentile_stretch(blue, 1.0, 99.0)};
  Image out = stretched(red, green, blue, s);
  // Pulls dark pixels towards mid grey. The loop steps by whole pixels, so `n` must be a multiple
  // of 3.
  colour::for_each_value(out.mutable_mat(), [](float* p, int n) {
    for (int i = 0; i < n; i += 3) {
      const float luminance = (p[i] + p[i + 1] + p[i + 2]) / 3.0f;
      // At a luminance of 0.02 or more, shadow is 1 and the pixel stays as it is. At 0 it becomes
      // 0.5 grey, and at 0.01 shadow is 0.5, so a value of 0.01 becomes 0.005 + 0.25 = 0.255.
      const float shadow = clip01(luminance / 0.02f);
      for (int k = 0; k < 3; ++k) p[i + k] = clip01(p[i + k] * shadow + 0.5f * (1.0f - shadow));
    }
  });
  // Gamma runs after the blend, so it changes the 0.5 grey too.
  gamma_step(out.mutable_mat(), gamma, false);
  return out;
}

}  // namespace vx

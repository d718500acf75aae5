/*
 * Turns header entries and frames into the values and labels that measurement metadata holds.
 * Header lookups yield a Value that may be none, and both the choice among alternatives and the
 * label text work on such Values. Frame means take an exact integer path for one-channel uint16
 * frames and a general path for the rest, with or without a mask. The functions keep no state
 * between calls.
 */
#include "measurements/imaging/band_values.h"

#include <cmath>
#include <mutex>
#include <opencv2/core.hpp>

#include "capture/header_parser.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/parallel_loops.h"
#include "core/text_form.h"

namespace vx {
namespace {

// A NaN real counts as set, since NaN != 0.0 holds, and so does a value of a kind not tested here.
bool is_set(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_real()) return v.as_real() != 0.0;
  if (v.is_text()) return !v.as_text().empty();
  return true;
}

// Exact sums of a uint16 image, optionally over a 0/1 mask.
struct Sum {
  int64_t total = 0;
  int64_t count = 0;
};

// Each range sums its rows into its own part, and the lock is taken once per range to add it.
// Integer addition makes the result independent of how the rows are split.
Sum uint16_sum(const cv::Mat& img, const cv::Mat* mask) {
  std::mutex m;
  Sum sum;
  parallel_loop(cv::Range(0, img.rows), static_cast<int64_t>(img.rows) * img.cols,
                [&](const cv::Range& range) {
                  Sum part;
                  for (int r = range.start; r < range.end; ++r) {
                    const uint16_t* p = img.ptr<uint16_t>(r);
                    if (mask) {
                      const uint8_t* k = mask->ptr<uint8_t>(r);
                      for (int c = 0; c < img.cols; ++c) {
                        if (k[c]) {
                          part.total += p[c];
                          ++part.count;
                        }
                      }
                    } else {
                      int64_t row = 0;
                      for (int c = 0; c < img.cols; ++c) row += p[c];
                      part.total += row;
                      part.count += img.cols;
                    }
                  }
                  std::lock_guard<std::mutex> lock(m);
                  sum.total += part.total;
                  sum.count += part.count;
                });
  return sum;
}

}  // namespace

Value header_entry(const Header* header, const std::string& prefix, const std::string& suffix) {
  if (!header) return Value();
  return header->get_value(prefix + suffix);
}

// For {0, 12, 30} the result is 12; for {none, 0} it is 0, and for an empty list none.
Value first_set(std::initializer_list<Value> values) {
  Value last;
  for (const Value& v : values) {
    if (is_set(v)) return v;
    last = v;
  }
  return last;
}

std::string label_text(const Value& v, const std::string& fallback) {
  return v.is_null() ? fallback : text::str(v);
}

double frame_mean(const Image& image, const std::optional<Image>& mask) {
  if (mask && !mask->same_size(image)) {
    throw IndexError("boolean index did not match indexed array: mask " + mask->shape_text() +
                     ", image " + image.shape_text());
  }
  cv::Mat keep;
  if (mask) {
    keep = mask->dtype() == DType::Bool ? mask->mat() : arr::astype(*mask, DType::Bool).mat();
  }
  if (image.dtype() == DType::UInt16 && image.channels() == 1) {
    const Sum s = uint16_sum(image.mat(), mask ? &keep : nullptr);
    // Reached when the mask is false everywhere or the image has no pixels; it avoids dividing by
    // a zero count.
    if (s.count == 0) return std::nan("");
    return static_cast<double>(s.total) / static_cast<double>(s.count);
  }
  if (!mask) return arr::mean(arr::values(image));
  const Image keep_image(keep, DType::Bool);
  return arr::nan_mean(arr::values(image, &keep_image));
}

std::string image_names_text(const ImageSet& images) {
  std::vector<std::string> names;
  names.reserve(images.size());
  for (const auto& [name, image] : images) names.push_back(name);
  return text::text_list(names);
}

}  // namespace vx

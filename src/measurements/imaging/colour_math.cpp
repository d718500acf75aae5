/*
 * Builds float32 composites from three single-channel images of any element type, takes linear
 * percentiles over several images, and splits 8-bit composites into HSV and Lab planes. The
 * map_rows overloads share one template that checks the shapes, converts each row and hands it to
 * the caller's kernel, which has to bear calls from several threads at once. percentile chooses
 * between counting and selecting by element type, then interpolates between the two ranked values
 * it gets back. The HSV and Lab functions have OpenCV's tables filled before they convert, and the
 * forms that return planes allocate them and leave the work to the "_into" forms.
 */
#include "measurements/imaging/colour_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx::colour {
namespace {

template <class S, class D>
void convert(const S* s, D* d, int n) {
  // A plain cast without scaling or rounding: a count of 4095 becomes 4095.0f. Integers above 2^24
  // may lose their lowest bits when D is float.
  for (int i = 0; i < n; ++i) d[i] = static_cast<D>(s[i]);
}

template <class D>
void load_any(const Image& img, int r, D* out) {
  // Only the type of the tag matters: it selects the row pointer and the matching convert, so the
  // element type is resolved once a row instead of once a pixel.
  arr::visit_dtype(img.dtype(),
                   [&](auto tag) { convert(img.row<decltype(tag)>(r), out, img.cols()); });
}

template <class T>
cv::Mat map_rows_as(const Image& r, const Image& g, const Image& b, const RowKernel<T>& kernel) {
  // Has to come first: the loop takes rows and cols from r alone and would read outside a smaller
  // g or b.
  check_channels(r, g, b);
  cv::Mat out(r.rows(), r.cols(), CV_32FC3);
  const int cols = r.cols();
  parallel_loop(cv::Range(0, r.rows()), static_cast<int64_t>(r.rows()) * cols,
                [&](const cv::Range& range) {
                  // One buffer for each range, reused for its rows and shared with no other range.
                  // It holds three stretches of cols values: with cols = 640, G starts at 640 and
                  // B at 1280.
                  std::vector<T> buf(static_cast<size_t>(cols) * 3);
                  T* R = buf.data();
                  T* G = R + cols;
                  T* B = G + cols;
                  for (int y = range.start; y < range.end; ++y) {
                    load_row(r, y, R);
                    load_row(g, y, G);
                    load_row(b, y, B);
                    kernel(R, G, B, out.ptr<float>(y), cols);
                  }
                });
  return out;
}

// Order statistics k and k + 1 (clamped) of all elements.
struct Ranked {
  double lo = 0.0;
  double hi = 0.0;
  bool nan = false;
};

// Finds the zero-based ranks k and k2 (k <= k2) without sorting, by adding up a histogram. For the
// values 3, 3, 7, 9 with k = 1 and k2 = 2, the running count is 2 at value 3, so lo = 3, and 3 at
// value 7, so hi = 7. With 65536 bins the images must all be UInt16; otherwise their rows are read
// as single bytes.
Ranked ranked_counts(const std::vector<const Image*>& images, int64_t k, int64_t k2, int bins) {
  std::vector<int64_t> counts(static_cast<size_t>(bins), 0);
  for (const Image* img : images) {
    for (int r = 0; r < img->rows(); ++r) {
      if (bins == 65536) {
        const uint16_t* p = img->row<uint16_t>(r);
        for (int c = 0, c_end = img->cols(); c < c_end; ++c) ++counts[p[c]];
      } else {
        const uint8_t* p = img->row<uint8_t>(r);
        for (int c = 0, c_end = img->cols(); c < c_end; ++c) ++counts[p[c]];
      }
    }
  }
  Ranked out;
  int64_t seen = 0;
  bool lo_found = false;
  for (int v = 0; v < bins; ++v) {
    seen += counts[static_cast<size_t>(v)];
    // Tested before k2 so that one value can serve as both lo and hi; as k <= k2, the break below
    // cannot come before lo is set.
    if (!lo_found && seen > k) {
      out.lo = v;
      lo_found = true;
    }
    if (seen > k2) {
      out.hi = v;
      break;
    }
  }
  return out;
}

// Copies every element into one vector of doubles, so memory grows with the total size of all the
// images, unlike the counting form.
Ranked ranked_values(const std::vector<const Image*>& images, int64_t k, int64_t k2) {
  std::vector<double> all;
  for (const Image* img : images) {
    const size_t start = all.size();
    all.resize(start + img->total());
    double* p = all.data() + start;
    for (int r = 0; r < img->rows(); ++r, p += img->cols()) load_row(*img, r, p);
  }
  Ranked out;
  // NaN has no place in the ordering that nth_element relies on, so it is looked for first and
  // reported through the flag.
  if (std::any_of(all.begin(), all.end(), [](double x) { return std::isnan(x); })) {
    out.nan = true;
    return out;
  }
  auto nth = all.begin() + k;
  std::nth_element(all.begin(), nth, all.end());
  out.lo = *nth;
  // After nth_element nothing behind nth is smaller than it, so the minimum there is rank k + 1.
  // When k2 equals k, nth is the last element and that range is empty, hence the separate case.
  out.hi = k2 == k ? out.lo : *std::min_element(nth + 1, all.end());
  return out;
}

}  // namespace

void check_channels(const Image& a, const Image& b, const Image& c) {
  for (const Image* img : {&a, &b, &c}) {
    if (img->empty() || img->channels() != 1) {
      throw ValueError("A colour channel must be a 2-D array, got shape " + img->shape_text());
    }
  }
  // Green and blue are each compared with red, which also makes them equal to each other.
  if (!a.same_size(b))
    throw ValueError(shape_mismatch("the red channel", a, "the green channel", b));
  if (!a.same_size(c))
    throw ValueError(shape_mismatch("the red channel", a, "the blue channel", c));
}

void load_row(const Image& img, int r, float* out) { load_any(img, r, out); }
void load_row(const Image& img, int r, double* out) { load_any(img, r, out); }

cv::Mat map_rows(const Image& r, const Image& g, const Image& b, const RowKernel<float>& kernel) {
  return map_rows_as<float>(r, g, b, kernel);
}

cv::Mat map_rows(const Image& r, const Image& g, const Image& b, const RowKernel<double>& kernel) {
  return map_rows_as<double>(r, g, b, kernel);
}

void for_each_value(cv::Mat& m, const std::function<void(float* row, int n)>& f) {
  // Counts floats, not pixels: a three-channel row 640 pixels wide gives f 1920 interleaved
  // values.
  const int n = m.cols * m.channels();
  parallel_loop(cv::Range(0, m.rows), static_cast<int64_t>(m.rows) * m.cols,
                [&](const cv::Range& range) {
                  for (int y = range.start; y < range.end; ++y) f(m.ptr<float>(y), n);
                });
}

double percentile(const std::vector<const Image*>& images, double q,
                  const std::function<double(double)>& f) {
  int64_t n = 0;
  bool all_u16 = true, all_u8 = true;
  for (const Image* img : images) {
    if (img->channels() != 1) throw ValueError("percentile of a multi-channel image");
    n += static_cast<int64_t>(img->total());
    all_u16 = all_u16 && img->dtype() == DType::UInt16;
    all_u8 = all_u8 && (img->dtype() == DType::UInt8 || img->dtype() == DType::Bool);
  }
  // An empty list leaves both type flags true and would make k2 equal to -1, so it has to leave
  // here.
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // q must lie in 0..100, since k is used as an index unchecked. For 10, 20, 30, 40, 50 and q = 90
  // the rank is 0.9 * 4 = 3.6, so k = 3, k2 = 4 and frac = 0.6; the result is 50 - 10 * 0.4 = 46.
  const double rank = (q / 100.0) * (static_cast<double>(n) - 1.0);
  const auto k = static_cast<int64_t>(std::floor(rank));
  const int64_t k2 = std::min(k + 1, n - 1);
  const double frac = rank - static_cast<double>(k);
  // Each counting form reads all the images through one pointer type, so a list mixing UInt16 and
  // UInt8 goes to ranked_values.
  Ranked s = all_u16  ? ranked_counts(images, k, k2, 65536)
             : all_u8 ? ranked_counts(images, k, k2, 256)
                      : ranked_values(images, k, k2);
  if (s.nan) return std::numeric_limits<double>::quiet_NaN();
  // Mapping just the two ranked values is enough because a non-decreasing f leaves the ranks where
  // they are.
  const double a = f ? f(s.lo) : s.lo;
  const double b = f ? f(s.hi) : s.hi;
  // numpy's linear form: a + (b - a) * t, or b - (b - a) * (1 - t) from one half
  const double d = b - a;
  return frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
}

Image plane(const cv::Mat& interleaved, int ch, DType t) {
  cv::Mat out;
  cv::extractChannel(interleaved, out, ch);
  return Image(out, t);
}

namespace {

// OpenCV fills the tables of its 8-bit HSV and Lab conversions on first use,
// unguarded: threads converting blocks of one picture at once would each
// fill them (a third of a second apiece for Lab). One call fills them first.
void fill_conversion_tables() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished.
  std::call_once(once, [] {
    const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(0));
    cv::Mat out;
    cv::cvtColor(pixel, out, cv::COLOR_RGB2HSV);
    cv::cvtColor(pixel, out, cv::COLOR_RGB2Lab);
  });
}

}  // namespace

// Hue in degrees, saturation and value over 255, from OpenCV's 8-bit HSV.
inline float hsv_value(uint8_t v, int plane) {
  // OpenCV halves the hue to fit 8 bits, so a stored 90 means 180 degrees and the largest, 179,
  // gives 358.
  return plane == 0 ? static_cast<float>(v) * 2.0f : static_cast<float>(v) / 255.0f;
}

// The planes are passed by value, but a cv::Mat copy shares its pixels, so the writes reach the
// caller. They must already be float32 and of the size of rgb8: the row pointers are used
// unchecked.
void hsv_of_8bit_into(const cv::Mat& rgb8, cv::Mat h, cv::Mat s, cv::Mat v) {
  fill_conversion_tables();
  cv::Mat hsv;
  cv::cvtColor(rgb8, hsv, cv::COLOR_RGB2HSV);
  const int rows = hsv.rows, cols = hsv.cols;
  parallel_loop(cv::Range(0, rows), static_cast<int64_t>(rows) * cols, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint8_t* p = hsv.ptr<uint8_t>(y);
      float* ph = h.ptr<float>(y);
      float* ps = s.ptr<float>(y);
      float* pv = v.ptr<float>(y);
      for (int c = 0; c < cols; ++c) {
        ph[c] = hsv_value(p[3 * c], 0);
        ps[c] = hsv_value(p[3 * c + 1], 1);
        pv[c] = hsv_value(p[3 * c + 2], 2);
      }
    }
  });
}

void hsv_plane_of_8bit_into(const cv::Mat& rgb8, int plane, cv::Mat out) {
  fill_conversion_tables();
  cv::Mat hsv;
  cv::cvtColor(rgb8, hsv, cv::COLOR_RGB2HSV);
  // A byte has only 256 values, so each result is worked out once and looked up for every pixel.
  float table[256];
  for (int v = 0; v < 256; ++v) table[v] = hsv_value(static_cast<uint8_t>(v), plane);
  for (int y = 0; y < hsv.rows; ++y) {
    // Starting at the plane's own byte lets p[3 * c] step through that plane alone.
    const uint8_t* p = hsv.ptr<uint8_t>(y) + plane;
    float* o = out.ptr<float>(y);
    for (int c = 0; c < hsv.cols; ++c) o[c] = table[p[3 * c]];
  }
}

Planes3 hsv_of_8bit(const cv::Mat& rgb8) {
  cv::Mat h(rgb8.rows, rgb8.cols, CV_32F), s(rgb8.rows, rgb8.cols, CV_32F),
      v(rgb8.rows, rgb8.cols, CV_32F);
  hsv_of_8bit_into(rgb8, h, s, v);
  return {Image(h, DType::Float32), Image(s, DType::Float32), Image(v, DType::Float32)};
}

void lab_of_8bit_into(const cv::Mat& rgb8, cv::Mat l, cv::Mat a, cv::Mat b) {
  fill_conversion_tables();
  cv::Mat lab;
  cv::cvtColor(rgb8, lab, cv::COLOR_RGB2Lab);
  // The targets have the planes' size and type: written in place.
  cv::extractChannel(lab, l, 0);
  cv::extractChannel(lab, a, 1);
  cv::extractChannel(lab, b, 2);
}

void lab_plane_of_8bit_into(const cv::Mat& rgb8, int plane, cv::Mat out) {
  fill_conversion_tables();
  cv::Mat lab;
  cv::cvtColor(rgb8, lab, cv::COLOR_RGB2Lab);
  // Here out is a copy of the caller's header. The pixels land in the caller's plane only if it is
  // already uint8 and of the size of rgb8; otherwise OpenCV allocates a new buffer that the caller
  // never sees.
  cv::extractChannel(lab, out, plane);
}

Planes3 lab_of_8bit(const cv::Mat& rgb8) {
  // Allocated with the exact size and type, so that lab_of_8bit_into fills these buffers in place.
  cv::Mat l(rgb8.rows, rgb8.cols, CV_8U), a(rgb8.rows, rgb8.cols, CV_8U),
      b(rgb8.rows, rgb8.cols, CV_8U);
  lab_of_8bit_into(rgb8, l, a, b);
  return {Image(l, DType::UInt8), Image(a, DType::UInt8), Image(b, DType::UInt8)};
}

}  // namespace vx::colour

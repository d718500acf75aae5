#pragma once
// Per-pixel building blocks of the colour images: rows of any element type
// read as float or double, three-channel float32 results built row by row in
// parallel, 8-bit copies of 0..1 composites and linear percentiles.
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/image.h"

namespace vx::colour {

// Fails unless the three are 2-D single-channel arrays of one shape.
void check_channels(const Image& a, const Image& b, const Image& c);

// Row r of a single-channel image converted element by element.
void load_row(const Image& img, int r, float* out);
void load_row(const Image& img, int r, double* out);

// Calls kernel(R, G, B, out, cols) for every row, R/G/B the row of each
// channel as T (float or double), `out` the row of a new CV_32FC3 image
// (interleaved red, green, blue). Rows run in parallel.
template <class T>
using RowKernel = std::function<void(const T* r, const T* g, const T* b, float* out, int cols)>;
cv::Mat map_rows(const Image& r, const Image& g, const Image& b, const RowKernel<float>& kernel);
cv::Mat map_rows(const Image& r, const Image& g, const Image& b, const RowKernel<double>& kernel);

// Applies f to every element of a float32 image in place, rows in parallel.
void for_each_value(cv::Mat& m, const std::function<void(float* row, int n)>& f);

// min(max(x, lo), hi), NaN kept.
inline float clip01(float x) { return x != x ? x : (x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x)); }
inline double clip01(double x) { return x != x ? x : (x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x)); }

// x * 255 in float32, cut toward zero to 8 bits (NaN and values below 0 give
// 0); x is a 0..1 composite value.
inline uint8_t to_8bit(float x) {
  const float v = x * 255.0f;
  if (!(v > 0.0f)) return 0;
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

// Linear percentile (rank (n - 1) * q / 100) over every element of the
// images, after the non-decreasing map `f` (identity when empty). NaN when an
// element is NaN.
double percentile(const std::vector<const Image*>& images, double q,
                  const std::function<double(double)>& f = {});

// Plane `ch` of an interleaved image as a new 2-D image.
Image plane(const cv::Mat& interleaved, int ch, DType t);

struct Planes3 {
  Image first, second, third;
};
// OpenCV's 8-bit HSV of an 8-bit red-green-blue image as float32: hue times
// 2 (degrees), saturation and value over 255.
Planes3 hsv_of_8bit(const cv::Mat& rgb8);
// The same into h, s and v (float32, the image's size; views of larger
// planes are written in place).
void hsv_of_8bit_into(const cv::Mat& rgb8, cv::Mat h, cv::Mat s, cv::Mat v);
// One plane of them (0 hue, 1 saturation, 2 value) into `out`.
void hsv_plane_of_8bit_into(const cv::Mat& rgb8, int plane, cv::Mat out);
// OpenCV's 8-bit Lab of an 8-bit red-green-blue image: L, a, b as uint8.
Planes3 lab_of_8bit(const cv::Mat& rgb8);
// The same into l, a and b (uint8, the image's size).
void lab_of_8bit_into(const cv::Mat& rgb8, cv::Mat l, cv::Mat a, cv::Mat b);
// One plane of them (0 L, 1 a, 2 b) into `out`.
void lab_plane_of_8bit_into(const cv::Mat& rgb8, int plane, cv::Mat out);

}  // namespace vx::colour

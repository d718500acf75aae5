// The mask clean-up toolkit of MaskOperation.
#include <climits>
#include <opencv2/imgproc.hpp>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "operations/framework/op_core.h"

namespace vx {

namespace {

// Narrows a 64-bit parameter for OpenCV calls that take int. A value outside the int range throws
// ValueError naming `what`, where a plain cast would hand on a different number.
int checked_int(int64_t v, const char* what) {
  if (v < INT_MIN || v > INT_MAX) throw ValueError(std::string(what) + " out of range");
  return static_cast<int>(v);
}

// 0/255 8-bit mask: the mask converted to 8 bits value by value (a bool mask
// as 0/1), then every non-zero pixel 255.
cv::Mat binarise_converted(const Image& mask) {
  const Image u8 = mask.dtype() == DType::UInt8 ? mask : arr::astype(mask, DType::UInt8);
  cv::Mat out;
  cv::compare(u8.mat(), 0, out, cv::CMP_NE);
  return out;
}

// 0/255 8-bit mask: 255 wherever the element is greater than zero.
cv::Mat binarise_positive(const Image& mask) {
  const cv::Mat& m = mask.mat();
  cv::Mat out;
  if (mask.dtype() != DType::Int64) {
    cv::compare(m, 0, out, cv::CMP_GT);
    return out;
  }
  // int64 elements live in a CV_64F buffer: compare them as integers.
  out.create(m.rows, m.cols, CV_MAKETYPE(CV_8U, m.channels()));
  // Channels lie interleaved in a row, so a row holds cols * channels elements, and the output has
  // the same channel count.
  const int n = m.cols * m.channels();
  for (int r = 0; r < m.rows; ++r) {
    const auto* s = reinterpret_cast<const int64_t*>(m.ptr(r));
    uint8_t* d = out.ptr<uint8_t>(r);
    for (int i = 0; i < n; ++i) d[i] = s[i] > 0 ? 255 : 0;
  }
  return out;
}

// A size x size block of ones, so the whole square takes part in the erosion or closing, corners
// included.
cv::Mat square_kernel(int64_t size) {
  const int k = checked_int(size, "kernel size");
  return cv::Mat::ones(k, k, CV_8U);
}

}  // namespace

Image MaskOperation::remove_small_objects(const Image& mask, int64_t min_size) const {
  const std::string cls(class_name());
  try {
    logger.debug(cls + ".remove_small_objects: Starting with min_size=" + std::to_string(min_size));
    const cv::Mat bin = binarise_converted(mask);
    cv::Mat labels, stats, centroids;
    // n counts the background as label 0, so there are n - 1 objects. Connectivity 8 joins pixels
    // that touch only at a corner into one object.
    const int n = cv::connectedComponentsWithStats(bin, labels, stats, centroids, 8, CV_32S);
    std::vector<uint8_t> keep(static_cast<size_t>(std::max(n, 1)), 0);
    int kept = 0;
    for (int i = 1; i < n; ++i) {
      // The last stats column is the component's area in pixels. The comparison is strict: with
      // min_size 5 an object of 5 pixels goes and one of 6 stays.
      if (stats.at<int>(i, stats.cols - 1) > min_size) {
        keep[static_cast<size_t>(i)] = 255;
        ++kept;
      }
    }
    cv::Mat out(bin.rows, bin.cols, CV_8U);
    arr::for_rows(
        out.rows,
        [&](int r0, int r1) {
          for (int r = r0; r < r1; ++r) {
            const int* l = labels.ptr<int>(r);
            uint8_t* o = out.ptr<uint8_t>(r);
            // Label 0 was skipped when `keep` was filled, so keep[0] is 0 and the background stays
            // black without a test here.
            for (int c = 0; c < out.cols; ++c) o[c] = keep[static_cast<size_t>(l[c])];
          }
        },
        out.cols);
    logger.debug(cls + ".remove_small_objects: Removed " + std::to_string((n - 1) - kept) +
                 " small objects");
    return Image(out, DType::UInt8);
  } catch (const std::exception& e) {
    logger.error(cls + ".remove_small_objects: Error - " + e.what());
    // On failure the caller gets its own mask back, in its own element type, so the result is then
    // not necessarily 0/255 or 8-bit.
    return mask;
  }
}

Image MaskOperation::remove_one_pixels(const Image& mask, int64_t kernel_size,
                                       int64_t iterations) const {
  const std::string cls(class_name());
  try {
    logger.debug(cls + ".remove_one_pixels: Starting with kernel_size=" +
                 std::to_string(kernel_size) + ", iterations=" + std::to_string(iterations));
    const cv::Mat bin = binarise_converted(mask);
    const cv::Mat kernel = square_kernel(kernel_size);
    cv::Mat out;
    // A pixel survives a pass only if its whole kernel neighbourhood is set. With kernel_size 3
    // and one iteration, a lone pixel vanishes and a 5 x 5 block away from the border shrinks to 3
    // x 3.
    cv::erode(bin, out, kernel, cv::Point(-1, -1), checked_int(iterations, "iterations"));
    logger.debug(cls + ".remove_one_pixels: Erosion completed successfully");
    return Image(out, DType::UInt8);
  } catch (const std::exception& e) {
    logger.error(cls + ".remove_one_pixels: Error - " + e.what());
    return mask;
  }
}

// Closing dilates, then erodes, which fills gaps the kernel square does not fit into. The size is
// a side length, not an area: 3 closes a gap two pixels wide. Errors reach the caller here; they
// are not logged and swallowed as in the two methods above.
Image MaskOperation::fill_small_holes(const Image& mask, int64_t max_hole_size) const {
  const cv::Mat bin = binarise_positive(mask);
  const cv::Mat kernel = square_kernel(max_hole_size);
  cv::Mat out;
  cv::morphologyEx(bin, out, cv::MORPH_CLOSE, kernel);
  return Image(out, DType::UInt8);
}

Image MaskOperation::_apply_watershed_separation(const Image& mask_uint8) const {
  const cv::Mat& mask = mask_uint8.mat();
  cv::Mat dist;
  cv::distanceTransform(mask, dist, cv::DIST_L2, 5);
  double max_dist = 0.0;
  cv::minMaxLoc(dist, nullptr, &max_dist);

  cv::Mat fg_real;
  // The limit follows the deepest point of the whole mask: if that is 10 pixels from the edge,
  // only pixels deeper than 3 become seeds. An object no deeper than 3 gets no seed of its own.
  cv::threshold(dist, fg_real, 0.3 * max_dist, 255, cv::THRESH_BINARY);
  const cv::Mat sure_fg = arr::astype(Image(fg_real, DType::Float32), DType::UInt8).mat();

  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  cv::Mat sure_bg;
  cv::dilate(mask, sure_bg, kernel, cv::Point(-1, -1), 3);
  cv::Mat unknown;
  cv::subtract(sure_bg, sure_fg, unknown);

  cv::Mat markers;
  cv::connectedComponents(sure_fg, markers, 8, CV_32S);
  // Shifts the background from 0 to 1 and the seeds to 2 and up, because watershed reads 0 as
  // "still to be decided", which the next line gives to the unknown ring.
  markers += 1;
  markers.setTo(0, unknown == 255);

  cv::Mat color;
  cv::cvtColor(mask, color, cv::COLOR_GRAY2BGR);
  cv::watershed(color, markers);

  cv::Mat out = cv::Mat::zeros(mask.rows, mask.cols, CV_8U);
  // Watershed marks the borders between regions with -1 and the background is 1, so taking labels
  // above 1 leaves a black line between touching objects.
  out.setTo(255, markers > 1);
  return Image(out, DType::UInt8);
}

}  // namespace vx

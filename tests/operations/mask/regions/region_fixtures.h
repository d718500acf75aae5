#pragma once
// Small captures, masks and overlay readers for the region and crop
// operation tests.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "capture/capture_group.h"
#include "core/image.h"
#include "operations/mask/segmentation/segmentation_fixtures.h"

namespace vx::test {

// A capture whose only image ("PSD" / "Fm", uint16) is rows x cols.
inline std::shared_ptr<CaptureSet> capture_sized(int rows, int cols) {
  return capture_of({{"PSD", {{"Fm", Image::zeros(rows, cols, DType::UInt16)}}}});
}

// A bool mask with the boxes {x, y, w, h} set.
inline Image mask_of(int rows, int cols, std::initializer_list<std::array<int, 4>> boxes) {
  Image m = Image::zeros(rows, cols, DType::Bool);
  for (const auto& b : boxes) paint(m, b[1], b[1] + b[3], b[0], b[0] + b[2], cv::Scalar(1));
  return m;
}

// The colour (red, green, blue) of an overlay pixel.
inline std::array<int, 3> rgb_at(const Image& overlay, int row, int col) {
  const cv::Vec3b v = overlay.mat().at<cv::Vec3b>(row, col);
  return {v[0], v[1], v[2]};
}

using Rgb = std::array<int, 3>;
inline constexpr Rgb kBlackRgb{0, 0, 0};
inline constexpr Rgb kGreenRgb{0, 255, 0};

// Number of set pixels inside rows [r0, r1) and columns [c0, c1).
inline int set_in(const Image& mask, int r0, int r1, int c0, int c1) {
  return cv::countNonZero(mask.mat()(cv::Range(r0, r1), cv::Range(c0, c1)));
}

}  // namespace vx::test

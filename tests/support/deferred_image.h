#pragma once
// Images whose pixels are made on first use, for the tests of their readers.
#include <algorithm>
#include <opencv2/core.hpp>

#include "core/image.h"

namespace vx::test {

// `image` (a copy of it) as a deferred image: its rows are copied in when
// first read.
inline Image deferred_copy(const Image& image) {
  const Image held = image.clone();
  return Image::deferred(
             held.rows(), held.cols(), held.dtype(), std::max(1, held.channels()),
             [held](const cv::Range& rows, cv::Mat& out) { held.mat().rowRange(rows).copyTo(out); })
      .with_rgb_order(image.rgb_order());
}

}  // namespace vx::test

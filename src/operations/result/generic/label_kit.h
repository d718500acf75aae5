#pragma once
// Label images of detected objects and spots (0 is background, every other
// value one object): one pass that counts the pixels of the wanted labels
// and finds their bounding boxes, and the cut-out of one object's box, both
// optionally limited to the pixels of a mask.
#include <climits>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/image.h"

namespace vx::labels {

// The pixels of one label: their number and their bounding box (extreme
// columns and rows, ends included).
struct LabelTally {
  int64_t count = 0;
  int x1 = INT_MAX;
  int y1 = INT_MAX;
  int x2 = -1;
  int y2 = -1;

  // The bounding box; empty when the label has no pixel.
  cv::Rect box() const {
    return count == 0 ? cv::Rect() : cv::Rect(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
  }
};

struct LabelTallies {
  std::vector<LabelTally> tallies;  // one per wanted label, in the order asked
  bool any_negative = false;        // a counted pixel holds a value below 0
};

// Bool and the integer element types.
bool holds_whole_numbers(DType t);

// 8-bit 0/255 of the non-zero elements of a one-channel mask; ValueError
// when it is not one-channel or not of the label image's size.
cv::Mat set_pixels(const Image& mask, const Image& label_image);

// Counts, in one pass over `label_image`, the pixels holding each label of
// `wanted` (repeated labels get the same tally); with a mask, only the
// pixels where it is set count. TypeError for a label image that is not a
// one-channel image of whole numbers; ValueError for a mask of another size.
LabelTallies tally_labels(const Image& label_image, const std::vector<int64_t>& wanted,
                          const std::optional<Image>& mask = std::nullopt);

// `box` of the label image as 8-bit 0/1: 1 where the label is `label` (and,
// given `set_mask`, the 0/255 mask of set_pixels() is set). Same checks.
cv::Mat object_mask(const Image& label_image, int64_t label, const cv::Rect& box,
                    const cv::Mat* set_mask = nullptr);

}  // namespace vx::labels

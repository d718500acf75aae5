/*
 * Checks the counting of chosen labels in a label map, with their bounding boxes, and the cutting
 * of one object's mask out of that map. One scene serves both the counting and the masking case,
 * so its coordinates explain the expected numbers in each. Unsuitable images are expected to
 * throw.
 */
#include "operations/result/generic/label_kit.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace vx {
namespace {

using labels::LabelTally;

// A large label map (counted in parallel stripes) with three labels, one
// of them far above the others (looked up by search, not by table).
Image scene() {
  Image map = Image::zeros(1200, 900, DType::Int32);
  map.mutable_mat()(cv::Rect(10, 20, 30, 40)).setTo(7);
  // Label 7 gets a second piece far from the first, so its count and box have to be joined across
  // distant rows.
  map.mutable_mat()(cv::Rect(800, 1100, 5, 3)).setTo(7);
  map.mutable_mat()(cv::Rect(400, 500, 100, 1)).setTo(2000000000);
  map.mutable_mat().at<int32_t>(0, 0) = 3;
  return map;
}

TEST(LabelTally, CountsAndBoxesInOnePass) {
  // Results come in the order asked: 7 is asked twice and answered twice, and the absent 5 keeps
  // its place with a count of 0 and an empty box.
  const labels::LabelTallies t = labels::tally_labels(scene(), {2000000000, 7, 5, 7, 3});
  ASSERT_EQ(t.tallies.size(), 5u);
  EXPECT_EQ(t.tallies[0].count, 100);
  EXPECT_EQ(t.tallies[0].box(), cv::Rect(400, 500, 100, 1));
  EXPECT_EQ(t.tallies[1].count, 30 * 40 + 15);
  // The box spans both pieces: x 10 to 804 is 795 columns and y 20 to 1102 is 1083 rows.
  EXPECT_EQ(t.tallies[1].box(), cv::Rect(10, 20, 795, 1083));
  EXPECT_EQ(t.tallies[2].count, 0);
  EXPECT_TRUE(t.tallies[2].box().empty());
  EXPECT_EQ(t.tallies[3].count, t.tallies[1].count);
  EXPECT_EQ(t.tallies[4].box(), cv::Rect(0, 0, 1, 1));
  EXPECT_FALSE(t.any_negative);
}

TEST(LabelTally, OnlyInsideTheMask) {
  Image mask = Image::zeros(1200, 900, DType::Bool);
  mask.mutable_mat()(cv::Rect(0, 0, 100, 100)).setTo(1);
  const labels::LabelTallies t = labels::tally_labels(scene(), {7, 2000000000}, mask);
  EXPECT_EQ(t.tallies[0].count, 30 * 40);
  EXPECT_EQ(t.tallies[0].box(), cv::Rect(10, 20, 30, 40));
  EXPECT_EQ(t.tallies[1].count, 0);

  const cv::Mat set = labels::set_pixels(mask, scene());
  // The window is the first piece's box grown by one pixel on each side, so its (1, 1) is map
  // pixel (10, 20) and its (0, 0) is background.
  const cv::Mat part = labels::object_mask(scene(), 7, cv::Rect(9, 19, 32, 42), &set);
  EXPECT_EQ(cv::countNonZero(part), 30 * 40);
  EXPECT_EQ(part.at<uint8_t>(1, 1), 1);
  EXPECT_EQ(part.at<uint8_t>(0, 0), 0);
}

TEST(LabelTally, RefusesWhatIsNoLabelImage) {
  EXPECT_THROW(labels::tally_labels(Image::zeros(3, 3, DType::Float32), {1}), TypeError);
  EXPECT_THROW(labels::tally_labels(Image::zeros(3, 3, DType::Int32, 3), {1}), ValueError);
  EXPECT_THROW(
      labels::tally_labels(Image::zeros(3, 3, DType::Int32), {1}, Image::zeros(3, 4, DType::Bool)),
      ValueError);
  Image negative = Image::zeros(2, 2, DType::Int8);
  negative.mutable_mat().at<int8_t>(1, 1) = -4;
  // No label is asked for, yet the map is still scanned for negative values.
  EXPECT_TRUE(labels::tally_labels(negative, {}).any_negative);
}

}  // namespace
}  // namespace vx

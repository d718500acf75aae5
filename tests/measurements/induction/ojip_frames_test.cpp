/*
 * Checks the per-frame means that an induction curve is built from, and the records pairing them
 * with times. The one-frame functions are pinned to sums worked out by hand; they then serve as
 * the reference for the functions that take a whole stack, with its frames in memory or in a file.
 * The last test covers the frame map: its order, which records can be plotted, and lookup by
 * identity.
 */
#include "measurements/induction/ojip_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "support/fake_measurements.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

// Fills the matrix row by row; v must hold at least rows * cols values, as the loop reads it
// without a bounds check.
Image u16(std::vector<uint16_t> v, int rows, int cols) {
  cv::Mat m(rows, cols, CV_16UC1);
  for (int i = 0; i < rows * cols; ++i) m.at<uint16_t>(i / cols, i % cols) = v[i];
  return Image(m, DType::UInt16);
}

Image bool_mask(std::vector<uint8_t> v, int rows, int cols) {
  cv::Mat m(rows, cols, CV_8UC1);
  for (int i = 0; i < rows * cols; ++i) m.at<uint8_t>(i / cols, i % cols) = v[i];
  return Image(m, DType::Bool);
}

TEST(FrameMeans, SingleFrame) {
  const Image f = u16({1, 2, 2, 3000, 3001, 4000}, 2, 3);
  // Single precision: the float nearest to 10006 / 6.
  EXPECT_EQ(frame_mean(f), double(float(10006.0 / 6.0)));
  // 1667.666... has no exact binary form, so this fails if the mean is returned in double
  // precision.
  EXPECT_NE(*frame_mean(f), 10006.0 / 6.0);
  EXPECT_EQ(frame_mean(u16({1, 2, 2}, 1, 3)), double(float(5.0 / 3.0)));

  const Image m = bool_mask({1, 0, 1, 0, 0, 1}, 2, 3);
  // The mask keeps 1, 2 and 4000. Unlike the plain mean, this one is not rounded to single
  // precision.
  EXPECT_EQ(masked_frame_mean(f, m), (1 + 2 + 4000) / 3.0);
  EXPECT_FALSE(masked_frame_mean(f, bool_mask({0, 0, 0, 0, 0, 0}, 2, 3)));
  EXPECT_THROW(masked_frame_mean(f, bool_mask({1, 1, 1}, 1, 3)), ValueError);

  // Strictly above the level.
  EXPECT_EQ(frame_mean_above(f, 3000), 3500.5);
  // 4000 is the largest pixel and not above itself, so there is nothing to average.
  EXPECT_FALSE(frame_mean_above(f, 4000));
}

// The means of a stack, with frames held as images or in their frame file,
// from the first frame or a later one, equal the means of each frame alone.
TEST(FrameMeans, ManyFramesMatchOneByOne) {
  std::vector<Image> frames;
  for (int k = 0; k < 64; ++k) {
    cv::Mat m(7, 5, CV_16UC1);
    for (int i = 0; i < 35; ++i)
      m.at<uint16_t>(i / 5, i % 5) = uint16_t((k * 977 + i * 131) % 6000);
    frames.emplace_back(m, DType::UInt16);
  }
  const Image mask = bool_mask(std::vector<uint8_t>(35, 0), 7, 5);
  // clone() gives half its own pixels; a plain cv::Mat copy shares them, and the writes below
  // would mark mask too.
  cv::Mat half = mask.mat().clone();
  for (int i = 0; i < 35; i += 2) half.at<uint8_t>(i / 5, i % 5) = 1;
  // The last column too, so that a transposed mask shows.
  for (int r = 0; r < 7; ++r) half.at<uint8_t>(r, 4) = 1;
  const Image half_mask(half, DType::Bool);

  struct Stack {
    const char* name;
    FrameStack stack;
  };
  test::TempDir dir;
  const Stack stacks[] = {{"images", FrameStack(frames)},
                          {"in a file", test::frame_file_stack(frames, dir / "A.DAT")}};
  for (const Stack& st : stacks) {
    for (const size_t first : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(std::string(st.name) + " from " + std::to_string(first));
      const auto plain = frame_means(st.stack, first, nullptr);
      const auto masked = frame_means(st.stack, first, &half_mask);
      const auto empty = frame_means(st.stack, first, &mask);
      const auto above = frame_means_above(st.stack, first, 3000);
      ASSERT_EQ(plain.size(), 64u - first);
      for (size_t k = first; k < frames.size(); ++k) {
        EXPECT_EQ(plain[k - first], *frame_mean(frames[k]));
        EXPECT_EQ(masked[k - first], *masked_frame_mean(frames[k], half_mask));
        EXPECT_EQ(empty[k - first], 0.0);  // an empty mask gives 0.0 here
        // Where no pixel is above the level, the one-frame function returns an empty optional and
        // the stack function NaN.
        const auto a = frame_mean_above(frames[k], 3000);
        if (a)
          EXPECT_EQ(above[k - first], *a);
        else
          EXPECT_TRUE(std::isnan(above[k - first]));
      }
      EXPECT_TRUE(frame_means(st.stack, 64, nullptr).empty());
      const Image wrong = bool_mask({1}, 1, 1);
      EXPECT_THROW(frame_means(st.stack, first, &wrong), ValueError);
      // The transposed shape is the wrong shape.
      const Image turned(half_mask.mat().t(), DType::Bool);
      EXPECT_THROW(frame_means(st.stack, first, &turned), ValueError);
    }
  }
  EXPECT_TRUE(frame_means(FrameStack{}, 0, nullptr).empty());
  // 18 even positions out of 35, plus 9, 19 and 29 from the last column, make 21.
  EXPECT_EQ(mask_pixel_count(half_mask), 21);
}

TEST(OjipSequence, PairsAndIdentity) {
  OjipFrameMap frames;
  frames[5] = make_ojip_record(300, 3.0);
  frames[1] = make_ojip_record(100, 1.0);
  frames[2] = make_ojip_record(std::nullopt, 2.0);
  frames[3] = make_ojip_record(100, 4.0);
  frames[4] = make_ojip_record(50, std::nullopt);
  // Pairs come in the order of insertion: keys 5, 1, 3. Key 2 has no time and key 4 no mean, so
  // both drop out.
  EXPECT_EQ(valid_pairs(frames), (std::vector<TimedMean>{{300, 3.0}, {100, 1.0}, {100, 4.0}}));
  EXPECT_EQ(sorted_valid_pairs(frames),
            (std::vector<TimedMean>{{100, 1.0}, {100, 4.0}, {300, 3.0}}));
  EXPECT_EQ(plottable_count(frames), 3);

  const OjipRecord shared = make_ojip_record(10, 1.0, "Fm", "P");
  frames[7] = shared;
  frames[8] = shared;
  // The shared record is found at the first of its two places; a new record with equal contents is
  // not found.
  EXPECT_EQ(index_of_record(frames, shared), 7);
  EXPECT_FALSE(index_of_record(frames, make_ojip_record(10, 1.0, "Fm", "P")));
}

}  // namespace
}  // namespace vx

#include "capture/frame_stack.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/fake_measurements.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::TempDir;

// `count` frames of rows x cols whose samples differ everywhere.
std::vector<Image> ramps(size_t count, int rows, int cols) {
  std::vector<Image> out;
  for (size_t k = 0; k < count; ++k) {
    cv::Mat m(rows, cols, CV_16UC1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        m.at<uint16_t>(r, c) = static_cast<uint16_t>(k * 10000 + static_cast<size_t>(r) * 97 + c);
    out.emplace_back(m, DType::UInt16);
  }
  return out;
}

struct Shape {
  int rows, cols;
};

// Frames held as images and frames held in their frame file give the same
// images and shapes, for square, wide, tall, one-pixel frames and frames
// wider than one strip of the reader.
TEST(FrameStack, BothHoldersGiveTheSameFrames) {
  for (const Shape s :
       {Shape{4, 4}, Shape{3, 7}, Shape{9, 2}, Shape{1, 1}, Shape{1, 5}, Shape{13, 150}}) {
    SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols));
    TempDir dir;
    const std::vector<Image> frames = ramps(3, s.rows, s.cols);
    const FrameStack images(frames);
    const FrameStack file = test::frame_file_stack(frames, dir / "A.DAT");
    EXPECT_FALSE(images.in_file());
    EXPECT_TRUE(file.in_file());
    ASSERT_EQ(file.size(), 3u);
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_TRUE(images[k].shares_buffer_with(frames[k]));
      EXPECT_TRUE(file[k].equals(frames[k])) << k;
      EXPECT_EQ(file.frame_shape(k), (std::pair{s.rows, s.cols}));
      EXPECT_EQ(images.frame_shape(k), (std::pair{s.rows, s.cols}));
    }
    EXPECT_TRUE(file.back().equals(frames.back()));
    const std::vector<Image> all = file.images();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[1].equals(frames[1]));
    const std::vector<Image> some = file.frames({2, 0});
    ASSERT_EQ(some.size(), 2u);
    EXPECT_TRUE(some[0].equals(frames[2]));
    EXPECT_TRUE(some[1].equals(frames[0]));
  }
}

// Masks that take one pixel, a row or a column at the frame's edges, and
// every or no pixel.
std::vector<Image> edge_masks(int rows, int cols) {
  std::vector<cv::Mat> m(6, cv::Mat());
  for (cv::Mat& x : m) x = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(0));
  m[0].at<uint8_t>(0, cols - 1) = 1;
  m[1].row(rows - 1).setTo(1);
  m[2].col(0).setTo(1);
  m[3].setTo(1);
  m[5].at<uint8_t>(rows - 1, 0) = 1;
  m[5].at<uint8_t>(0, 0) = 1;
  std::vector<Image> out;
  for (const cv::Mat& x : m) out.emplace_back(x, DType::Bool);
  return out;
}

// The tallies of frames in a file, read as the file lays them out, equal
// those of the same frames as images, also after cuts along the edges.
TEST(FrameStack, TalliesOfAFileEqualThoseOfTheImages) {
  TempDir dir;
  const std::vector<Image> frames = ramps(5, 7, 70);
  const FrameStack images(frames);
  const FrameStack file = test::frame_file_stack(frames, dir / "A.DAT");
  struct Cut {
    const char* name;
    cv::Range rows, cols;
  };
  const Cut cuts[] = {{"whole", {0, 7}, {0, 70}},
                      {"inside", {2, 5}, {3, 69}},
                      {"last column", {0, 7}, {69, 70}},
                      {"first row", {0, 1}, {0, 70}}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    auto ranges = [&](int, int) { return std::pair{cut.rows, cut.cols}; };
    const FrameStack a = images.cut(ranges);
    const FrameStack b = file.cut(ranges);
    for (const size_t first : {size_t{0}, size_t{2}}) {
      EXPECT_EQ(b.tallies(first), a.tallies(first));
      EXPECT_EQ(b.tallies_above(first, 20100.0), a.tallies_above(first, 20100.0));
      for (const Image& mask : edge_masks(cut.rows.size(), cut.cols.size())) {
        EXPECT_EQ(b.masked_tallies(first, mask), a.masked_tallies(first, mask));
      }
    }
    EXPECT_EQ(a.tallies(0).size(), 5u);
    EXPECT_EQ(a.tallies(0)[1].count, static_cast<uint64_t>(cut.rows.size() * cut.cols.size()));
    const Image wrong = Image::zeros(cut.cols.size(), cut.rows.size(), DType::Bool);
    EXPECT_THROW(b.masked_tallies(0, wrong), ValueError);
    EXPECT_THROW(a.masked_tallies(0, wrong), ValueError);
  }
  EXPECT_TRUE(file.tallies(5).empty());
  EXPECT_TRUE(FrameStack{}.tallies(0).empty());
  // Full-scale samples in frames of more than 65536 samples and of a length
  // that is no multiple of eight: the sums taken when the file is read.
  for (const Shape s : {Shape{300, 301}, Shape{3, 5}}) {
    std::vector<Image> full;
    for (int k = 0; k < 2; ++k) {
      cv::Mat m(s.rows, s.cols, CV_16UC1);
      cv::randu(m, cv::Scalar(65000 - 30000 * k), cv::Scalar(65536));
      full.emplace_back(m, DType::UInt16);
    }
    const FrameStack in_file = test::frame_file_stack(full, dir / "B.DAT");
    EXPECT_EQ(in_file.tallies(0), FrameStack(full).tallies(0));
  }
  const FrameStack floats({Image::zeros(2, 2, DType::Float32)});
  EXPECT_THROW(floats.tallies(0), TypeError);
}

// A cut keeps the same pixels whichever holds the frames: boxes inside,
// along every edge, cuts of cuts, and empty ones.
TEST(FrameStack, CutsKeepTheBoxWhicheverHoldsTheFrames) {
  struct Box {
    const char* name;
    cv::Range rows, cols;
  };
  const Box boxes[] = {{"inside", {1, 4}, {2, 5}},      {"top row", {0, 1}, {0, 7}},
                       {"last column", {0, 5}, {6, 7}}, {"whole", {0, 5}, {0, 7}},
                       {"no rows", {2, 2}, {0, 3}},     {"no columns", {0, 5}, {4, 4}}};
  TempDir dir;
  const std::vector<Image> frames = ramps(4, 5, 7);
  const FrameStack images(frames);
  const FrameStack file = test::frame_file_stack(frames, dir / "A.DAT");
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.name);
    auto ranges = [&](int rows, int cols) {
      EXPECT_EQ(rows, 5);
      EXPECT_EQ(cols, 7);
      return std::pair{b.rows, b.cols};
    };
    const FrameStack cut_images = images.cut(ranges);
    const FrameStack cut_file = file.cut(ranges);
    EXPECT_FALSE(cut_images.in_file());
    EXPECT_TRUE(cut_file.in_file());
    ASSERT_EQ(cut_file.size(), 4u);
    for (size_t k = 0; k < frames.size(); ++k) {
      const Image want(frames[k].mat()(b.rows, b.cols).clone(), DType::UInt16);
      const Image got = cut_file[k];
      EXPECT_EQ(got.rows(), b.rows.size());
      EXPECT_EQ(got.cols(), b.cols.size());
      EXPECT_EQ(cut_file.frame_shape(k), (std::pair{b.rows.size(), b.cols.size()}));
      if (!want.empty()) {
        EXPECT_TRUE(got.equals(want)) << k;
        EXPECT_TRUE(cut_images[k].equals(want)) << k;
        EXPECT_FALSE(cut_images[k].shares_buffer_with(frames[k]));
      }
    }
  }
  // A cut of a cut: rows 1 .. 3 and column 3 of the inside box.
  auto inside = [](int, int) { return std::pair{cv::Range(1, 4), cv::Range(2, 5)}; };
  auto part = [](int, int) { return std::pair{cv::Range(1, 3), cv::Range(1, 2)}; };
  const Image twice = file.cut(inside).cut(part)[2];
  EXPECT_TRUE(twice.equals(
      Image(frames[2].mat()(cv::Range(2, 4), cv::Range(3, 4)).clone(), DType::UInt16)));
}

// The frames stay in their file: a file changed after it was read is an
// error, never other frames, and a file removed from its folder still
// gives the frames it held.
TEST(FrameStack, AFileChangedAfterReadingIsAnError) {
  TempDir dir;
  const std::vector<Image> frames = ramps(2, 3, 4);
  const FrameStack file = test::frame_file_stack(frames, dir / "A.DAT");
  std::filesystem::rename(dir / "A.DAT", dir / "B.DAT");
  std::filesystem::remove(dir / "B.DAT");
  EXPECT_TRUE(file[1].equals(frames[1]));

  const FrameStack rewritten = test::frame_file_stack(frames, dir / "C.DAT");
  const auto when = std::filesystem::last_write_time(dir / "C.DAT");
  {
    std::fstream f(dir / "C.DAT", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2);
    f.put('\x7f');
  }
  // The same size and time stamp: whole frames read again no longer add up.
  std::filesystem::last_write_time(dir / "C.DAT", when);
  const Image all = Image(cv::Mat(3, 4, CV_8UC1, cv::Scalar(1)), DType::Bool);
  EXPECT_THROW(rewritten.masked_tallies(0, all), RuntimeError);
  // A later time stamp: every read fails.
  std::filesystem::last_write_time(dir / "C.DAT", when + std::chrono::seconds(5));
  EXPECT_THROW(rewritten[0], RuntimeError);
  EXPECT_THROW(rewritten.tallies(0), RuntimeError);
  EXPECT_THROW(rewritten.masked_tallies(0, all), RuntimeError);

  const FrameStack cut_short = test::frame_file_stack(frames, dir / "D.DAT");
  std::filesystem::resize_file(dir / "D.DAT", 10);
  EXPECT_THROW(cut_short[1], RuntimeError);
}

}  // namespace
}  // namespace vx

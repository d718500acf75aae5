#include "core/tiff_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/parallel_loops.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

// A matrix whose samples differ from pixel to pixel and channel to channel.
cv::Mat varied(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(static_cast<uint64_t>(rows * 7919 + cols * 31 + type));
  rng.fill(m, cv::RNG::UNIFORM, -1000, 70000);
  return m;
}

std::string opencv_tiff(const cv::Mat& m, TiffCompression c) {
  std::vector<uchar> bytes;
  const std::vector<int> params = c == TiffCompression::None
                                      ? std::vector<int>{cv::IMWRITE_TIFF_COMPRESSION, 1}
                                      : std::vector<int>{};
  EXPECT_TRUE(cv::imencode(".tiff", m, bytes, params));
  return std::string(bytes.begin(), bytes.end());
}

struct Case {
  const char* name;
  int rows, cols, type;
};

// The encoder writes the very bytes of OpenCV's TIFF encoder, uncompressed
// and with its default LZW: frames, colour pictures (channels put into the
// file's order), masks, and the shapes that change the strips (one row,
// one strip, rows wider than a strip, a last strip left short).
TEST(TiffCodec, WritesTheBytesOfOpenCvsEncoder) {
  const Case cases[] = {
      {"frame", 1000, 1300, CV_16UC1},
      {"picture", 600, 900, CV_8UC3},
      {"picture with alpha", 31, 17, CV_8UC4},
      {"16-bit colour", 9, 11, CV_16UC3},
      {"16-bit colour with alpha", 5, 3, CV_16UC4},
      {"mask", 101, 77, CV_8UC1},
      {"one pixel", 1, 1, CV_8UC1},
      {"one row", 1, 5000, CV_16UC1},
      {"one column", 3000, 1, CV_8UC1},
      {"rows wider than a strip", 10, 8192, CV_8UC1},
      {"rows past 64 KiB", 3, 40000, CV_16UC1},
      {"short last strip", 4000, 3, CV_8UC1},
      {"signed 8", 7, 9, CV_8SC1},
      {"signed 16", 7, 9, CV_16SC1},
      {"signed 32", 7, 9, CV_32SC1},
      {"float", 7, 9, CV_32FC1},

      {"double", 7, 9, CV_64FC1},
  };
  // Uncompressed only: OpenCV compresses colour floats as LogLuv.
  const cv::Mat floats = varied(7, 9, CV_32FC3);
  EXPECT_EQ(encode_tiff(floats, TiffCompression::None), opencv_tiff(floats, TiffCompression::None));
  for (const Case& c : cases) {
    const cv::Mat m = varied(c.rows, c.cols, c.type);
    for (const TiffCompression k : {TiffCompression::None, TiffCompression::Lzw}) {
      SCOPED_TRACE(std::string(c.name) + (k == TiffCompression::Lzw ? " / LZW" : ""));
      EXPECT_EQ(encode_tiff(m, k), opencv_tiff(m, k));
    }
  }
  // A view into a larger matrix is written as its own pixels.
  const cv::Mat big = varied(40, 50, CV_8UC3);
  const cv::Mat part = big(cv::Rect(3, 4, 20, 10));
  EXPECT_EQ(encode_tiff(part, TiffCompression::None),
            opencv_tiff(part.clone(), TiffCompression::None));
}

// Written into a file through its buffer (several writes for a frame),
// the file holds the bytes encoded in memory; a failed write is an error
// with its number.
TEST(TiffCodec, WritesTheSameFileIntoAFileDescriptor) {
  test::TempDir dir;
  for (const Case& c : {Case{"frame", 1000, 1300, CV_16UC1}, Case{"picture", 3, 5, CV_8UC3}}) {
    SCOPED_TRACE(c.name);
    const cv::Mat m = varied(c.rows, c.cols, c.type);
    for (const TiffCompression k : {TiffCompression::None, TiffCompression::Lzw}) {
      const std::string path = (dir / "x.tiff").string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      write_tiff(fd, m, k);
      ::close(fd);
      EXPECT_EQ(test::read_file(path), encode_tiff(m, k));
    }
  }
  const int fd = ::open((dir / "y.tiff").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  try {
    write_tiff(fd, varied(9, 9, CV_8UC1), TiffCompression::None);
    ADD_FAILURE() << "written";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EBADF);
  }
  ::close(fd);
}

// Within a serial scope (a region's thread) and outside one, every strip of
// a picture of many strips holds its rows, written from a matrix in memory,
// into a file, and from blocks of rows.
TEST(TiffCodec, EveryStripHoldsItsRowsWithinASerialScope) {
  test::TempDir dir;
  for (const Case& c : {Case{"frame", 1000, 1300, CV_16UC1}, Case{"picture", 700, 500, CV_8UC3}}) {
    const cv::Mat m = varied(c.rows, c.cols, c.type);
    const TiffRows rows{m.rows, m.cols, m.type(),
                        [&m](const cv::Range& r, cv::Mat& out) { m.rowRange(r).copyTo(out); }};
    for (const bool serial : {false, true}) {
      for (const TiffCompression k : {TiffCompression::None, TiffCompression::Lzw}) {
        SCOPED_TRACE(std::string(c.name) + (serial ? " in a serial scope" : "") +
                     (k == TiffCompression::Lzw ? " / LZW" : ""));
        std::optional<SerialLoops> scope;
        if (serial) scope.emplace();
        const auto write_into_file = [&](const auto& pixels) {
          const std::string path = (dir / "x.tiff").string();
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          EXPECT_GE(fd, 0);
          write_tiff(fd, pixels, k);
          ::close(fd);
          return test::read_file(path);
        };
        for (const std::string& file :
             {encode_tiff(m, k), write_into_file(m), write_into_file(rows)}) {
          const cv::Mat back =
              cv::imdecode(std::vector<uchar>(file.begin(), file.end()), cv::IMREAD_UNCHANGED);
          ASSERT_EQ(back.size(), m.size());
          ASSERT_EQ(back.type(), m.type());
          EXPECT_EQ(cv::norm(back, m, cv::NORM_INF), 0);
        }
      }
    }
  }
}

TEST(TiffCodec, RefusesWhatItCannotHold) {
  EXPECT_THROW(encode_tiff(cv::Mat(), TiffCompression::None), ValueError);
  EXPECT_THROW(encode_tiff(cv::Mat(2, 2, CV_8UC2), TiffCompression::None), ValueError);
  EXPECT_THROW(encode_tiff(cv::Mat(2, 2, CV_32SC3), TiffCompression::None), ValueError);
  EXPECT_THROW(encode_tiff(cv::Mat(2, 2, CV_16FC1), TiffCompression::None), ValueError);
  EXPECT_THROW(encode_tiff(cv::Mat(2, 2, CV_32FC3), TiffCompression::Lzw), ValueError);
  EXPECT_FALSE(tiff_can_hold(cv::Mat(2, 2, CV_32FC3), TiffCompression::Lzw));
  EXPECT_TRUE(tiff_can_hold(cv::Mat(2, 2, CV_32FC3), TiffCompression::None));
  EXPECT_FALSE(tiff_can_hold(cv::Mat(2, 2, CV_8UC2), TiffCompression::None));
}

}  // namespace
}  // namespace vx

#include "core/image_memory.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "support/sanitizer.h"

namespace vx {
namespace {

bool installed() { return cv::Mat::getDefaultAllocator() != cv::Mat::getStdAllocator(); }

TEST(ImageMemory, InstalledInEveryBuild) { EXPECT_TRUE(installed()); }

TEST(ImageMemory, AFreedBufferServesARequestUpToAQuarterSmaller) {
  const ImageMemoryStats before = image_memory_stats();
  const uchar* freed = nullptr;
  {
    const cv::Mat big(1100, 10000, CV_8UC1, cv::Scalar(7));  // 11 MB
    freed = big.data;
  }
  cv::Mat smaller(950, 10000, CV_8UC1);  // 9.5 MB
  EXPECT_EQ(smaller.data, freed);
  EXPECT_EQ(image_memory_stats().reused, before.reused + 1);
  smaller.setTo(cv::Scalar(3));
  EXPECT_EQ(cv::sum(smaller)[0], 3.0 * 950 * 10000);

  // Far smaller: a buffer of its own, the spare room is not handed out.
  const cv::Mat small(400, 10000, CV_8UC1, cv::Scalar(1));
  EXPECT_NE(small.data, freed);
  EXPECT_EQ(image_memory_stats().mapped, before.mapped + 2);
}

TEST(ImageMemory, AReusedBufferGoesBackWholeAndIsReusedAgain) {
  const uchar* first = nullptr;
  {
    const cv::Mat a(2000, 10000, CV_8UC1);  // 20 MB
    first = a.data;
  }
  {
    const cv::Mat b(1700, 10000, CV_8UC1);  // served by the 20 MB buffer
    EXPECT_EQ(b.data, first);
  }
  // Given back at its own size: it holds the full 20 MB again.
  cv::Mat c(2000, 10000, CV_8UC1);
  EXPECT_EQ(c.data, first);
  c.setTo(cv::Scalar(9));
  EXPECT_EQ(c.at<uchar>(1999, 9999), 9);
}

// A picture with its legend and a parameter map of the same image differ by
// a few rows: a freed one of either serves the other.
TEST(ImageMemory, NearlyEqualSizesShareOneSizeClass) {
  const uchar* freed = nullptr;
  {
    const cv::Mat picture(1294, 1300, CV_8UC3, cv::Scalar::all(5));  // 5.05 MB
    freed = picture.data;
  }
  cv::Mat map(1000, 1300, CV_32FC1);  // 5.2 MB
  EXPECT_EQ(map.data, freed);
  map.setTo(cv::Scalar(2.5));
  EXPECT_EQ(map.at<float>(999, 1299), 2.5f);
}

// Under the address sanitizer the rounded-up tail of a buffer and a kept
// buffer are poisoned, so overruns and late uses are reported.
TEST(ImageMemoryDeathTest, TheSanitizerCatchesAnOverrunAndAUseOfAKeptBuffer) {
#if !defined(VX_TEST_ASAN)
  GTEST_SKIP() << "only the address sanitizer sees poisoned memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto overrun = [] {
    cv::Mat m(1100, 1000, CV_8UC1, cv::Scalar(0));  // 1.1 MB in a 1.125 MiB class
    volatile uchar* p = m.data;
    p[m.total()] = 1;
  };
  EXPECT_DEATH(overrun(), "use-after-poison");
  const auto after_free = [] {
    volatile uchar* p = nullptr;
    {
      const cv::Mat m(1100, 1000, CV_8UC1, cv::Scalar(0));
      p = m.data;
    }
    p[0] = 1;
  };
  EXPECT_DEATH(after_free(), "use-after-poison");
  // The last byte asked for, and a reused buffer's, are fine.
  cv::Mat m(1100, 1000, CV_8UC1, cv::Scalar(0));
  m.data[m.total() - 1] = 2;
  const uchar* first = m.data;
  m.release();
  cv::Mat again(1050, 1000, CV_8UC1);  // the same class
  ASSERT_EQ(again.data, first);
  again.data[again.total() - 1] = 3;
  EXPECT_EQ(again.data[again.total() - 1], 3);
#endif
}

}  // namespace
}  // namespace vx

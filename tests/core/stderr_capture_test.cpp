#include "core/stderr_capture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>

namespace vx {
namespace {

TEST(StderrCapture, KeepsThisThreadsWritesAndLetsOthersThrough) {
  std::string other_thread;
  std::string captured;
  {
    const StderrCapture capture;
    std::cerr << "imread_('/a/\x1b[2J.tif'): can't read data" << std::endl;
    std::thread([&] {
      // Another thread, no capture of its own: its text is not taken.
      testing::internal::CaptureStderr();
      std::cerr << "other" << std::flush;
      other_thread = testing::internal::GetCapturedStderr();
    }).join();
    captured = capture.text();
  }
  EXPECT_EQ(captured, "imread_('/a/\x1b[2J.tif'): can't read data\n");
  EXPECT_EQ(other_thread, "other");

  // Once the capture ends, writes reach the console again.
  testing::internal::CaptureStderr();
  std::cerr << "after" << std::flush;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after");
}

TEST(StderrCapture, NestedCapturesAndTheBound) {
  const StderrCapture outer;
  {
    const StderrCapture inner;
    std::cerr << "inner";
    EXPECT_EQ(inner.text(), "inner");
  }
  std::cerr << std::string(kMaxCapturedStderrBytes, 'x');
  EXPECT_EQ(outer.text().size(), kMaxCapturedStderrBytes);
  EXPECT_EQ(outer.text().substr(0, 6), "innerx");
}

}  // namespace
}  // namespace vx

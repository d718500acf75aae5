#include "ui/shell/qtface_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QThreadPool>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/parallel_loops.h"
#include "support/process_limit.h"

namespace vx {
namespace {

// The window's threads in a process that may start `more` threads: exits
// with 0 when Qt's pool drew a large picture and ran every task, and the
// engine's loops and side tasks gave their whole results. Qt's pool loses
// a task whose thread it cannot start and its waiter then waits for ever:
// the alarm ends such a child.
[[noreturn]] void window_threads_under_a_limit(size_t more) {
  if (!test::limit_tasks_to(more)) std::_Exit(2);
  alarm(60);
  fit_window_threads_to_process_limits();
  // Smooth scaling of a large picture runs in parts on Qt's pool.
  QImage picture(2400, 1800, QImage::Format_RGB32);
  picture.fill(qRgb(30, 160, 70));
  const QImage small = picture.scaled(800, 600, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  bool ok = small.size() == QSize(800, 600) && small.pixel(400, 300) == qRgb(30, 160, 70);
  if (!ok) std::fprintf(stderr, "failed: the scaled picture\n");
  std::atomic<int> ran{0};
  for (int i = 0; i < 40; ++i) QThreadPool::globalInstance()->start([&ran] { ++ran; });
  QThreadPool::globalInstance()->waitForDone();
  if (ran != 40) {
    std::fprintf(stderr, "failed: %d of the pool's 40 tasks ran\n", ran.load());
    ok = false;
  }
  std::vector<int> visits(4096, 0);
  parallel_loop(cv::Range(0, 4096), kSerialLoopPixels * 8, [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) ++visits[static_cast<size_t>(i)];
  });
  if (visits != std::vector<int>(4096, 1) || run_beside([] { return 5; }).get() != 5) {
    std::fprintf(stderr, "failed: the engine's loops\n");
    ok = false;
  }
  std::_Exit(ok ? 0 : 1);
}

// Under a user's process limit the window's thread pool and the engine's
// loops run on the few threads made for them at the start, and every task
// of theirs runs.
TEST(WindowThreads, QtsPoolAndTheLoopsRunUnderAProcessLimit) {
  if (const std::string why = test::why_no_process_limit(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t more : {size_t{1}, size_t{3}, size_t{13}}) {
    SCOPED_TRACE(more);
    EXPECT_EXIT(window_threads_under_a_limit(more), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vx

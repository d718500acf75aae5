#include "core/parallel_loops.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/png_codec.h"
#include "core/thread_limits.h"
#include "support/parked_threads.h"
#include "support/process_limit.h"
#include "support/sanitizer.h"

namespace vx {
namespace {

// What one loop did: how often each index was visited, the parts it was
// given and the threads that ran them.
struct LoopTrace {
  std::vector<int> visits;
  std::vector<cv::Range> parts;
  std::set<std::thread::id> threads;
};

LoopTrace trace_loop(int n, int64_t pixels) {
  LoopTrace t;
  t.visits.assign(static_cast<size_t>(n), 0);
  std::mutex m;
  parallel_loop(cv::Range(0, n), pixels, [&](const cv::Range& part) {
    std::lock_guard<std::mutex> lock(m);
    t.parts.push_back(part);
    t.threads.insert(std::this_thread::get_id());
    for (int i = part.start; i < part.end; ++i) ++t.visits[static_cast<size_t>(i)];
  });
  return t;
}

// Every loop visits each index once; a small one, and any one within a
// serial scope, runs as one part on the calling thread.
TEST(ParallelLoop, SmallLoopsAndSerialScopesRunOnTheCallingThread) {
  struct Case {
    const char* name;
    int n;
    int64_t pixels;
    bool serial_scope;
    bool one_part;
  };
  const Case cases[] = {
      {"small image", 64, kSerialLoopPixels - 1, false, true},
      {"large image", 64, kSerialLoopPixels * 8, false, false},
      {"large image in a serial scope", 64, kSerialLoopPixels * 8, true, true},
      {"one item", 1, kSerialLoopPixels * 8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SerialLoops> scope;
    if (c.serial_scope) scope.emplace();
    EXPECT_EQ(loops_run_serially(), c.serial_scope);
    const LoopTrace t = trace_loop(c.n, c.pixels);
    EXPECT_EQ(t.visits, std::vector<int>(static_cast<size_t>(c.n), 1));
    if (c.one_part) {
      ASSERT_EQ(t.parts.size(), 1u);
      EXPECT_EQ(t.parts[0], cv::Range(0, c.n));
      EXPECT_EQ(t.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
  EXPECT_FALSE(loops_run_serially());
  // Scopes nest; an empty range runs nothing.
  {
    const SerialLoops outer;
    { const SerialLoops inner; }
    EXPECT_TRUE(loops_run_serially());
  }
  EXPECT_FALSE(loops_run_serially());
  bool ran = false;
  parallel_loop(cv::Range(0, 0), kSerialLoopPixels * 8, [&](const cv::Range&) { ran = true; });
  EXPECT_FALSE(ran);
}

// Side tasks give their value or failure; many of them share a few threads
// made once, never a thread each; within a serial scope they run at once
// on the calling thread.
TEST(RunBeside, TasksShareAFewThreadsAndSerialScopesRunThemInPlace) {
  EXPECT_EQ(run_beside([] { return 6 * 7; }).get(), 42);
  SideTask<int> failing = run_beside([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  std::mutex m;
  std::set<std::thread::id> threads;
  std::vector<SideTask<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(run_beside([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(m);
      threads.insert(std::this_thread::get_id());
    }));
  }
  for (SideTask<void>& t : tasks) t.get();
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_LE(threads.size(), 4u);

  const SerialLoops serial;
  std::thread::id ran_on;
  SideTask<void> in_place = run_beside([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());  // before it is asked for
  in_place.get();
}

// Without a thread to be had (a process limit) a side task runs at once on
// the calling thread and gives its value and its failure; in a process of
// its own, whose side threads are not made yet.
TEST(RunBeside, WithoutAThreadTheCallerRunsTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_threads_for_testing(0);
        std::thread::id ran_on;
        SideTask<int> task = run_beside([&] {
          ran_on = std::this_thread::get_id();
          return 6 * 7;
        });
        const bool in_place = ran_on == std::this_thread::get_id();
        SideTask<int> failing = run_beside([]() -> int { throw std::runtime_error("no"); });
        bool failed = false;
        try {
          failing.get();
        } catch (const std::runtime_error&) {
          failed = true;
        }
        std::exit(in_place && task.get() == 42 && failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A side task that goes out of scope unasked is waited for: what it reads
// lives on the caller's stack.
TEST(RunBeside, ATaskLeftUnaskedIsWaitedFor) {
  std::atomic<bool> done{false};
  {
    const std::string text = "read by the task";
    SideTask<void> task = run_beside([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(text, "read by the task");
      done = true;
    });
  }
  EXPECT_TRUE(done);
  // Replacing one waits for it too.
  done = false;
  SideTask<void> task = run_beside([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
  });
  task = run_beside([] {});
  EXPECT_TRUE(done);
}

// Within a death test's child: a check that says on stderr what failed.
bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok;
}

// The parallel work of the engine in a process that may start `more`
// threads: true when each kind gives its whole result.
bool parallel_work_is_whole(size_t more) {
  bool ok = true;
  // Far fewer than TBB may start: the loops run on the calling thread.
  const size_t loop_threads = 1;
  const ThreadFit& fit = fit_threads_to_process_limits();
  ok &= check(fit.room == more, "the limit's room is read");
  ok &= check(fit.loop_threads == loop_threads, "the loops run on the calling thread");

  // The loops: the engine's own, TBB's and OpenCV's straight, and those
  // inside OpenCV's functions and the picture encoder.
  const LoopTrace t = trace_loop(4096, kSerialLoopPixels * 8);
  ok &= check(t.visits == std::vector<int>(4096, 1), "parallel_loop visits each index once");
  ok &= check(t.threads.size() <= loop_threads, "parallel_loop runs on the loops' threads");
  std::vector<std::atomic<int>> tbb_visits(100000);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tbb_visits.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i) ++tbb_visits[i];
                    });
  bool once = true;
  for (const std::atomic<int>& v : tbb_visits) once &= v.load() == 1;
  ok &= check(once, "TBB's loop visits each index once");
  std::atomic<int> cv_visits{0};
  cv::parallel_for_(cv::Range(0, 1000), [&](const cv::Range& r) { cv_visits += r.size(); });
  ok &= check(cv_visits == 1000, "OpenCV's loop visits each index once");
  cv::Mat levels(2000, 2000, CV_8U), table(1, 256, CV_8U), looked_up;
  cv::randu(levels, 0, 256);
  for (int i = 0; i < 256; ++i) table.at<uchar>(i) = static_cast<uchar>(255 - i);
  cv::LUT(levels, table, looked_up);  // split over OpenCV's threads
  ok &= check(cv::norm(looked_up, 255 - levels, cv::NORM_INF) == 0, "OpenCV's table look-up");
  cv::Mat picture(1500, 1200, CV_8UC1);  // 14 strips
  cv::randu(picture, 0, 256);
  const std::string png = encode_png(picture);
  const cv::Mat back =
      cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  ok &= check(back.size() == picture.size() && cv::norm(back, picture, cv::NORM_INF) == 0,
              "a picture of many strips round-trips");

  // Side tasks, then a pool that takes what is left.
  std::vector<SideTask<int>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(run_beside([i] { return i * i; }));
  int sum = 0;
  for (SideTask<int>& task : tasks) sum += task.get();
  ok &= check(sum == 140, "every side task gives its value");
  const std::optional<ThreadRoom> room = thread_room();
  ok &= check(room.has_value(), "the room is read after the loops");
  const test::HeldPool held(8);
  const std::vector<std::thread>& pool = held.threads;
  const std::string& failure = held.failure;
  ok &= check(pool.size() == std::min<size_t>(8, room ? room->threads : 0),
              "the pool gets what is left");
  ok &= check(pool.size() == 8 || failure == "Resource temporarily unavailable",
              "the pool is told why it got fewer");
  std::vector<std::thread> plain;
  if (pool.size() < 8) {
    // The limit is real: a thread of any kind fails now.
    bool refused = false;
    try {
      plain.emplace_back([] {});
    } catch (const std::system_error&) {
      refused = true;
    }
    ok &= check(refused, "no thread can be made past the limit");
    // What runs meanwhile runs on the threads there are.
    ok &= check(trace_loop(4096, kSerialLoopPixels * 8).visits == std::vector<int>(4096, 1),
                "a loop with no thread left is whole");
    ok &= check(run_beside([] { return 7; }).get() == 7, "a side task with no thread left");
  }
  for (std::thread& th : plain) th.join();
  return ok;
}

// Under a user's process limit, past which every thread fails to start
// (pthread_create gives EAGAIN), the loops (the engine's, TBB's, OpenCV's)
// run on the calling thread; side tasks and pools run on what is left;
// every result is whole and nothing ends the process.
TEST(ProcessLimit, ParallelWorkRunsOnTheThreadsTheLimitLeaves) {
  if (const std::string why = test::why_no_process_limit(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t more : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{13}}) {
    SCOPED_TRACE(more);
    EXPECT_EXIT(std::_Exit(!test::limit_tasks_to(more)    ? 2
                           : parallel_work_is_whole(more) ? 0
                                                          : 1),
                ::testing::ExitedWithCode(0), "");
  }
}

// start_threads in a process whose memory is all taken, under an
// address-space limit: exits with 0 when no thread was made, the failure
// said, and nothing thrown.
[[noreturn]] void start_threads_without_memory() {
  std::vector<void*> hoard;
  hoard.reserve(size_t{1} << 20);
  size_t size_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    if (key == "VmSize:") status >> size_kb;
  }
  const rlimit space{size_kb * 1024 + (size_t{64} << 20), RLIM_INFINITY};
  if (size_kb == 0 || setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);
  for (const size_t block : {size_t{1} << 16, size_t{1} << 10, size_t{16}}) {
    while (hoard.size() < hoard.capacity()) {
      void* p = std::malloc(block);
      if (!p) break;
      hoard.push_back(p);
    }
  }
  std::string failure;  // short enough to be held without an allocation
  size_t made = 0;
  bool threw = false;
  try {
    std::vector<std::thread> threads = start_threads(
        2, [] {}, &failure);
    made = threads.size();
    for (std::thread& t : threads) t.join();
  } catch (...) {
    threw = true;
  }
  for (void* p : hoard) std::free(p);
  std::_Exit(!threw && made == 0 && failure == "out of memory" ? 0 : 1);
}

// No memory left for a thread's record: start_threads makes none and says
// why, instead of the failure ending its caller.
TEST(StartThreads, NoMemoryForAThreadMakesNoneAndSaysWhy) {
#if defined(VX_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer's allocator ends the process when memory runs out";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_threads_without_memory(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vx

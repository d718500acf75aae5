#include "core/parallel_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vx

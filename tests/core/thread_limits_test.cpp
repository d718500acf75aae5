#include "core/thread_limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel_loops.h"
#include "support/parked_threads.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The root of version 1's pids controller when groups may be made below it
// here; none where it is not mounted there or may not be written (a
// container's read-only group folders).
std::optional<fs::path> pids_root() {
  const fs::path root = "/sys/fs/cgroup/pids";
  if (::geteuid() != 0 || !fs::exists(root / "cgroup.procs")) return std::nullopt;
  const fs::path probe = root / ("vx_test_probe_" + std::to_string(::getpid()));
  std::error_code ec;
  if (!fs::create_directory(probe, ec)) return std::nullopt;
  fs::remove(probe, ec);
  return root;
}

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// The group a test's child works in, named after the test's process.
fs::path test_group(const fs::path& root, pid_t test) {
  return root / ("vx_test_" + std::to_string(test));
}

// In a group of its own below `root` (a death test's child), with a task
// limit that lets the process start `more` threads: exits with 0 when the
// room is read from the group and the loops and a pool run on what it
// leaves.
[[noreturn]] void work_in_a_group(const fs::path& root, size_t more) {
  const fs::path group = test_group(root, ::getppid());
  std::error_code ec;
  fs::create_directory(group, ec);
  const size_t tasks = threads_of_this_process();
  if (ec || !write_text(group / "pids.max", std::to_string(tasks + more)) ||
      !write_text(group / "cgroup.procs", std::to_string(::getpid()))) {
    std::_Exit(2);
  }
  bool ok = true;
  const std::optional<ThreadRoom> room = thread_room();
  if (!room || room->threads != more ||
      room->limit != "the task limit of the process's control group") {
    std::fprintf(stderr, "failed: the room is %s\n",
                 room ? (std::to_string(room->threads) + ", " + room->limit).c_str() : "none");
    ok = false;
  }
  const ThreadFit& fit = fit_threads_to_process_limits();
  const size_t loop_threads = 1;  // far fewer than TBB may start
  ok &= fit.loop_threads == loop_threads;
  std::vector<int> visits(4096, 0);
  parallel_loop(cv::Range(0, 4096), kSerialLoopPixels * 8, [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) ++visits[static_cast<size_t>(i)];
  });
  ok &= visits == std::vector<int>(4096, 1);
  {
    const test::HeldPool pool(8);
    if (pool.threads.size() != more || pool.failure != "Resource temporarily unavailable") {
      std::fprintf(stderr, "failed: the pool made %zu threads (%s)\n", pool.threads.size(),
                   pool.failure.c_str());
      ok = false;
    }
  }
  std::_Exit(ok ? 0 : 1);
}

// A control group's task limit (as a container's pids limit sets it) is
// read as the room left, and the work runs on what it leaves.
TEST(ThreadRoom, AControlGroupsTaskLimitBoundsTheThreads) {
  const std::optional<fs::path> root = pids_root();
  if (!root) GTEST_SKIP() << "no pids control group may be made here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(work_in_a_group(*root, 4), ::testing::ExitedWithCode(0), "");
  std::error_code ec;
  fs::remove(test_group(*root, ::getpid()), ec);  // empty once the child has ended
}

}  // namespace
}  // namespace vx

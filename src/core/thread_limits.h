#pragma once
// How many more threads this process may start, as the system's limits on
// tasks say: its user's process-count limit (RLIMIT_NPROC, which counts
// every thread of every process of the user) and the task limits of its
// pids control group and the groups above it (pids.max, as a container's
// pids limit sets it).
#include <cstddef>
#include <optional>
#include <string>

namespace vx {

// Where this many threads are left to start, no limit is near.
inline constexpr size_t kAmpleThreadRoom = 1024;

struct ThreadRoom {
  size_t threads = 0;  // the threads (or processes) that may still be started
  std::string limit;   // which limit leaves that few: "the user's process limit"
};

// What the tightest limit leaves now; none when no limit holds for the
// process (none is set, or it is exempt: the root user's processes are not
// bound by the process-count limit). Far from every limit the reading may
// be less than what is left, never more.
std::optional<ThreadRoom> thread_room();

// The threads this process has now, the calling one included.
size_t threads_of_this_process();

}  // namespace vx

#include "core/thread_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/control_groups.h"

namespace vx {

namespace {

// A far bound: when the system's tasks all told leave this many under the
// user's limit, the user's own tasks are not counted one by one.
constexpr uint64_t kFarFromTheLimit = 4096;

// A small file of /proc read whole (status files are a few kilobytes).
std::string read_small_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > (size_t{1} << 16)) break;
  }
  ::close(fd);
  return text;
}

// The first word after "Key:" on its line of a status file.
std::string_view status_field(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view rest = line.substr(key.size() + 1);
      const size_t from = rest.find_first_not_of(" \t");
      if (from == std::string_view::npos) return {};
      rest = rest.substr(from);
      return rest.substr(0, rest.find_first_of(" \t"));
    }
    at = end + 1;
  }
  return {};
}

std::optional<uint64_t> whole_number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Whether the process-count limit does not hold for this process: the
// kernel exempts the first user namespace's root and holders of
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
bool exempt_from_the_process_limit() {
  const std::string status = read_small_file("/proc/self/status");
  const std::string caps(status_field(status, "CapEff"));
  char* end = nullptr;
  const unsigned long long effective = std::strtoull(caps.c_str(), &end, 16);
  constexpr int kSysAdmin = 21;
  constexpr int kSysResource = 24;
  if (end != caps.c_str() && (effective & ((1ull << kSysAdmin) | (1ull << kSysResource))) != 0) {
    return true;
  }
  if (::getuid() != 0) return false;
  // Root of the first user namespace maps the whole range onto itself.
  std::istringstream map(read_small_file("/proc/self/uid_map"));
  uint64_t inside = 1, outside = 1, count = 0;
  map >> inside >> outside >> count;
  return inside == 0 && outside == 0 && count == 4294967295ull;
}

// Every task of the system (the second figure of /proc/loadavg's fourth
// field).
std::optional<uint64_t> system_tasks() {
  const std::string text = read_small_file("/proc/loadavg");
  std::istringstream fields(text);
  std::string a, b, c, runnable;
  if (!(fields >> a >> b >> c >> runnable)) return std::nullopt;
  const size_t slash = runnable.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return whole_number(std::string_view(runnable).substr(slash + 1));
}

// The tasks (threads of every process) of the user with real id `uid` that
// this process can see.
uint64_t tasks_of_user(uid_t uid) {
  uint64_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return tasks;
  const std::string id = std::to_string(uid);
  while (const dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string path = std::string("/proc/") + e->d_name + "/status";
    const std::string status = read_small_file(path.c_str());
    if (status_field(status, "Uid") != id) continue;  // the real id comes first
    tasks += whole_number(status_field(status, "Threads")).value_or(1);
  }
  ::closedir(proc);
  return tasks;
}

// What the user's process-count limit leaves.
std::optional<uint64_t> user_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  if (exempt_from_the_process_limit()) return std::nullopt;
  const uint64_t most = limit.rlim_cur;
  if (const std::optional<uint64_t> all = system_tasks(); all && most >= *all + kFarFromTheLimit) {
    return most - *all;
  }
  const uint64_t used = tasks_of_user(::getuid());
  return most > used ? most - used : 0;
}

// What the task limits of the process's pids groups (of the unified
// hierarchy and of version 1's pids controller), and of the groups above
// them, leave.
std::optional<uint64_t> group_room() {
  std::optional<uint64_t> least;
  for (const char* controller : {"", "pids"}) {
    const std::optional<control_groups::Mount> mount =
        control_groups::this_process_mount(controller);
    const std::optional<std::string> group =
        control_groups::find_group("/proc/self/cgroup", controller);
    if (!mount || !group) continue;
    for (const std::string& dir : control_groups::group_folders("", *mount, *group)) {
      if (const std::optional<int64_t> most =
              control_groups::file_number(dir + "/pids.max")) {  // not "max"
        const int64_t used = control_groups::file_number(dir + "/pids.current").value_or(0);
        const uint64_t left = *most > used ? static_cast<uint64_t>(*most - used) : 0;
        least = least ? std::min(*least, left) : left;
      }
    }
  }
  return least;
}

}  // namespace

std::optional<ThreadRoom> thread_room() {
  std::optional<ThreadRoom> room;
  if (const std::optional<uint64_t> user = user_room()) {
    room = ThreadRoom{static_cast<size_t>(*user), "the user's process limit"};
  }
  if (const std::optional<uint64_t> group = group_room();
      group && (!room || *group < room->threads)) {
    room = ThreadRoom{static_cast<size_t>(*group), "the task limit of the process's control group"};
  }
  return room;
}

size_t threads_of_this_process() {
  const std::string status = read_small_file("/proc/self/status");
  return static_cast<size_t>(whole_number(status_field(status, "Threads")).value_or(1));
}

}  // namespace vx

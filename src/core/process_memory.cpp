#include "core/process_memory.h"

#include <oneapi/tbb/global_control.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/control_groups.h"
#include "core/text_form.h"
#include "core/thread_limits.h"

namespace vx {

namespace {

constexpr int64_t kKiB = 1024;

std::optional<int64_t> parse_number(const std::string& s) {
  try {
    size_t used = 0;
    const long long v = std::stoll(s, &used);
    if (used == 0) return std::nullopt;
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "Key:   123 kB" lines (/proc/self/status, /proc/meminfo), read once: the
// value of each key in bytes when it ends in kB, as it stands otherwise.
class StatusValues {
 public:
  explicit StatusValues(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::istringstream fields(line.substr(colon + 1));
      std::string value, unit;
      fields >> value >> unit;
      std::optional<int64_t> v = parse_number(value);
      if (v && unit == "kB") *v *= kKiB;
      values_.emplace(line.substr(0, colon), v);  // the first line of a key counts
    }
  }
  std::optional<int64_t> operator[](const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<std::string, std::optional<int64_t>> values_;
};

// "key value" lines (memory.stat).
std::optional<int64_t> stat_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string k, v;
  while (in >> k >> v) {
    if (k == key) return parse_number(v);
  }
  return std::nullopt;
}

// The mount of the unified hierarchy (`v2`) or of the memory controller's.
std::optional<control_groups::Mount> group_mount(const std::string& root, bool v2) {
  const std::string controller = v2 ? "" : "memory";
  if (root.empty()) return control_groups::this_process_mount(controller);
  return control_groups::find_mount(root + "/proc/self/mountinfo", controller);
}

// What the limits of the process's group and of the groups above it leave:
// a limit less the group's use, its inactive file cache counted as free
// (the kernel drops it before it reclaims anything else).
std::optional<int64_t> group_left(const std::string& root, bool v2) {
  const std::optional<control_groups::Mount> mount = group_mount(root, v2);
  const std::optional<std::string> path =
      control_groups::find_group(root + "/proc/self/cgroup", v2 ? "" : "memory");
  if (!mount || !path) return std::nullopt;
  std::optional<int64_t> least;
  for (const std::string& dir : control_groups::group_folders(root, *mount, *path)) {
    const std::optional<int64_t> limit =
        control_groups::file_number(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    // A limit of version 1 that is no limit is a page short of 2^63.
    if (limit && *limit < (int64_t{1} << 62)) {
      const int64_t used =
          control_groups::file_number(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"))
              .value_or(0);
      const int64_t cache =
          stat_value(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file")
              .value_or(0);
      const int64_t left = std::max<int64_t>(*limit - std::max<int64_t>(used - cache, 0), 0);
      least = least ? std::min(*least, left) : left;
    }
  }
  return least;
}

std::optional<int64_t> limit_of(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<int64_t>(
      std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int64_t>::max()));
}

#ifdef __GLIBC__
// The allocator's heaps besides the main one, from the process's address
// map (asking the allocator would walk every free block of every heap,
// each under its lock). glibc maps a thread's heap at a multiple of its
// largest size, `heap_size`: the part in use ("rw-p") from that multiple
// on, then the part it has not used yet without access, an anonymous
// "---p" mapping that ends on the next multiple. Both are needed: a thread
// stack's guard page may end on such a multiple too. A heap used to its
// end shows no such part; its arena has gone on to a further one then,
// which does.
int64_t count_thread_heaps(int64_t heap_size) {
  std::ifstream in("/proc/self/maps");
  const auto size = static_cast<unsigned long long>(heap_size);
  int64_t count = 0;
  // The mapping before, when it is anonymous and in use.
  unsigned long long used_start = 0, used_end = 0;
  std::string line;
  while (std::getline(in, line)) {
    // start-end perms offset device inode [path]
    unsigned long long start = 0, end = 0, inode = 1;
    char perms[5] = {0};
    int path = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %*s %*s %llu %n", &start, &end, perms, &inode,
                    &path) < 4) {
      used_start = used_end = 0;
      continue;
    }
    const bool anonymous = inode == 0 && static_cast<size_t>(path) == line.size();
    const std::string_view access(perms);
    if (anonymous && access == "---p" && end > start && end % size == 0 && end - start < size &&
        used_end == start && used_start <= end - size) {
      ++count;
    }
    if (anonymous && access == "rw-p") {
      used_start = start;
      used_end = end;
    } else {
      used_start = used_end = 0;
    }
  }
  return count;
}

// The same, counted again only when more threads run than at the last
// count (the map of a window takes most of a millisecond to read). An
// arena is never given back, so an older count is never more than there
// are: it leaves room for more heaps to come, never less.
int64_t thread_heaps(int64_t heap_size) {
  static std::mutex lock;
  static int64_t counted_at = -1;  // threads running at the last count
  static int64_t heaps = 0;
  const auto threads = static_cast<int64_t>(threads_of_this_process());
  const std::lock_guard<std::mutex> hold(lock);
  if (threads > counted_at) {
    heaps = count_thread_heaps(heap_size);
    counted_at = threads;
  }
  return heaps;
}
#endif

// Threads the program runs besides the engine's.
std::atomic<int64_t> program_threads{0};

// "the 1.2 GB " + words.
MemoryBound bound_of(int64_t bytes, const std::string& words) {
  return {bytes, "the " + gigabytes_text(static_cast<double>(bytes)) + " " + words, words};
}

}  // namespace

std::string gigabytes_text(double bytes) { return text::fixed(bytes / 1e9, 1) + " GB"; }

std::string need_beyond_text(double need, const MemoryBound& bound) {
  const auto left = static_cast<double>(bound.bytes);
  std::string a, b;
  // Down to bytes at most.
  for (int decimals = 1; decimals <= 9 && a == b; ++decimals) {
    a = text::fixed(need / 1e9, decimals);
    b = text::fixed(left / 1e9, decimals);
  }
  return "about " + a + " GB, more than the " + b + " GB " + bound.words;
}

void set_program_threads(int64_t threads) { program_threads = std::max<int64_t>(threads, 0); }

ProcessLimits process_limits() {
  ProcessLimits p;
  p.address_space = limit_of(RLIMIT_AS);
  p.data = limit_of(RLIMIT_DATA);
  pthread_attr_t attr;
  size_t stack = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  p.thread_stack = static_cast<int64_t>(stack);
  // OpenCV's loops run on TBB's workers where it is built so (as ours do),
  // and TBB makes their stacks of its own size.
  static const bool tbb_pool = [] {
    const std::string info = cv::getBuildInformation();
    const std::string key = "Parallel framework:";
    const size_t at = info.find(key);
    const size_t name = at == std::string::npos ? at : info.find_first_not_of(' ', at + key.size());
    return name != std::string::npos && info.compare(name, 3, "TBB") == 0;
  }();
  p.pool_stack = tbb_pool ? static_cast<int64_t>(tbb::global_control::active_value(
                                tbb::global_control::thread_stack_size))
                          : p.thread_stack;
#ifdef __GLIBC__
  // Each thread's first allocation makes it a heap of this much address
  // space (twice the largest mmap threshold), of which it uses what it needs.
  p.thread_arena = int64_t{8} * 1024 * 1024 * static_cast<int64_t>(sizeof(long));
  if (p.address_space) p.arenas = 1 + thread_heaps(p.thread_arena);
#endif
  // The caller and OpenCV's loop threads, the picture writers, the fonts'
  // loader and a side task; and the program's own.
  const int64_t loop_threads = std::max(cv::getNumThreads(), 1);
  const unsigned writers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  p.pool_threads = loop_threads - 1;
  p.planned_threads = loop_threads + writers + 2 + program_threads.load();
  return p;
}

MemoryReadings read_memory(const std::string& root, const ProcessLimits& limits) {
  MemoryReadings r;
  const StatusValues meminfo(root + "/proc/meminfo");
  r.physical = meminfo["MemTotal"];
  r.available = meminfo["MemAvailable"];
  for (const bool v2 : {true, false}) {
    if (const std::optional<int64_t> left = group_left(root, v2)) {
      r.group_left = r.group_left ? std::min(*r.group_left, *left) : *left;
    }
  }
  const StatusValues status(root + "/proc/self/status");
  const int64_t threads = status["Threads"].value_or(1);
  const int64_t to_come = std::max<int64_t>(limits.planned_threads - threads, 0);
  // Which of the planned threads run already is not known, but for the
  // process's first (its stack is not a thread's): those to come are
  // counted with the larger stacks first.
  const int64_t pool = std::clamp<int64_t>(limits.pool_threads, 0, limits.planned_threads);
  const int64_t plain = std::max<int64_t>(limits.planned_threads - pool - 1, 0);
  const bool pool_larger = limits.pool_stack > limits.thread_stack;
  const int64_t larger = std::min(to_come, pool_larger ? pool : plain);
  const int64_t stacks = larger * std::max(limits.pool_stack, limits.thread_stack) +
                         (to_come - larger) * std::min(limits.pool_stack, limits.thread_stack);
  // Threads that end leave their heaps to those that come after them.
  const int64_t heaps_to_come = std::max<int64_t>(limits.planned_threads - limits.arenas, 0);
  if (limits.address_space) {
    const int64_t size = status["VmSize"].value_or(0);
    r.address_space_left = std::max<int64_t>(
        *limits.address_space - size - stacks - heaps_to_come * limits.thread_arena, 0);
  }
  if (limits.data) {
    // The limit counts private writable mappings, thread stacks among them.
    const int64_t data = status["VmData"].value_or(0);
    r.data_left = std::max<int64_t>(*limits.data - data - stacks, 0);
  }
  return r;
}

MemoryBound least_memory(int64_t bound, const std::string& bound_words,
                         const MemoryReadings& readings) {
  MemoryBound m = bound_of(bound, bound_words);
  const std::pair<const std::optional<int64_t>&, const char*> limits[] = {
      {readings.physical, "of memory this computer has"},
      {readings.available, "of memory this computer has available"},
      {readings.group_left, "this process may still use within its memory group's limit"},
      {readings.address_space_left, "this process may still use within its address-space limit"},
      {readings.data_left, "this process may still use within its data limit"},
  };
  for (const auto& [left, words] : limits) {
    if (left && *left < m.bytes) m = bound_of(*left, words);
  }
  return m;
}

MemoryBound memory_at_hand(int64_t bound, const std::string& bound_words) {
  MemoryReadings readings = read_memory("", process_limits());
  if (!readings.physical) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) readings.physical = static_cast<int64_t>(pages) * page;
  }
  return least_memory(bound, bound_words, readings);
}

}  // namespace vx

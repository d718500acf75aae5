#include "core/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/parked_threads.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::TempDir;

constexpr int64_t kMiB = int64_t{1} << 20;

const std::string kMeminfo =
    "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    9000000 kB\n";
const std::string kStatus =
    "Name:\tvx\nVmPeak:\t  600000 kB\nVmSize:\t  300000 kB\nVmData:\t  100000 kB\nThreads:\t1\n";
const std::string kMountsV2 =
    "36 27 0:32 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kMountsV1 =
    "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  ProcessLimits limits;
  MemoryReadings expected;
};

// The readings over fake /proc and cgroup files: each is what is left of a
// limit once what the process or its group takes is counted.
TEST(ProcessMemory, ReadingsCountWhatIsTakenAgainstEachLimit) {
  const ProcessLimits none{};
  // 8 MiB stacks, 64 MiB heaps, 10 threads of which one runs.
  const ProcessLimits threads{.address_space = 2'000'000'000,
                              .data = 1'000'000'000,
                              .thread_stack = 8 * kMiB,
                              .pool_stack = 8 * kMiB,
                              .thread_arena = 64 * kMiB,
                              .planned_threads = 10};
  ProcessLimits with_heaps = threads;
  with_heaps.arenas = 12;
  // `ulimit -s 2000000 -v 24000000`: the default stack is 2 GB, the loop
  // pool's 14 workers take their own 4 MiB; 25 threads, one running.
  const ProcessLimits large_stacks{.address_space = 24'000'000 * int64_t{1024},
                                   .data = std::nullopt,
                                   .thread_stack = 2'000'000 * int64_t{1024},
                                   .pool_stack = 4 * kMiB,
                                   .thread_arena = 64 * kMiB,
                                   .planned_threads = 25,
                                   .pool_threads = 14};
  // Pool stacks larger than the default: counted first for the threads to
  // come (7 of 10, 4 of them the pool's).
  const ProcessLimits large_pool{.address_space = 2'000'000'000,
                                 .data = 1'000'000'000,
                                 .thread_stack = 1 * kMiB,
                                 .pool_stack = 4 * kMiB,
                                 .thread_arena = 64 * kMiB,
                                 .planned_threads = 10,
                                 .pool_threads = 4,
                                 .arenas = 10};
  const int64_t status_size = 300000 * int64_t{1024}, status_data = 100000 * int64_t{1024};
  // What the limits of `threads` leave of a process of status_size and
  // status_data, less `space` and `data` set aside for what is to come.
  const auto left_of_limits = [&](int64_t space, int64_t data) {
    return MemoryReadings{
        {}, {}, {}, 2'000'000'000 - status_size - space, 1'000'000'000 - status_data - data};
  };
  const Case cases[] = {
      {"nothing readable", {}, none, {}},
      {"meminfo only",
       {{"proc/meminfo", kMeminfo}, {"proc/self/status", kStatus}},
       none,
       {16000000 * int64_t{1024}, 9000000 * int64_t{1024}, {}, {}, {}}},
      {"address space and data less what is reserved and the threads to come",
       {{"proc/self/status", kStatus}},
       threads,
       left_of_limits(9 * 72 * kMiB, 9 * 8 * kMiB)},
      {"threads already made count once, their heaps not yet made",
       {{"proc/self/status", "VmSize:\t300000 kB\nVmData:\t100000 kB\nThreads:\t12\n"}},
       threads,
       left_of_limits(9 * 64 * kMiB, 0)},
      {"heaps left by ended threads serve those to come",
       {{"proc/self/status", kStatus}},
       with_heaps,
       left_of_limits(9 * 8 * kMiB, 9 * 8 * kMiB)},
      {"the pool's workers with their own stacks, the other threads with the default",
       {{"proc/self/status", kStatus}},
       large_stacks,
       {{},
        {},
        {},
        24'000'000 * int64_t{1024} - status_size - 10 * 2'000'000 * int64_t{1024} - 14 * 4 * kMiB -
            24 * 64 * kMiB,
        {}}},
      {"the larger stacks counted first",
       {{"proc/self/status", "VmSize:\t300000 kB\nVmData:\t100000 kB\nThreads:\t3\n"}},
       large_pool,
       left_of_limits(4 * 4 * kMiB + 3 * kMiB, 4 * 4 * kMiB + 3 * kMiB)},
      {"a limit already spent leaves nothing",
       {{"proc/self/status", "VmSize:\t3000000 kB\nVmData:\t2000000 kB\nThreads:\t1\n"}},
       threads,
       {{}, {}, {}, 0, 0}},
      {"cgroup v2: the least left of the group and those above it, inactive cache free",
       {{"proc/self/mountinfo", kMountsV2},
        {"proc/self/cgroup", "0::/user.slice/run.scope\n"},
        {"sys/fs/cgroup/user.slice/memory.max", "1000000000\n"},
        {"sys/fs/cgroup/user.slice/memory.current", "100000000\n"},
        {"sys/fs/cgroup/user.slice/run.scope/memory.max", "250000000\n"},
        {"sys/fs/cgroup/user.slice/run.scope/memory.current", "60000000\n"},
        {"sys/fs/cgroup/user.slice/run.scope/memory.stat",
         "anon 40000000\nfile 20000000\ninactive_file 10000000\n"}},
       none,
       {{}, {}, 200'000'000, {}, {}}},
      {"cgroup v2 without a limit",
       {{"proc/self/mountinfo", kMountsV2},
        {"proc/self/cgroup", "0::/app\n"},
        {"sys/fs/cgroup/app/memory.max", "max\n"},
        {"sys/fs/cgroup/app/memory.current", "60000000\n"}},
       none,
       {}},
      {"cgroup v2 seen from its own namespace",
       {{"proc/self/mountinfo", kMountsV2},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/memory.max", "500000000\n"},
        {"sys/fs/cgroup/memory.current", "100000000\n"}},
       none,
       {{}, {}, 400'000'000, {}, {}}},
      {"cgroup v1 memory controller beside an empty unified hierarchy",
       {{"proc/self/mountinfo", kMountsV1},
        {"proc/self/cgroup", "4:memory:/box\n0::/\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "262144000\n"},
        {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "62144000\n"},
        {"sys/fs/cgroup/memory/box/memory.stat", "inactive_file 1\ntotal_inactive_file 2144000\n"}},
       none,
       {{}, {}, 202'144'000, {}, {}}},
      {"cgroup v1 without a limit",
       {{"proc/self/mountinfo", kMountsV1},
        {"proc/self/cgroup", "4:memory:/box\n"},
        {"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "62144000\n"}},
       none,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, text] : c.files) test::write_file(root / path, text);
    const MemoryReadings r = read_memory(root.path().string(), c.limits);
    EXPECT_EQ(r.physical, c.expected.physical);
    EXPECT_EQ(r.available, c.expected.available);
    EXPECT_EQ(r.group_left, c.expected.group_left);
    EXPECT_EQ(r.address_space_left, c.expected.address_space_left);
    EXPECT_EQ(r.data_left, c.expected.data_left);
  }
}

// The least of the bounds, in the words the refusals use: each limit says
// which it is.
TEST(ProcessMemory, TheLeastBoundIsNamed) {
  const int64_t bound = 8'000'000'000;
  const std::string words = "a photograph may take";
  struct Row {
    MemoryReadings readings;
    int64_t bytes;
    const char* words;
  } rows[] = {
      {{}, bound, "a photograph may take"},
      {{4'000'000'000, {}, {}, {}, {}}, 4'000'000'000, "of memory this computer has"},
      {{4'000'000'000, 3'000'000'000, {}, {}, {}},
       3'000'000'000,
       "of memory this computer has available"},
      {{16'000'000'000, 9'000'000'000, 200'000'000, {}, {}},
       200'000'000,
       "this process may still use within its memory group's limit"},
      {{16'000'000'000, {}, {}, 700'000'000, 900'000'000},
       700'000'000,
       "this process may still use within its address-space limit"},
      {{16'000'000'000, {}, 950'000'000, 900'000'000, 700'000'000},
       700'000'000,
       "this process may still use within its data limit"},
      {{{}, {}, {}, {}, 0}, 0, "this process may still use within its data limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    const MemoryBound m = least_memory(bound, words, row.readings);
    EXPECT_EQ(m.bytes, row.bytes);
    EXPECT_EQ(m.words, row.words);
    EXPECT_EQ(m.limit, "the " + gigabytes_text(static_cast<double>(row.bytes)) + " " + row.words);
  }
}

// A refusal's need is always said as more than what is left: the amounts
// take as many decimals as it needs to tell them apart.
TEST(ProcessMemory, TheNeedIsSaidLargerThanWhatIsLeft) {
  const std::string words = "this process may still use within its data limit";
  struct Row {
    double need;
    int64_t left;
    const char* said;
  } rows[] = {
      {44'200'000, 0, "about 0.04 GB, more than the 0.00 GB "},
      {408'000'000, 380'000'000, "about 0.41 GB, more than the 0.38 GB "},
      {1'200'000'000, 1'199'900'000, "about 1.2000 GB, more than the 1.1999 GB "},
      {1'000'000'001, 1'000'000'000, "about 1.000000001 GB, more than the 1.000000000 GB "},
      {10'200'000'000, 8'000'000'000, "about 10.2 GB, more than the 8.0 GB "},
      {449'000'000, 251'000'000, "about 0.4 GB, more than the 0.3 GB "},
      {449'000'000, 351'000'000, "about 0.45 GB, more than the 0.35 GB "},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(need_beyond_text(row.need, MemoryBound{row.left, "", words}), row.said + words);
  }
}

#if defined(__GLIBC__) && !defined(VX_TEST_ASAN)
// The allocator's heaps as its own report lists them.
int64_t reported_heaps() {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* f = ::open_memstream(&buffer, &size);
  ::malloc_info(0, f);
  std::fclose(f);
  const std::string info(buffer, size);
  std::free(buffer);
  int64_t count = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}
#endif

// Under an address-space limit the heaps are counted from the process's
// address map, without asking the allocator: the same count as its own
// report, before and after more threads make theirs.
TEST(ProcessMemory, HeapsAreCountedAsTheAllocatorHasThem) {
#if !defined(__GLIBC__) || defined(VX_TEST_ASAN)
  GTEST_SKIP() << "glibc's allocator only";
#else
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit limit = before;
  limit.rlim_cur = std::min<rlim_t>(rlim_t{1} << 44, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  const int64_t first = process_limits().arenas;
  EXPECT_EQ(first, reported_heaps());
  int64_t more = 0;
  {
    const test::ParkedThreads threads(3);
    more = process_limits().arenas;
    EXPECT_EQ(more, reported_heaps());
  }
  ::setrlimit(RLIMIT_AS, &before);
  EXPECT_GE(more, first + 3);
  // Without the limit the heaps are not counted.
  if (before.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(process_limits().arenas, 1);
  }
#endif
}

}  // namespace
}  // namespace vx

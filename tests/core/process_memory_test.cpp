#include "core/process_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
  const ProcessLimits threads{int64_t{2'000'000'000}, int64_t{1'000'000'000}, 8 * kMiB, 64 * kMiB,
                              10};
  ProcessLimits with_heaps = threads;
  with_heaps.arenas = 12;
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

// The least of the bounds, in the words the refusals use.
TEST(ProcessMemory, TheLeastBoundIsNamed) {
  const int64_t bound = 8'000'000'000;
  const std::string words = "a photograph may take";
  struct Row {
    MemoryReadings readings;
    int64_t bytes;
    const char* limit;
  } rows[] = {
      {{}, bound, "the 8.0 GB a photograph may take"},
      {{4'000'000'000, {}, {}, {}, {}}, 4'000'000'000, "the 4.0 GB of memory this computer has"},
      {{4'000'000'000, 3'000'000'000, {}, {}, {}},
       3'000'000'000,
       "the 3.0 GB this process may still use"},
      {{16'000'000'000, 9'000'000'000, 200'000'000, {}, {}},
       200'000'000,
       "the 0.2 GB this process may still use"},
      {{16'000'000'000, {}, {}, 700'000'000, 900'000'000},
       700'000'000,
       "the 0.7 GB this process may still use"},
      {{{}, {}, {}, {}, 0}, 0, "the 0.0 GB this process may still use"},
  };
  for (const Row& row : rows) {
    const MemoryBound m = least_memory(bound, words, row.readings);
    EXPECT_EQ(m.bytes, row.bytes);
    EXPECT_EQ(m.limit, row.limit);
  }
}

}  // namespace
}  // namespace vx

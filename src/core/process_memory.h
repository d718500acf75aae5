#pragma once
// How much memory this process may still take: the least of a caller's own
// bound, the computer's memory, the memory it has free, what the process's
// memory control group leaves and what its address-space and data limits
// leave, with the words that name the least of them. A reading opens a few
// small files of /proc and /sys and never asks the allocator, whose report
// walks every free block of its heaps under their locks.
#include <cstdint>
#include <optional>
#include <string>

namespace vx {

struct MemoryBound {
  int64_t bytes = 0;
  // "the 8.0 GB a photograph may take", "the 16.0 GB of memory this
  // computer has", "the 1.2 GB this process may still use within its
  // address-space limit".
  std::string limit;
  // The same after the amount: "a photograph may take", "of memory this
  // computer has", ...
  std::string words;
};

// The process's own limits (getrlimit) and the threads it is still to make.
struct ProcessLimits {
  std::optional<int64_t> address_space;  // RLIMIT_AS, none when unlimited
  std::optional<int64_t> data;           // RLIMIT_DATA, none when unlimited
  int64_t thread_stack = 0;              // a new thread's stack (std::thread, QThread: the default)
  int64_t pool_stack = 0;    // a new worker's stack in the loops' thread pool (TBB's own)
  int64_t thread_arena = 0;  // the allocator's heap a new thread reserves
  // Threads at the program's peak, the caller's included, and of those the
  // workers of the loops' thread pool.
  int64_t planned_threads = 0;
  int64_t pool_threads = 0;
  // The allocator's heaps made so far, the main one's included; counted only
  // where the address space is limited.
  int64_t arenas = 1;
};

// What bounds the memory, as the system gives it. Each is what is left
// after what the process (or its group) takes already; none when unknown.
struct MemoryReadings {
  std::optional<int64_t> physical;            // the computer's memory
  std::optional<int64_t> available;           // MemAvailable of /proc/meminfo
  std::optional<int64_t> group_left;          // a memory cgroup's limit less its use
  std::optional<int64_t> address_space_left;  // RLIMIT_AS less VmSize and threads to come
  std::optional<int64_t> data_left;           // RLIMIT_DATA less VmData and stacks to come
};

// Threads the program runs besides the engine's own at its peak (the
// window's: its thread pool, its workers, its dialogs'), counted in every
// bound of this process from now on. Set once, at the program's start.
void set_program_threads(int64_t threads);

// The limits of this process now.
ProcessLimits process_limits();

// The readings under `root` ("" for the system's own /proc and
// /sys/fs/cgroup; a folder holding proc/... and sys/fs/cgroup/... in tests).
MemoryReadings read_memory(const std::string& root, const ProcessLimits& limits);

// `bound` bytes, named by `bound_words`, or less where `readings` leave less,
// named by what leaves it: the computer's memory, the memory available, the
// memory group's, the address-space or the data limit.
MemoryBound least_memory(int64_t bound, const std::string& bound_words,
                         const MemoryReadings& readings);

// `bound` bytes, named by `bound_words` ("a photograph may take"), or less
// where the computer or the process's limits leave less.
MemoryBound memory_at_hand(int64_t bound, const std::string& bound_words);

// "1.5 GB": `bytes` in gigabytes of 10^9 bytes, one decimal.
std::string gigabytes_text(double bytes);

// "about 0.45 GB, more than the 0.38 GB this process may still use within
// its data limit": a need of `need` bytes beyond `bound`, the two amounts
// with one decimal or as many more as it takes to tell them apart.
std::string need_beyond_text(double need, const MemoryBound& bound);

}  // namespace vx

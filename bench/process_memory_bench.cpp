// One reading of the memory at hand (the check before a photograph or a
// measurement's frames are loaded), in a process whose allocator holds
// 0 or 1.6 million free chunks (the heap of a long session in the window),
// with and without an address-space limit; beside it, the allocator's own
// report (malloc_info), which walks every free chunk under the heap's lock.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/process_memory.h"

namespace {

// Every other one of 2n small blocks freed, in no order: n free chunks the
// allocator keeps in its bins, none next to another to merge with, its
// lists of them running all over the heap as a long session leaves them.
class FreeChunks {
 public:
  explicit FreeChunks(size_t n) {
    blocks_.reserve(2 * n);
    for (size_t i = 0; i < 2 * n; ++i) blocks_.push_back(std::malloc(32 + 16 * (i % 8)));
    std::vector<size_t> order;
    for (size_t i = 0; i < blocks_.size(); i += 2) order.push_back(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t i : order) std::free(blocks_[i]);
  }
  ~FreeChunks() {
    for (size_t i = 1; i < blocks_.size(); i += 2) std::free(blocks_[i]);
  }

 private:
  std::vector<void*> blocks_;
};

// An address-space limit of 1 TB for the benchmark's life: the reading then
// counts what the limit leaves.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(bool on) : on_(on) {
    ::getrlimit(RLIMIT_AS, &before_);
    if (!on_) return;
    rlimit limit = before_;
    limit.rlim_cur = std::min<rlim_t>(rlim_t{1} << 40, before_.rlim_max);
    ::setrlimit(RLIMIT_AS, &limit);
  }
  ~AddressSpaceLimit() {
    if (on_) ::setrlimit(RLIMIT_AS, &before_);
  }

 private:
  bool on_;
  rlimit before_{};
};

void BM_MemoryAtHand(benchmark::State& state) {
  const FreeChunks chunks(static_cast<size_t>(state.range(0)));
  const AddressSpaceLimit limit(state.range(1) != 0);
  // The allocator sorts freed chunks into its bins at the allocations that
  // follow them, the first readings' among them: not timed.
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(vx::memory_at_hand(1, "").bytes);
  for (auto _ : state) {
    const vx::MemoryBound m = vx::memory_at_hand(8'000'000'000, "a photograph may take");
    benchmark::DoNotOptimize(m.bytes);
  }
}
BENCHMARK(BM_MemoryAtHand)
    ->ArgNames({"free_chunks", "limit"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1'600'000, 0})
    ->Args({1'600'000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_MallocInfo(benchmark::State& state) {
  const FreeChunks chunks(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* f = ::open_memstream(&buffer, &size);
    ::malloc_info(0, f);
    std::fclose(f);
    benchmark::DoNotOptimize(size);
    std::free(buffer);
  }
}
BENCHMARK(BM_MallocInfo)
    ->ArgNames({"free_chunks"})
    ->Arg(0)
    ->Arg(1'600'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

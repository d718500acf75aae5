#pragma once
// Parallel loops and side tasks that stay on the calling thread where
// threads cannot pay: over small images, and on threads that share the
// processors with others doing the same work (a region run's workers).
//
// - parallel_loop() splits a range over OpenCV's threads, unless the loop
//   covers fewer than kSerialLoopPixels pixels or the thread runs its loops
//   serially (a SerialLoops scope is alive on it).
// - run_beside() runs a task beside the caller's work on a few threads made
//   once a process (never one thread per task); within a SerialLoops scope
//   it runs at once on the calling thread.
// - start_threads() makes the threads of a pool: as many as the system lets
//   it, which may be fewer than asked for, or none.
// - fit_threads_to_process_limits() bounds the loops' threads by what the
//   system's limits on tasks let the process start.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/thread_limits.h"

namespace vx {

// Below this many pixels (a 362 x 362 image) a loop runs on the calling
// thread: waking the pool's threads costs about as much as they save, or
// more (bench/parallel_loops_bench: a pixel loop on the pool takes 4 times
// as long at 128 x 128, and at most 1.1 times as fast at 362 x 362 with
// other work on the machine). The same size as arr::for_rows's two blocks.
inline constexpr int64_t kSerialLoopPixels = int64_t{1} << 17;

// While one is alive, the thread's parallel loops and side tasks run on it.
class SerialLoops {
 public:
  SerialLoops();
  ~SerialLoops();
  SerialLoops(const SerialLoops&) = delete;
  SerialLoops& operator=(const SerialLoops&) = delete;
};

// True within a SerialLoops scope.
bool loops_run_serially();

// body(part) for parts of `range` that cover it once; `pixels`: the pixels
// the whole loop visits. On the calling thread alone, with the whole range,
// when they are fewer than kSerialLoopPixels or the loops run serially.
void parallel_loop(const cv::Range& range, int64_t pixels,
                   const std::function<void(const cv::Range&)>& body);

// Up to `n` threads running `work`: fewer, or none, when the system cannot
// make more (memory for their stacks or for the thread's own record, the
// address-space or process limits).
// `failure`, when given, receives why the first one that could not be made
// was not; it is left empty when all were.
std::vector<std::thread> start_threads(size_t n, const std::function<void()>& work,
                                       std::string* failure = nullptr);

// How the loops' threads were fitted to the process's limits.
struct ThreadFit {
  // The threads the process could still start when it was fitted; none
  // when no limit came near (the loops then run on as many threads as the
  // processors).
  std::optional<size_t> room;
  // The threads a parallel loop runs on, the calling one included (1: the
  // loops run on the calling thread); none when not bounded.
  std::optional<size_t> loop_threads;
};

// Once a process, before its first parallel loop (later calls give the
// first one's fit): where a limit on tasks (the user's process limit, a
// control group's) leaves few threads to start, the loops' library (TBB,
// which ends the process when a worker of its own fails to start) keeps
// its workers only where all it may ever start fits beside the pools, and
// start_threads then never takes those; where it does not, the loops run
// on the calling thread. The pools run on what they can make of the rest;
// the caller keeps `keep` for threads of its own. The shortfall is logged
// once. Called by the first parallel loop or pool when the program has not.
const ThreadFit& fit_threads_to_process_limits(size_t keep = 0);
// The same with the limits as thread_room() read them already.
const ThreadFit& fit_threads_to_process_limits(const std::optional<ThreadRoom>& room,
                                               size_t keep = 0);

// Tests: start_threads makes at most `n` more threads from now on, as if
// the system could make no more (none: no such bound).
void limit_threads_for_testing(std::optional<size_t> n);

namespace detail {
// Queues `job` for the side threads (started on first use, at most a few).
// Runs it on the calling thread when no thread can be had.
void post_beside(std::function<void()> job);
}  // namespace detail

// A side task's outcome. Going out of scope waits for the task, as the
// future of std::async does: what it reads may live on the caller's stack.
template <class R>
class SideTask {
 public:
  SideTask() = default;
  explicit SideTask(std::future<R> future) : future_(std::move(future)) {}
  SideTask(SideTask&&) = default;
  SideTask& operator=(SideTask&& other) {
    if (this != &other) {
      wait();
      future_ = std::move(other.future_);
    }
    return *this;
  }
  ~SideTask() { wait(); }

  bool valid() const { return future_.valid(); }
  // The task's value; its failure is raised here.
  R get() { return future_.get(); }

 private:
  void wait() {
    if (future_.valid()) future_.wait();
  }
  std::future<R> future_;
};

// f() beside the caller's work. f must not wait for another side task.
template <class F>
auto run_beside(F&& f) -> SideTask<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  SideTask<R> out(task->get_future());
  if (loops_run_serially()) {
    (*task)();
  } else {
    detail::post_beside([task] { (*task)(); });
  }
  return out;
}

}  // namespace vx

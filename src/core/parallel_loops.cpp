// Serial scopes, the parallel loop, the side threads and the loop threads'
// fit to the process's limits on tasks.
#include "core/parallel_loops.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <opencv2/core/utility.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/thread_limits.h"

namespace vx {

namespace {

thread_local int serial_depth = 0;

// Threads the pools leave free for the loops' library (see fit_once).
std::atomic<size_t> loop_reserve{0};

std::mutex thread_limit_mutex;
std::optional<size_t> threads_allowed;  // tests: the threads that may still be made

// False when the tests' bound allows no more threads; takes one otherwise.
bool take_thread_allowance() {
  std::lock_guard<std::mutex> lock(thread_limit_mutex);
  if (!threads_allowed) return true;
  if (*threads_allowed == 0) return false;
  --*threads_allowed;
  return true;
}

// The workers TBB may start whatever parallelism it is allowed: its
// market lets at least 256 be made (4 a processor on larger machines). It
// starts some beyond the parallelism allowed now and then (as work moves
// between arenas while its workers are busy), and ends the process, or
// leaves a loop waiting for ever, when one cannot be made.
size_t library_thread_bound(size_t processors) { return std::max<size_t>(4 * processors, 256); }

ThreadFit fit_once(const std::optional<ThreadRoom>& room, size_t keep) {
  ThreadFit fit;
  if (!room || room->threads >= kAmpleThreadRoom) return fit;
  fit.room = room->threads;
  const size_t processors = static_cast<size_t>(std::max(tbb::info::default_concurrency(), 1));
  // The loops' library keeps its workers only where all it may start fits
  // beside the caller's own and the pools' (regions, picture writers, side
  // tasks: a few a processor), and the pools then never take those;
  // otherwise it gets none, the loops run on the calling thread and the
  // pools share what is left.
  const size_t left = room->threads > keep ? room->threads - keep : 0;
  const size_t bound = library_thread_bound(processors);
  const size_t workers = left >= bound + 2 * processors + 8 ? processors - 1 : 0;
  loop_reserve.store(workers > 0 ? bound : 0);
  static tbb::global_control* parallelism =
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1);
  (void)parallelism;
  cv::setNumThreads(static_cast<int>(workers + 1));  // 1: OpenCV's loops run on the caller
  fit.loop_threads = workers + 1;
  if (workers + 1 < processors) {
    logger.warning("Threads: this process may start " +
                   (room->threads == 0 ? std::string("no more threads")
                                       : std::to_string(room->threads) + " more thread" +
                                             (room->threads == 1 ? "" : "s")) +
                   " (" + room->limit + "); parallel loops run on " +
                   (workers == 0 ? std::string("the calling thread")
                                 : std::to_string(workers + 1) + " threads") +
                   " instead of " + std::to_string(processors));
  }
  return fit;
}

// The failure's text for start_threads' caller; none when it cannot even be
// written down.
template <class Text>
void note_failure(std::string* failure, const Text& text) {
  if (!failure) return;
  try {
    *failure = text();
  } catch (...) {
    failure->clear();
  }
}

// The side threads: a few, made as tasks come while all are busy, living
// as long as the process (never destroyed: a task may still run at exit).
class SideThreads {
 public:
  SideThreads() { threads_.reserve(kMaxThreads); }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_ <= queue_.size() && threads_.size() < kMaxThreads) {
        // Without a new one, those there are take it.
        for (std::thread& t : start_threads(1, [this] { work(); }))
          threads_.push_back(std::move(t));
      }
      if (!threads_.empty()) {
        queue_.push_back(std::move(job));
        job = nullptr;
      }
    }
    if (job) {
      job();  // no thread to be had: the caller runs it
      return;
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxThreads = 4;

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();  // a packaged task: its failure is in its future
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
};

SideThreads& side_threads() {
  static SideThreads* threads = new SideThreads();
  return *threads;
}

}  // namespace

namespace {

// `room`: the limits as read already; null: read now.
const ThreadFit& fit_threads(const std::optional<ThreadRoom>* room, size_t keep) {
  static ThreadFit fit;
  static std::once_flag once;
  std::call_once(once, [room, keep] {
    try {
      fit = fit_once(room ? *room : thread_room(), keep);
    } catch (const std::exception&) {
      // Unread limits leave the loops as they are.
    }
  });
  return fit;
}

}  // namespace

const ThreadFit& fit_threads_to_process_limits(size_t keep) { return fit_threads(nullptr, keep); }

const ThreadFit& fit_threads_to_process_limits(const std::optional<ThreadRoom>& room, size_t keep) {
  return fit_threads(&room, keep);
}

std::vector<std::thread> start_threads(size_t n, const std::function<void()>& work,
                                       std::string* failure) {
  fit_threads_to_process_limits();
  std::vector<std::thread> threads;
  if (failure) failure->clear();
  // Never the threads kept for the loops' library.
  size_t most = n;
  if (const size_t reserve = loop_reserve.load(); reserve > 0 && n > 0) {
    try {
      if (const std::optional<ThreadRoom> room = thread_room()) {
        most = std::min(n, room->threads > reserve ? room->threads - reserve : 0);
      }
    } catch (const std::exception&) {
      // Unread limits: as many as the system lets it make.
    }
  }
  for (size_t i = 0; i < most; ++i) {
    try {
      if (threads.capacity() == 0) threads.reserve(most);
      if (!take_thread_allowance()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads.emplace_back(work);
    } catch (const std::system_error& e) {
      note_failure(failure, [&] { return e.code().message(); });
      return threads;
    } catch (const std::bad_alloc&) {
      note_failure(failure, [] { return std::string("out of memory"); });
      return threads;
    }
  }
  if (most < n) {
    note_failure(failure, [] {
      return std::make_error_code(std::errc::resource_unavailable_try_again).message();
    });
  }
  return threads;
}

void limit_threads_for_testing(std::optional<size_t> n) {
  std::lock_guard<std::mutex> lock(thread_limit_mutex);
  threads_allowed = n;
}

SerialLoops::SerialLoops() { ++serial_depth; }
SerialLoops::~SerialLoops() { --serial_depth; }

bool loops_run_serially() { return serial_depth > 0; }

void parallel_loop(const cv::Range& range, int64_t pixels,
                   const std::function<void(const cv::Range&)>& body) {
  if (range.empty()) return;
  if (pixels < kSerialLoopPixels || loops_run_serially() || range.size() == 1) {
    body(range);
    return;
  }
  fit_threads_to_process_limits();
  cv::parallel_for_(range, [&](const cv::Range& part) { body(part); });
}

namespace detail {

void post_beside(std::function<void()> job) { side_threads().post(std::move(job)); }

}  // namespace detail

}  // namespace vx

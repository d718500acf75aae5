// Serial scopes, the parallel loop and the side threads.
#include "core/parallel_loops.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vx {

namespace {

thread_local int serial_depth = 0;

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

// The side threads: a few, made as tasks come while all are busy, living
// as long as the process (never destroyed: a task may still run at exit).
class SideThreads {
 public:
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

std::vector<std::thread> start_threads(size_t n, const std::function<void()>& work,
                                       std::string* failure) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  if (failure) failure->clear();
  for (size_t i = 0; i < n; ++i) {
    try {
      if (!take_thread_allowance()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads.emplace_back(work);
    } catch (const std::system_error& e) {
      if (failure) *failure = e.code().message();
      break;
    }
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
  cv::parallel_for_(range, [&](const cv::Range& part) { body(part); });
}

namespace detail {

void post_beside(std::function<void()> job) { side_threads().post(std::move(job)); }

}  // namespace detail

}  // namespace vx

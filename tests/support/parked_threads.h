#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel_loops.h"

namespace vx::test {

// `n` threads, each of which makes its allocator's heap (a block it holds)
// and waits until the object goes; they all run once it is built.
class ParkedThreads {
 public:
  explicit ParkedThreads(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        void* volatile block = std::malloc(64);
        std::unique_lock<std::mutex> lock(mutex_);
        ++ready_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
        std::free(block);
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return ready_ == static_cast<int64_t>(threads_.size()); });
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t ready_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// A pool of up to `n` threads as start_threads makes it, each waiting until
// the object goes: `failure` says why it has fewer.
class HeldPool {
 public:
  explicit HeldPool(size_t n)
      : threads(start_threads(
            n, [this] { wait(); }, &failure)) {}
  ~HeldPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      go_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

 private:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return go_; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool go_ = false;

 public:
  std::string failure;
  std::vector<std::thread> threads;
};

}  // namespace vx::test

// The writer pool: encodings on a few threads, the finishes one at a time in
// the order the jobs were added.
#include "workflow/file_writer_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file_write.h"
#include "core/logger.h"

namespace vx {

struct FileWriterPool::Impl {
  struct Job {
    Encode encode;
    Finish finish;
    WriteReport* report = nullptr;
    bool encoded = false;
    std::string bytes;
    std::exception_ptr failure;
  };

  explicit Impl(size_t n) : threads_wanted(n) {}

  void start_threads() {
    if (!workers.empty()) return;
    for (size_t i = 0; i < threads_wanted; ++i) workers.emplace_back([this] { work(); });
  }

  void work() {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv_work.wait(lock, [&] { return stopping || !pending.empty() || finish_wanted; });
        if (pending.empty()) {
          if (!finish_wanted) return;  // stopping, nothing left
          finish_wanted = false;
          lock.unlock();
          finish_ready();
          continue;
        }
        index = pending.front();
        pending.pop_front();
      }
      encode(index);
      finish_ready();
    }
  }

  void encode(size_t index) {
    Job* job = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = &jobs[index];
    }
    std::string bytes;
    std::exception_ptr failure;
    try {
      bytes = job->encode();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    job->bytes = std::move(bytes);
    job->failure = failure;
    job->encoded = true;
  }

  // Finishes the jobs that are next in line and encoded, one at a time.
  void finish_ready() {
    std::unique_lock<std::mutex> finishing(finish_mutex, std::try_to_lock);
    if (!finishing.owns_lock()) {
      // The thread that holds it looks again once it is done.
      std::lock_guard<std::mutex> lock(mutex);
      recheck = true;
      return;
    }
    for (;;) {
      Job* job = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        recheck = false;
        if (next_finish < jobs.size() && jobs[next_finish].encoded) job = &jobs[next_finish];
      }
      if (!job) {
        finishing.unlock();
        std::lock_guard<std::mutex> lock(mutex);
        if (!recheck) {
          cv_done.notify_all();
          return;
        }
        if (!finishing.try_lock()) return;  // another thread took over
        continue;
      }
      {
        const WriteReportScope scope(job->report);
        try {
          job->finish(std::move(job->bytes), job->failure);
        } catch (const std::exception& e) {
          logger.error(std::string("Executor: Failed to write a file: ") + e.what());
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      job->encode = nullptr;
      job->finish = nullptr;
      job->bytes = std::string();
      ++next_finish;
    }
  }

  size_t threads_wanted;
  std::vector<std::thread> workers;
  std::mutex mutex;         // jobs, pending, next_finish, stopping, recheck
  std::mutex finish_mutex;  // one finisher at a time
  std::condition_variable cv_work;
  std::condition_variable cv_done;
  std::deque<Job> jobs;  // stable addresses
  std::deque<size_t> pending;
  size_t next_finish = 0;
  bool stopping = false;
  bool recheck = false;
  bool finish_wanted = false;  // a job without encoding waits for a thread to finish it
};

FileWriterPool::FileWriterPool(size_t threads) {
  // Each thread holds a picture and its encoding at a time: enough of them
  // to keep up with the operations, not so many that they weigh on memory.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  impl_ = std::make_unique<Impl>(threads);
}

FileWriterPool::~FileWriterPool() {
  wait();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv_work.notify_all();
  for (std::thread& t : impl_->workers) t.join();
}

void FileWriterPool::add(Encode encode, Finish finish) {
  size_t index = 0;
  const bool inline_job = !encode;
  bool threads = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    index = impl_->jobs.size();
    Impl::Job& job = impl_->jobs.emplace_back();
    job.encode = std::move(encode);
    job.finish = std::move(finish);
    job.report = current_write_report();
    if (inline_job) {
      job.encoded = true;
      // With threads running, one of them finishes it (and the jobs before
      // it): the files are written beside the caller's work, not in it.
      threads = !impl_->workers.empty();
      if (threads) impl_->finish_wanted = true;
    } else {
      impl_->start_threads();
      impl_->pending.push_back(index);
      threads = true;
    }
  }
  if (threads) {
    impl_->cv_work.notify_one();
  } else {
    impl_->finish_ready();
  }
}

void FileWriterPool::wait() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  for (;;) {
    if (impl_->next_finish == impl_->jobs.size()) return;
    // Nothing may be left unfinished for want of a finisher.
    if (impl_->next_finish < impl_->jobs.size() && impl_->jobs[impl_->next_finish].encoded) {
      const size_t before = impl_->next_finish;
      lock.unlock();
      impl_->finish_ready();
      lock.lock();
      if (impl_->next_finish != before) continue;
      // Another thread is finishing it: wait for that one to stop instead
      // of asking again at once.
    }
    impl_->cv_done.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace vx

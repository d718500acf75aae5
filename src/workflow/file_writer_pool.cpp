// The writer pool: encodings on a few threads, the finishes one at a time in
// the order the jobs were added.
#include "workflow/file_writer_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file_write.h"
#include "core/logger.h"
#include "core/parallel_loops.h"

namespace vx {

// ---- Threads: tasks in the order they came, on threads started at the
// first one.

struct FileWriterThreads::Impl {
  explicit Impl(size_t n) : wanted(n) {}

  void post(std::function<void()> task) {
    std::string failure;
    size_t made = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!tried) {
        tried = true;
        workers = start_threads(
            wanted, [this] { work(); }, &failure);
        made = workers.size();
      }
      if (!workers.empty()) {
        queue.push_back(std::move(task));
        task = nullptr;
      }
    }
    if (!failure.empty()) {
      logger.warning("Executor: " + std::to_string(made) + " of " + std::to_string(wanted) +
                     " file writing threads could be started (" + failure + ")" +
                     (made == 0 ? "; the files are encoded on the threads that add them" : ""));
    }
    if (task) {
      task();  // no thread to be had: the caller does the work
      return;
    }
    cv.notify_one();
  }

  bool running() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !workers.empty();
  }

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, nothing left
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }

  const size_t wanted;
  mutable std::mutex mutex;  // queue, workers, stopping
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  bool tried = false;  // the threads have been started, as many as could be
  bool stopping = false;
};

FileWriterThreads::FileWriterThreads(size_t threads) {
  // Each thread holds a picture and its encoding at a time: enough of them
  // to keep up with the operations, not so many that they weigh on memory.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  impl_ = std::make_unique<Impl>(threads);
}

FileWriterThreads::~FileWriterThreads() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (std::thread& t : impl_->workers) t.join();
}

size_t FileWriterThreads::size() const { return impl_->wanted; }

size_t FileWriterThreads::started() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->workers.size();
}

// ---- One pool's jobs

struct FileWriterPool::Lane {
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  struct Job {
    Encode encode;
    Finish finish;
    WriteReport* report = nullptr;
    bool claimed = false;  // its encoding has been taken by a thread
    bool encoded = false;
    std::string bytes;
    std::exception_ptr failure;
  };

  bool claim(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (jobs[index].claimed) return false;
    jobs[index].claimed = true;
    return true;
  }

  // With `mutex` held: the first job not claimed, now claimed; kNone when
  // every one is.
  size_t claim_next_locked() {
    while (next_unclaimed < jobs.size() && jobs[next_unclaimed].claimed) ++next_unclaimed;
    if (next_unclaimed == jobs.size()) return kNone;
    jobs[next_unclaimed].claimed = true;
    return next_unclaimed++;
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

  std::mutex mutex;         // jobs, next_finish, next_unclaimed, recheck
  std::mutex finish_mutex;  // one finisher at a time
  std::condition_variable cv_done;
  std::deque<Job> jobs;  // stable addresses
  size_t next_finish = 0;
  size_t next_unclaimed = 0;  // every job before it is claimed
  bool recheck = false;
};

FileWriterPool::FileWriterPool(size_t threads)
    : own_(std::make_unique<FileWriterThreads>(threads)),
      threads_(own_->impl_.get()),
      lane_(std::make_shared<Lane>()) {}

FileWriterPool::FileWriterPool(FileWriterThreads& threads)
    : threads_(threads.impl_.get()), lane_(std::make_shared<Lane>()) {}

FileWriterPool::~FileWriterPool() { wait(); }

void FileWriterPool::add(Encode encode, Finish finish) {
  size_t index = 0;
  const bool inline_job = !encode;
  {
    std::lock_guard<std::mutex> lock(lane_->mutex);
    index = lane_->jobs.size();
    Lane::Job& job = lane_->jobs.emplace_back();
    job.encode = std::move(encode);
    job.finish = std::move(finish);
    job.report = current_write_report();
    job.claimed = inline_job;
    job.encoded = inline_job;
  }
  // The threads' tasks keep the jobs alive; a job a waiting caller has
  // encoded meanwhile is not encoded again.
  std::shared_ptr<Lane> lane = lane_;
  if (!inline_job) {
    threads_->post([lane, index] {
      if (lane->claim(index)) lane->encode(index);
      lane->finish_ready();
    });
  } else if (threads_->running()) {
    // With threads running, one of them finishes it (and the jobs before
    // it): the files are written beside the caller's work, not in it.
    threads_->post([lane] { lane->finish_ready(); });
  } else {
    lane->finish_ready();
  }
}

void FileWriterPool::wait() {
  Lane& lane = *lane_;
  std::unique_lock<std::mutex> lock(lane.mutex);
  for (;;) {
    if (lane.next_finish == lane.jobs.size()) return;
    // A job no thread has taken yet is encoded here: the threads may be
    // busy with other pools' jobs.
    const size_t index = lane.claim_next_locked();
    if (index != Lane::kNone) {
      lock.unlock();
      lane.encode(index);
      lane.finish_ready();
      lock.lock();
      continue;
    }
    // Nothing may be left unfinished for want of a finisher.
    if (lane.jobs[lane.next_finish].encoded) {
      const size_t before = lane.next_finish;
      lock.unlock();
      lane.finish_ready();
      lock.lock();
      if (lane.next_finish != before) continue;
      // Another thread is finishing it: wait for that one to stop instead
      // of asking again at once.
    }
    lane.cv_done.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace vx

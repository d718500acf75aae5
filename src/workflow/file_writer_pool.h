#pragma once
// The pool that writes an analysis pass's files beside its work.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace vx {

// Threads that encode the files of writer pools: those of one pool, or
// shared by the pools of many passes (a region run's regions), so that the
// threads are made once. Started on the first encoding; the pools that use
// them must be gone before they are.
class FileWriterThreads {
 public:
  // `threads` 0: one per processor, at most 8.
  explicit FileWriterThreads(size_t threads = 0);
  // Runs what is still queued and joins the threads.
  ~FileWriterThreads();
  FileWriterThreads(const FileWriterThreads&) = delete;
  FileWriterThreads& operator=(const FileWriterThreads&) = delete;

  // The threads it starts.
  size_t size() const;
  // The threads started so far.
  size_t started() const;

 private:
  friend class FileWriterPool;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The files of one analysis pass: each job's bytes are made (encode) on a
// pool of threads, and the jobs are finished (written, logged) one at a time
// in the order they were added, so the log reads as if they were written one
// after the other. A job's finish receives the encoded bytes, or the failure
// of its encode. Failed writes go to the write report of the thread that
// added the job. A caller waiting for its jobs encodes those not started.
class FileWriterPool {
 public:
  using Encode = std::function<std::string()>;
  using Finish = std::function<void(std::string bytes, std::exception_ptr failure)>;

  // On threads of its own; `threads` 0: one per processor, at most 8.
  explicit FileWriterPool(size_t threads = 0);
  // On `threads`, shared with other pools; they must outlive this one.
  explicit FileWriterPool(FileWriterThreads& threads);
  // Finishes every job that was added.
  ~FileWriterPool();
  FileWriterPool(const FileWriterPool&) = delete;
  FileWriterPool& operator=(const FileWriterPool&) = delete;

  // An empty `encode` finishes with empty bytes.
  void add(Encode encode, Finish finish);
  // Blocks until every job added so far is finished.
  void wait();

 private:
  struct Lane;
  std::unique_ptr<FileWriterThreads> own_;
  FileWriterThreads::Impl* threads_;
  std::shared_ptr<Lane> lane_;
};

}  // namespace vx

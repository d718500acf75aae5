#pragma once
// The pool that writes an analysis pass's files beside its work.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace vx {

// The files of one analysis pass: each job's bytes are made (encode) on a
// pool of threads, and the jobs are finished (written, logged) one at a time
// in the order they were added, so the log reads as if they were written one
// after the other. A job's finish receives the encoded bytes, or the failure
// of its encode. Failed writes go to the write report of the thread that
// added the job.
class FileWriterPool {
 public:
  using Encode = std::function<std::string()>;
  using Finish = std::function<void(std::string bytes, std::exception_ptr failure)>;

  // `threads` 0: one per processor, at most 8.
  explicit FileWriterPool(size_t threads = 0);
  // Finishes every job that was added.
  ~FileWriterPool();
  FileWriterPool(const FileWriterPool&) = delete;
  FileWriterPool& operator=(const FileWriterPool&) = delete;

  // An empty `encode` finishes with empty bytes.
  void add(Encode encode, Finish finish);
  // Blocks until every job added so far is finished.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx

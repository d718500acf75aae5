/*
 * Copies of a token share one atomic flag, so set() on one copy shows in is_set() on the others;
 * work stops only where it polls.
 */
#pragma once
// Cooperative cancellation and progress reporting.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vx {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true); }
  void clear() const { flag_->store(false); }
  bool is_set() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

using ProgressCallback = std::function<void(const std::string&)>;

}  // namespace vx

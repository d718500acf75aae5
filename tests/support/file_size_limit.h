#pragma once
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace vx::test {

// Runs `f` with this process's file-size limit at `bytes`, SIGXFSZ ignored:
// a write beyond it fails as one on a full disk does, for any user, root
// included. The limit and the signal's handler are restored afterwards.
inline void with_file_size_limit(uint64_t bytes, const std::function<void()>& f) {
  struct rlimit before {};
  if (getrlimit(RLIMIT_FSIZE, &before) != 0) throw std::runtime_error("getrlimit failed");
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
    std::signal(SIGXFSZ, old_handler);
    throw std::runtime_error("setrlimit failed");
  }
  try {
    f();
  } catch (...) {
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    throw;
  }
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
}

}  // namespace vx::test

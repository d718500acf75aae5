#pragma once
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace vx::test {

// Runs `f` with this process's file-size limit at `bytes`: a write beyond it
// fails as one on a full disk does, for any user, root included. The test
// entry ignores the limit's signal as the programs do at their start, so a
// write meets the limit as it would in them. The limit is restored
// afterwards.
inline void with_file_size_limit(uint64_t bytes, const std::function<void()>& f) {
  struct rlimit before {};
  if (getrlimit(RLIMIT_FSIZE, &before) != 0) throw std::runtime_error("getrlimit failed");
  struct rlimit small = before;
  small.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit failed");
  try {
    f();
  } catch (...) {
    setrlimit(RLIMIT_FSIZE, &before);
    throw;
  }
  setrlimit(RLIMIT_FSIZE, &before);
}

}  // namespace vx::test

#pragma once
// For tests of code that must not wait on a FIFO: runs the code on a thread
// and, when it has not ended in time, releases it by opening the FIFO's
// other end, so that a faulty build fails the test instead of hanging it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace vx::test {

// True when `call` ended within `limit`; otherwise false once the writer
// ends of `fifos` have let it go on (a reader waiting in its open then
// reads nothing, a writer nothing is read from).
inline bool ends_without_fifo_peer(const std::function<void()>& call,
                                   const std::vector<std::filesystem::path>& fifos,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    call();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool in_time = done;
  while (!done) {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (rd >= 0) ::close(rd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  return in_time;
}

}  // namespace vx::test

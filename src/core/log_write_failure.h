#pragma once
// The first failed write of this run's log file (logger.h): said once on the
// standard error stream, and to whoever asks here.
#include <functional>
#include <string>

namespace vx {

// Why the first failed write of this run's log file failed ("No space left
// on device"); "" while every write has succeeded.
std::string log_write_failure();

// `tell` is called with log_write_failure()'s text once it is not empty: at
// the first failed write, on the thread that logged, or at once when one has
// failed already. It must not log. Null stops the calls.
void on_log_write_failure(std::function<void(const std::string&)> tell);

}  // namespace vx

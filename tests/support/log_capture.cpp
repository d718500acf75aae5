/*
 * Keeps what vx::logger writes in memory, so that a test can look at it afterwards. The
 * constructor adds the sink to the logger and the destructor removes it; in between, a message
 * handed to the sink becomes one entry in both lists, which therefore run in step. Readers get
 * copies made under data_mutex, and the searches walk such a copy without holding the lock.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "core/logger.h"

namespace vx::test {

struct LogCapture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::vector<std::string> records;
  // Apart from the mutex base_sink holds around sink_it_, which readers outside the sink do not
  // take.
  mutable std::mutex data_mutex;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Trace and debug messages both reach the default case and keep this name.
    const char* level = "DEBUG";
    switch (msg.level) {
      case spdlog::level::info: level = "INFO"; break;
      case spdlog::level::warn: level = "WARNING"; break;
      case spdlog::level::err: level = "ERROR"; break;
      case spdlog::level::critical: level = "CRITICAL"; break;
      default: break;
    }
    std::lock_guard<std::mutex> lock(data_mutex);
    lines.push_back(line);
    records.push_back(std::string(level) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) { vx::logger.add_sink(impl_); }
LogCapture::~LogCapture() { vx::logger.remove_sink(impl_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  return impl_->lines;
}

std::vector<std::string> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  return impl_->records;
}

bool LogCapture::contains(const std::string& part) const {
  for (const auto& r : records())
    if (r.find(part) != std::string::npos) return true;
  return false;
}

bool LogCapture::has(const std::string& level, const std::string& message) const {
  for (const auto& r : records())
    if (r == level + ": " + message) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(impl_->data_mutex);
  impl_->lines.clear();
  impl_->records.clear();
}

}  // namespace vx::test

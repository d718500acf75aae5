#pragma once
#include <memory>
#include <string>
#include <vector>

namespace vx::test {

// Collects the records written through vx::logger while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole formatted lines ("2026-... - file.cpp - INFO - text").
  std::vector<std::string> lines() const;
  // "LEVEL: message" for each record, e.g. "WARNING: No completed ...".
  std::vector<std::string> records() const;
  // Whether some record's message contains `part`.
  bool contains(const std::string& part) const;
  // Whether some record of `level` ("INFO", ...) has exactly `message`.
  bool has(const std::string& level, const std::string& message) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx::test

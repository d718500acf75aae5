#pragma once
// The program-wide log: every record goes to the standard error stream and
// to this run's log file, one line each:
//   "2026-01-31 12:00:00,123 - file_name.cpp - INFO - message"
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/source_location.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace vx {

class Logger {
 public:
  using Loc = SourceLocation;
  void debug(std::string_view msg, Loc loc = Loc::current());
  void info(std::string_view msg, Loc loc = Loc::current());
  void warning(std::string_view msg, Loc loc = Loc::current());
  void error(std::string_view msg, Loc loc = Loc::current());
  void critical(std::string_view msg, Loc loc = Loc::current());
  // With a failure attached (with_failure): where it was raised, its kind and
  // its text follow on lines of their own.
  void error(std::string_view msg, const std::exception& e, Loc loc = Loc::current());
  void critical(std::string_view msg, const std::exception& e, Loc loc = Loc::current());

  // With `on`, the console shows warnings and errors only; the run's log
  // file keeps every record.
  void console_warnings_only(bool on);

  // Extra destinations (tests capture records through this).
  void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
  void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
};

// The one logger of the process; set up on first use.
extern Logger logger;

// Full path of this run's log file ("" when only the console is written).
std::string log_file_path();

// Attaches a failure to a message, on lines of its own: for each of its
// causes and then itself, where it was raised when that is known
// ("Traceback (most recent call last):" and a "  File "x.cpp", line 12, in f"
// line), then its kind and text ("ValueError: ...").
std::string with_failure(std::string_view msg, const std::exception& e);

}  // namespace vx

#pragma once
// The program-wide log: every record goes to the standard error stream and
// to this run's log file, one line each:
//   "2026-01-31 12:00:00,123 - file_name.cpp - INFO - message"
// A message is made one line of text (log_line_text), whatever it holds:
// names of files and folders, parameter values and server answers cannot
// start a record of their own or reach a terminal as its commands. Only the
// traces of failures (with_failure) keep lines of their own.
#include <cstddef>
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
  // A trace that with_failure() made, on its lines.
  void critical_trace(std::string_view trace, Loc loc = Loc::current());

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
// line), then its kind and text ("ValueError: ..."). The message and the
// texts are each made one line (log_line_text).
std::string with_failure(std::string_view msg, const std::exception& e);

// The longest a message (or a line of a trace) is written: beyond it the
// text is cut and the record says how long it was.
inline constexpr std::size_t kMaxLogLineBytes = 16384;

// `text` as one line of a log record: line breaks, tabs and other control
// characters written as \n, \r, \t or \xNN, and so are bytes that are not
// UTF-8, the C1 controls and the Unicode line and paragraph separators (a
// \xNN for each of their bytes); cut after kMaxLogLineBytes bytes with
// " ... (cut at 16384 of N bytes)".
std::string log_line_text(std::string_view text);

// `text` with each Unicode bidirectional control (U+202A..U+202E,
// U+2066..U+2069) written as \xNN for each of its bytes, as log_line_text
// writes other controls, and the rest as it is: outside text on screen,
// which such a control would show reordered.
std::string escape_bidi_controls(std::string_view text);

}  // namespace vx

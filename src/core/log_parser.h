#pragma once
// The program's log files read back as records. A line the logger starts,
//   "2026-01-31 12:00:00,123 - file_name.cpp - INFO - message",
// gives one record with its four fields; the lines a message continues on
// (a stack trace under an error) are kept in that record's message. A line
// that begins with a time stamp but not in that layout, and lines before the
// first record, give a record of their own with placeholder fields (no time
// stamp, file "unknown", level "DEBUG", the line as message).
//
// Bytes that are not UTF-8 are read as U+FFFD replacement characters.
//
// One record keeps at most LogParser::kMaxRecordLines lines and
// kMaxRecordBytes of its message: what goes beyond is cut, and the message
// ends with a line saying how much was left out ("[not shown: 998000 more
// lines, 7.5 MB]"), so a dump of millions of lines costs what its first
// lines cost.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.h"

namespace vx {

struct LogEntry {
  LogEntry(std::string timestamp, std::string filename, std::string level, std::string message,
           std::string raw_line = "");

  // "Timestamp", "File", "Level", "Message", in this order.
  OrderedMap<std::string, std::string> to_dict() const;

  std::string timestamp;  // "" for a placeholder record
  std::string filename;   // "unknown" for a placeholder record
  std::string level;      // as written; "DEBUG" for a placeholder record
  std::string message;    // continuation lines follow after "\n"
  std::string raw_line;   // the record's lines as written, joined by "\n" (cut like the message)
  bool cut = false;       // the message was cut: its last line is the note on what was left out
};

// What left the older records of a file out of a tail read.
enum class LogLimit {
  none,     // the whole file was read
  records,  // the file holds more records than were asked for
  bytes,    // the file is longer than the most a tail read takes
};

// Whether a read keeps each record's lines as written (LogEntry::raw_line);
// a reader that shows only the fields leaves them out and holds half.
enum class LogLines { kept, not_kept };

// What reading a log file gave.
struct LogRead {
  std::vector<LogEntry> entries;     // file order, oldest first
  LogLimit limit = LogLimit::none;   // what left older records out
  bool missing = false;              // the file does not exist
  std::optional<std::string> error;  // why reading failed (entries: those read before)
};

class LogParser {
 public:
  // A record line; groups: time stamp, file, level, message.
  static constexpr std::string_view LOG_PATTERN =
      R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - ([^-]+) - (\w+) - (.+)$)";
  static constexpr std::size_t kAllRecords = std::numeric_limits<std::size_t>::max();
  // The most a tail read takes from the end of a file (5000 records of 3 KB).
  static constexpr std::size_t kTailBytes = std::size_t{16} << 20;
  // The most of one record that is kept (see above).
  static constexpr std::size_t kMaxRecordLines = 1000;
  static constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 10;

  // Every record of a file. A failure is logged ("LogParser.parse_log_file:
  // Error parsing log file <path> - <error>") and gives the records read
  // before it.
  static std::vector<LogEntry> parse_log_file(const std::filesystem::path& file_path);

  // The records of a log text (any bytes). Lines end at LF, CR LF or a lone
  // CR; blank lines outside a message give nothing.
  static std::vector<LogEntry> parse_log_text(std::string_view bytes);

  // The newest `max_records` records of a file, read from its end (at most
  // `max_bytes` of it), so the cost does not grow with the file. Failures are
  // logged as parse_log_file logs them and reported in the result.
  static LogRead read_log_tail(const std::filesystem::path& file_path, std::size_t max_records,
                               std::size_t max_bytes = kTailBytes, LogLines lines = LogLines::kept);
};

}  // namespace vx

// The log viewer's reader on any bytes: the records of a log text, their
// fields, and a tail read of the same bytes as a file, which must give the
// newest records of the whole reading.
#include <utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_parser.h"
#include "fuzz_support.h"

namespace {

using vx::LogEntry;
using vx::fuzz::require;

// Lines as the reader cuts them: at LF, CR LF or a lone CR.
size_t line_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++n;
    }
  }
  return n + (!text.empty() && text.back() != '\n' && text.back() != '\r');
}

bool same(const LogEntry& a, const LogEntry& b) {
  return a.timestamp == b.timestamp && a.filename == b.filename && a.level == b.level &&
         a.message == b.message && a.raw_line == b.raw_line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<LogEntry> all = vx::LogParser::parse_log_text(bytes);

  require(all.size() <= line_count(bytes), "at most one record per line");
  for (const LogEntry& e : all) {
    for (const std::string* field :
         {&e.timestamp, &e.filename, &e.level, &e.message, &e.raw_line}) {
      require(utf8::is_valid(field->begin(), field->end()), "every field is UTF-8");
    }
    if (e.timestamp.empty()) {
      require(e.filename == "unknown" && e.level == "DEBUG", "placeholder fields");
    } else {
      // Digits may be any script's (the pattern reads Unicode digits).
      require(e.timestamp.find(',') != std::string::npos, "time stamps in the logger's form");
      require(e.filename.find('-') == std::string::npos, "a file name without a hyphen");
      require(!e.level.empty(), "a level");
    }
    for (const std::string* field : {&e.timestamp, &e.filename, &e.level}) {
      require(field->find_first_of("\r\n") == std::string::npos, "one-line fields");
    }
    require(e.raw_line.find_first_of('\r') == std::string::npos, "lines end at CR too");
    require(e.raw_line.size() <= vx::LogParser::kMaxRecordBytes, "a record is cut at its bound");
  }

  // The same bytes as a file, read from its end: the newest records.
  const size_t wanted = size == 0 ? 1 : 1 + data[0] % 8;
  const auto file = vx::fuzz::scratch_dir() / "2026-01-31_12-00-00.log";
  vx::fuzz::write_bytes(file, bytes);
  const vx::LogRead tail = vx::LogParser::read_log_tail(file, wanted);
  require(!tail.error && !tail.missing, "a readable file reads");
  const size_t kept = std::min(wanted, all.size());
  require(tail.entries.size() == kept, "the newest records, as many as asked for");
  require((tail.limit == vx::LogLimit::records) == (all.size() > wanted),
          "limited by the records asked for when older records are left out");
  require(std::equal(tail.entries.begin(), tail.entries.end(), all.end() - kept, same),
          "a tail read gives the newest records of the whole reading");
  return 0;
}

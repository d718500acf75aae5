/*
 * Checks how log text is split into records, from a string, from a whole file and from the tail of
 * a file. Most tests build text with the small line helpers, parse it and compare the entries
 * through Rec, a plain copy of the entry's text fields. The whole-text parser is checked against
 * literal records first; the tail reader is then compared with its result on a large file. One
 * test goes through the program's real logger, so that writer and parser stay in step on the line
 * layout.
 */
#include "core/log_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

// Holds the five text fields of a LogEntry with a defaulted ==, so whole lists can be compared at
// once. The cut flag is not carried over and needs its own check.
struct Rec {
  std::string timestamp, filename, level, message, raw_line;
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> recs(const std::vector<LogEntry>& entries) {
  std::vector<Rec> out;
  for (const LogEntry& e : entries)
    out.push_back({e.timestamp, e.filename, e.level, e.message, e.raw_line});
  return out;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Rec. Without it
// a failed comparison would show raw bytes instead of fields.
void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{" << r.timestamp << " | " << r.filename << " | " << r.level << " | " << r.message
      << " | " << r.raw_line << "}";
}

const std::string kStamp = "2024-03-05 14:07:09,123";

// The record expected for a first line that does not fit the layout: no time stamp, fixed file and
// level, and the whole line as both message and raw line.
Rec placeholder(const std::string& line) { return {"", "unknown", "DEBUG", line, line}; }

// One record line in the logger's layout.
std::string line(int i, const std::string& level = "INFO") {
  return kStamp + " - reader.cpp - " + level + " - record " + std::to_string(i);
}

TEST(LogParser, LinesToRecords) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Rec> want;
  };
  const std::string full = kStamp + " - capture_reader.cpp - INFO - Loaded 3 frames";
  const Rec full_rec{kStamp, "capture_reader.cpp", "INFO", "Loaded 3 frames", full};
  const std::string blanks = kStamp + " -   app.cpp   - WARNING -   two  words  ";
  const std::string dash_file = kStamp + " - my-file.cpp - INFO - message";
  // Ends right after the last separator. The layout needs at least one character of message, so
  // the line becomes a placeholder.
  const std::string empty_msg = kStamp + " - app.cpp - INFO - ";
  const std::string blank_at_stamp = kStamp + "  - app.cpp - INFO - message";
  const std::string blank_at_level = kStamp + " - app.cpp -  INFO - message";
  const std::string dashes = kStamp + " - app.cpp - ERROR - a - b - c";
  const std::string critical = kStamp + " - _startup.cpp - CRITICAL - Fatal startup error:";
  const std::string trace1 = "Traceback (most recent call last):";
  const std::string trace2 = "  File \"params.cpp\", line 340, in size";
  const std::string trace3 = "ValueError: bad size";
  // Each case lists the full records expected, in order. Lines of one record are joined by "\n" in
  // both message and raw_line, whatever line end the text used, so the CR LF and lone CR cases
  // expect the same result.
  const Case cases[] = {
      {"a record", full + "\n", {full_rec}},
      {"no line end at the end", full, {full_rec}},
      {"blanks around file and message are trimmed",
       blanks,
       {{kStamp, "app.cpp", "WARNING", "two  words", blanks}}},
      {"a '-' in the file name", dash_file, {placeholder(dash_file)}},
      {"an empty message", empty_msg, {placeholder(empty_msg)}},
      {"a blank more at the time stamp", blank_at_stamp, {placeholder(blank_at_stamp)}},
      {"a blank more at the level", blank_at_level, {placeholder(blank_at_level)}},
      {"separators inside the message",
       dashes,
       {{kStamp, "app.cpp", "ERROR", "a - b - c", dashes}}},
      {"other level names as written",
       critical,
       {{kStamp, "_startup.cpp", "CRITICAL", "Fatal startup error:", critical}}},
      {"a line that is not a record", "plain text\n", {placeholder("plain text")}},
      {"continuation lines stay with their record, indentation kept",
       critical + "\n" + trace1 + "\n" + trace2 + "\n" + trace3 + "\n" + full + "\n",
       {{kStamp, "_startup.cpp", "CRITICAL",
         "Fatal startup error:\n" + trace1 + "\n" + trace2 + "\n" + trace3,
         critical + "\n" + trace1 + "\n" + trace2 + "\n" + trace3},
        full_rec}},
      {"a continuation of a placeholder record",
       dash_file + "\n  more\n",
       {{"", "unknown", "DEBUG", dash_file + "\n  more", dash_file + "\n  more"}}},
      {"lines before the first record",
       "left over\n  indented\n" + full,
       {{"", "unknown", "DEBUG", "left over\n  indented", "left over\n  indented"}, full_rec}},
      {"blank lines: inside a message kept, elsewhere dropped",
       "\n  \n" + critical + "\n\n" + trace3 + "\n \t\n\n" + full + "\n\n",
       {{kStamp, "_startup.cpp", "CRITICAL", "Fatal startup error:\n\n" + trace3,
         critical + "\n\n" + trace3},
        full_rec}},
      {"CR LF line ends",
       critical + "\r\n" + trace3 + "\r\n" + full + "\r\n",
       {{kStamp, "_startup.cpp", "CRITICAL", "Fatal startup error:\n" + trace3,
         critical + "\n" + trace3},
        full_rec}},
      {"lone CR line ends",
       critical + "\r" + trace3 + "\r" + full + "\r",
       {{kStamp, "_startup.cpp", "CRITICAL", "Fatal startup error:\n" + trace3,
         critical + "\n" + trace3},
        full_rec}},
      {"invalid UTF-8 becomes replacement characters",
       kStamp + " - app.cpp - INFO - bad \xff\xfe byte \xe2\x82 cut\n" + full,
       {{kStamp, "app.cpp", "INFO", "bad \xef\xbf\xbd\xef\xbf\xbd byte \xef\xbf\xbd cut",
         kStamp + " - app.cpp - INFO - bad \xef\xbf\xbd\xef\xbf\xbd byte \xef\xbf\xbd cut"},
        full_rec}},
      {"a broken sequence at the very end",
       full + "\nend \xf0\x9f\x98",
       {{kStamp, "capture_reader.cpp", "INFO", "Loaded 3 frames\nend \xef\xbf\xbd",
         full + "\nend \xef\xbf\xbd"}}},
      {"Unicode text",
       kStamp + " - app.cpp - INFO - Grüße µmol m⁻² s⁻¹",
       {{kStamp, "app.cpp", "INFO", "Grüße µmol m⁻² s⁻¹",
         kStamp + " - app.cpp - INFO - Grüße µmol m⁻² s⁻¹"}}},
      {"only blank lines", "\n\r\n  \n", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recs(LogParser::parse_log_text(c.text)), c.want);
  }
}

// Numbers are padded with zeros to `width`, so each line has the same length and the byte counts
// in the notes can be worked out. The last number, count - 1, must fit in `width` digits:
// otherwise the unsigned subtraction wraps and the string constructor throws.
std::string lines_of(int count, const std::string& prefix, int width = 6) {
  std::string text;
  for (int k = 0; k < count; ++k) {
    std::string n = std::to_string(k);
    text += prefix + std::string(static_cast<std::size_t>(width) - n.size(), '0') + n + "\n";
  }
  return text;
}

// The message of a record: its lines joined by "\n".
std::string joined(const std::string& first, const std::string& lines) {
  std::string out = first;
  std::size_t from = 0;
  // Takes only lines that end in "\n"; text after the last one would be dropped. lines_of ends
  // each line that way.
  for (std::size_t end; (end = lines.find('\n', from)) != std::string::npos; from = end + 1)
    out += "\n" + lines.substr(from, end - from);
  return out;
}

// A record keeps at most 1000 lines and 64 KB of message; the rest is
// counted in a note that ends the message, and the next record is whole.
TEST(LogParser, LargeRecordsAreCutWithANote) {
  const std::size_t kBound = 64 * 1024;
  const std::string head = kStamp + " - app.cpp - ERROR - ";
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // of the first record
  };
  // The first line counts towards the 1000, so 999 continuation lines fit. With 1500 of them 501
  // are left over, at 14 bytes each with the line end: 7014 bytes, shown as 6.8 KB. In the
  // split-character case the two-byte character goes to the remainder whole, giving 2 + 3 = 5
  // bytes. In the 'c' case "record 1\n" already uses 9 bytes of the bound.
  const Case cases[] = {
      {"1000 lines are kept whole", line(1) + "\n" + lines_of(999, "  line "),
       joined("record 1", lines_of(999, "  line "))},
      {"the lines after the 1000th are counted", line(1) + "\n" + lines_of(1500, "  line "),
       joined("record 1", lines_of(999, "  line ")) + "\n[not shown: 501 more lines, 6.8 KB]"},
      {"a line longer than the bound", head + std::string(70000, 'x') + "\n",
       std::string(kBound, 'x') + "\n[not shown: the rest of the line, 4.4 KB]"},
      {"a character across the bound stays whole",
       head + std::string(kBound - 1, 'x') + "\xc3\xa9yyy\n",
       std::string(kBound - 1, 'x') + "\n[not shown: the rest of the line, 5 bytes]"},
      {"a continuation line across the bound, then more lines",
       line(1) + "\n" + std::string(70000, 'c') + "\n  z\n  z\n",
       "record 1\n" + std::string(kBound - 9, 'c') +
           "\n[not shown: the rest of the line and 2 more lines, 4.4 KB]"},
      {"blank lines after the cut are counted",
       line(1) + "\n" + lines_of(999, "  ", 3) + "\n \n\n  last\n",
       joined("record 1", lines_of(999, "  ", 3)) + "\n[not shown: 4 more lines, 11 bytes]"},
      {"a placeholder record too", "left over\n" + lines_of(1200, "  "),
       joined("left over", lines_of(999, "  ")) + "\n[not shown: 201 more lines, 1.8 KB]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A further record is appended to each text to show that parsing picks up cleanly after a cut.
    const auto entries = LogParser::parse_log_text(c.text + line(2) + "\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, c.message);
    // The flag must agree with the note: set when the expected message ends in one, clear for the
    // case kept whole.
    EXPECT_EQ(entries[0].cut, c.message.find("\n[not shown: ") != std::string::npos);
    // raw_line is bounded too, with the head of the line included. For the 70000 'x' line the
    // message alone fills the bound, so raw_line cannot hold the head and all of that message.
    EXPECT_LE(entries[0].raw_line.size(), kBound);
    EXPECT_FALSE(entries[1].cut);
    EXPECT_EQ(recs({entries[1]}), recs(LogParser::parse_log_text(line(2))));
  }
}

// The high-water mark of the resident set while `f` runs, above the resident
// set before it (Linux); nullopt where it cannot be read.
template <class F>
std::optional<double> resident_growth_mb(F&& f) {
  // Finds the line starting with `key` in the process status. std::stod skips the blanks before
  // the number and stops at the unit after it.
  const auto status_kb = [](const char* key) -> std::optional<double> {
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(key, 0) == 0) return std::stod(l.substr(std::strlen(key)));
    }
    return std::nullopt;
  };
  // Writing 5 here sets the kernel's peak resident size back to the current one; otherwise an
  // earlier, higher peak would hide what `f` uses. The flush makes the write happen now, so that a
  // refusal is seen in the stream state. The order matters: reset, read the current size, run `f`,
  // read the peak.
  std::ofstream reset("/proc/self/clear_refs");
  if (!(reset << "5" << std::flush)) return std::nullopt;
  const std::optional<double> before = status_kb("VmRSS:");
  f();
  const std::optional<double> peak = status_kb("VmHWM:");
  if (!before || !peak) return std::nullopt;
  return (*peak - *before) / 1024.0;
}

// Blank lines are counted, not held, until the message goes on.
TEST(LogParser, BlankLinesCostNoMemory) {
  const std::size_t blank_lines = std::size_t{16} << 20;
  struct Case {
    const char* what;
    std::string after;
    std::size_t message_lines;  // a cut one with its note
  };
  const Case cases[] = {
      {"the message goes on after them", "  after the blank lines\n" + line(2) + "\n", 1001},
      {"a record follows them", line(2) + "\n", 1},
      {"the text ends with them", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is built before the measurement starts, so its own 16 MB belongs to the starting
    // size and not to the growth.
    const std::string text = line(1) + "\n" + std::string(blank_lines, '\n') + c.after;
    // Declared outside the lambda so the result can be checked after the measurement.
    std::vector<LogEntry> entries;
    const std::optional<double> grown =
        resident_growth_mb([&] { entries = LogParser::parse_log_text(text); });
    if (!grown) GTEST_SKIP() << "the resident set cannot be measured here";
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count(entries[0].message.begin(), entries[0].message.end(), '\n')) +
                  1,
              c.message_lines);
    // Well below the text's own 16 MB.
    EXPECT_LT(*grown, 4.0) << "MB";
  }
}

TEST(LogParser, ToDictGivesTheFourColumnsInOrder) {
  const LogEntry e("t", "f.cpp", "INFO", "m", "raw");
  const auto d = e.to_dict();
  // Copied in iteration order, so the comparison checks the column order as well as the contents.
  std::vector<std::pair<std::string, std::string>> pairs(d.begin(), d.end());
  EXPECT_EQ(pairs,
            (std::vector<std::pair<std::string, std::string>>{
                {"Timestamp", "t"}, {"File", "f.cpp"}, {"Level", "INFO"}, {"Message", "m"}}));
  EXPECT_EQ(LogEntry("t", "f", "l", "m").raw_line, "");
}

TEST(LogParser, ReadsWhatTheProgramsLoggerWrites) {
  const std::string path = log_file_path();
  ASSERT_FALSE(path.empty());
  const ValueError failure("on lines of its own");
  logger.error("Log parser test: first line", failure);
  logger.critical("Log parser test: critical - with a dash");
  // Test processes started in the same second share one log file: find this
  // test's records by their text.
  const auto entries = LogParser::parse_log_file(path);
  // Returns a pointer into `entries`, which must stay unchanged while the pointer is in use.
  const auto find = [&](const std::string& message) -> const LogEntry* {
    for (const LogEntry& e : entries) {
      if (e.message == message) return &e;
    }
    return nullptr;
  };
  // The expected message is built from the same exception object that was logged. A match means
  // the parser has put the failure's extra lines back under their record.
  const LogEntry* traced = find(with_failure("Log parser test: first line", failure));
  ASSERT_NE(traced, nullptr);
  EXPECT_EQ(traced->filename, "log_parser_test.cpp");
  EXPECT_EQ(traced->level, "ERROR");
  EXPECT_EQ(traced->timestamp.size(), 23u);
  const LogEntry* critical = find("Log parser test: critical - with a dash");
  ASSERT_NE(critical, nullptr);
  EXPECT_EQ(critical->level, "CRITICAL");
}

TEST(LogParser, FailuresAreLoggedOnceAndGiveWhatWasRead) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::filesystem::path path;
    bool missing;
    const char* error;
  };
  const Case cases[] = {
      {"a missing file", dir / "no.log", true, "No such file or directory"},
      {"a folder", dir.path(), false, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    // Two calls on the same path, each expected to log one failure. Both report under the
    // parse_log_file name, so the same line appears twice below.
    EXPECT_TRUE(LogParser::parse_log_file(c.path).empty());
    const LogRead r = LogParser::read_log_tail(c.path, 10);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.missing, c.missing);
    EXPECT_EQ(r.error, c.error);
    const std::string line = "ERROR: LogParser.parse_log_file: Error parsing log file " +
                             c.path.string() + " - " + c.error;
    EXPECT_EQ(logs.records(), (std::vector<std::string>{line, line}));
  }
  // Invalid UTF-8 is no failure.
  test::write_file(dir / "bad.log", line(1) + "\n\xc3\x28\n" + line(2) + "\n");
  test::LogCapture logs;
  const LogRead r = LogParser::read_log_tail(dir / "bad.log", 10);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.entries.size(), 2u);
  // 0xC3 opens a two-byte character but 0x28 cannot continue it. Only the first byte is replaced,
  // and the 0x28 stays as "(".
  EXPECT_EQ(r.entries[0].message, "record 1\n\xef\xbf\xbd(");
  EXPECT_TRUE(logs.records().empty());
}

std::string numbered_lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += line(i) + "\n";
  return text;
}

TEST(LogParser, TailKeepsTheNewestRecords) {
  test::TempDir dir;
  struct Case {
    int lines;
    std::size_t kept;
    LogLimit limit;
  };
  // The limit is reported only when something was left out: exactly 5000 records give none, while
  // 5001 lose the oldest, so the first one kept is "record 2".
  for (const Case c : {Case{5000, 5000, LogLimit::none}, Case{5001, 5000, LogLimit::records},
                       Case{3, 3, LogLimit::none}}) {
    SCOPED_TRACE(c.lines);
    test::write_file(dir / "run.log", numbered_lines(1, c.lines));
    const LogRead r = LogParser::read_log_tail(dir / "run.log", 5000);
    EXPECT_FALSE(r.error);
    ASSERT_EQ(r.entries.size(), c.kept);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.entries.front().message,
              "record " + std::to_string(c.lines - static_cast<int>(c.kept) + 1));
    EXPECT_EQ(r.entries.back().message, "record " + std::to_string(c.lines));
    EXPECT_EQ(r.entries.back().raw_line, line(c.lines));
    // A read that leaves the lines as written out gives the same records
    // without them.
    const LogRead fields =
        LogParser::read_log_tail(dir / "run.log", 5000, LogParser::kTailBytes, LogLines::not_kept);
    ASSERT_EQ(fields.entries.size(), c.kept);
    EXPECT_EQ(fields.limit, c.limit);
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(fields.entries[i].message, r.entries[i].message);
      EXPECT_EQ(fields.entries[i].timestamp, r.entries[i].timestamp);
      EXPECT_TRUE(fields.entries[i].raw_line.empty());
    }
  }
  test::write_file(dir / "empty.log", "");
  const LogRead empty = LogParser::read_log_tail(dir / "empty.log", 5000);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.limit, LogLimit::none);
  EXPECT_FALSE(empty.error);
}

// A file several read windows long whose records carry continuation lines
// of varying length: every tail equals the end of the whole file's records.
TEST(LogParser, TailAgreesWithTheWholeFile) {
  test::TempDir dir;
  std::string text = "left over from an earlier record\n";
  // The moduli differ so that level, line end, number of continuation lines and trailing blank
  // line combine in many ways, and window edges fall at varied places. The line before the loop
  // fits no layout and becomes a placeholder record of its own.
  for (int i = 0; i < 12000; ++i) {
    text += line(i, i % 7 ? "INFO" : "ERROR") + (i % 3 ? "\r\n" : "\n");
    for (int k = 0; k < i % 5; ++k) text += "  continued " + std::string(k * 40, 'x') + "\n";
    if (i % 11 == 0) text += "\n";
  }
  // One record whose message is longer than the first window.
  text += line(-1) + "\n";
  for (int k = 0; k < 50000; ++k) text += "  frame " + std::to_string(k) + " of a long dump\n";
  test::write_file(dir / "big.log", text);
  // Guards the setup: a shorter text could fit into too few windows to test how they are joined.
  ASSERT_GT(text.size(), std::size_t{2} << 20);

  const auto all = recs(LogParser::parse_log_file(dir / "big.log"));
  // The placeholder, the 12000 records of the loop and the long one at the end.
  ASSERT_EQ(all.size(), 12002u);
  // 1 asks for just the long last record, 12001 leaves out only the placeholder, 12002 fits
  // exactly, and 20000 asks for more than there is.
  for (std::size_t n : {1u, 2u, 5000u, 11999u, 12001u, 12002u, 20000u}) {
    SCOPED_TRACE(n);
    const LogRead r = LogParser::read_log_tail(dir / "big.log", n);
    const std::size_t kept = std::min(n, all.size());
    EXPECT_EQ(recs(r.entries), std::vector<Rec>(all.end() - kept, all.end()));
    EXPECT_EQ(r.limit, n < all.size() ? LogLimit::records : LogLimit::none);
  }
}

TEST(LogParser, TailStopsAtItsByteLimit) {
  test::TempDir dir;
  // The limit falls inside a two-byte character of a continuation line.
  const std::string text = numbered_lines(1, 3) + "  caf\xc3\xa9\n" + line(4) + "\n";
  test::write_file(dir / "run.log", text);
  const std::size_t tail = line(4).size() + 1 + 2;  // "\xa9\n" and the last line
  const LogRead r = LogParser::read_log_tail(dir / "run.log", 100, tail);
  // The window opens on the second byte of the character. That partial line is dropped and does
  // not become a placeholder record, so only the last line is left.
  EXPECT_EQ(r.limit, LogLimit::bytes);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].message, "record 4");

  // A window that starts just after a line end keeps its first line.
  const LogRead whole = LogParser::read_log_tail(dir / "run.log", 100, line(4).size() + 1);
  ASSERT_EQ(whole.entries.size(), 1u);
  EXPECT_EQ(whole.entries[0].message, "record 4");
  // The one record asked for was found, yet the limit is bytes: the window held no further record
  // and earlier text was left unread.
  EXPECT_EQ(whole.limit, LogLimit::bytes);

  // More records than asked for within the byte limit: the records cut.
  const LogRead records = LogParser::read_log_tail(dir / "run.log", 1, text.size() - 1);
  ASSERT_EQ(records.entries.size(), 1u);
  // The window misses only the first byte of the file, so both limits apply. Records 2 to 4 lie
  // whole inside it and one was asked for, so the record limit is the one reported.
  EXPECT_EQ(records.limit, LogLimit::records);
}

}  // namespace
}  // namespace vx

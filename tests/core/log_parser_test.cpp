#include "core/log_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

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

void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{" << r.timestamp << " | " << r.filename << " | " << r.level << " | " << r.message
      << " | " << r.raw_line << "}";
}

const std::string kStamp = "2024-03-05 14:07:09,123";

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
  const std::string empty_msg = kStamp + " - app.cpp - INFO - ";
  const std::string blank_at_stamp = kStamp + "  - app.cpp - INFO - message";
  const std::string blank_at_level = kStamp + " - app.cpp -  INFO - message";
  const std::string dashes = kStamp + " - app.cpp - ERROR - a - b - c";
  const std::string critical = kStamp + " - _startup.cpp - CRITICAL - Fatal startup error:";
  const std::string trace1 = "Traceback (most recent call last):";
  const std::string trace2 = "  File \"params.cpp\", line 340, in size";
  const std::string trace3 = "ValueError: bad size";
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

TEST(LogParser, ToDictGivesTheFourColumnsInOrder) {
  const LogEntry e("t", "f.cpp", "INFO", "m", "raw");
  const auto d = e.to_dict();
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
  const auto find = [&](const std::string& message) -> const LogEntry* {
    for (const LogEntry& e : entries) {
      if (e.message == message) return &e;
    }
    return nullptr;
  };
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
    bool limited;
  };
  for (const Case c : {Case{5000, 5000, false}, Case{5001, 5000, true}, Case{3, 3, false}}) {
    SCOPED_TRACE(c.lines);
    test::write_file(dir / "run.log", numbered_lines(1, c.lines));
    const LogRead r = LogParser::read_log_tail(dir / "run.log", 5000);
    EXPECT_FALSE(r.error);
    ASSERT_EQ(r.entries.size(), c.kept);
    EXPECT_EQ(r.limited, c.limited);
    EXPECT_EQ(r.entries.front().message,
              "record " + std::to_string(c.lines - static_cast<int>(c.kept) + 1));
    EXPECT_EQ(r.entries.back().message, "record " + std::to_string(c.lines));
  }
  test::write_file(dir / "empty.log", "");
  const LogRead empty = LogParser::read_log_tail(dir / "empty.log", 5000);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.limited);
  EXPECT_FALSE(empty.error);
}

// A file several read windows long whose records carry continuation lines
// of varying length: every tail equals the end of the whole file's records.
TEST(LogParser, TailAgreesWithTheWholeFile) {
  test::TempDir dir;
  std::string text = "left over from an earlier record\n";
  for (int i = 0; i < 12000; ++i) {
    text += line(i, i % 7 ? "INFO" : "ERROR") + (i % 3 ? "\r\n" : "\n");
    for (int k = 0; k < i % 5; ++k) text += "  continued " + std::string(k * 40, 'x') + "\n";
    if (i % 11 == 0) text += "\n";
  }
  // One record whose message is longer than the first window.
  text += line(-1) + "\n";
  for (int k = 0; k < 50000; ++k) text += "  frame " + std::to_string(k) + " of a long dump\n";
  test::write_file(dir / "big.log", text);
  ASSERT_GT(text.size(), std::size_t{2} << 20);

  const auto all = recs(LogParser::parse_log_file(dir / "big.log"));
  ASSERT_EQ(all.size(), 12002u);
  for (std::size_t n : {1u, 2u, 5000u, 11999u, 12001u, 12002u, 20000u}) {
    SCOPED_TRACE(n);
    const LogRead r = LogParser::read_log_tail(dir / "big.log", n);
    const std::size_t kept = std::min(n, all.size());
    EXPECT_EQ(recs(r.entries), std::vector<Rec>(all.end() - kept, all.end()));
    EXPECT_EQ(r.limited, n < all.size());
  }
}

TEST(LogParser, TailStopsAtItsByteLimit) {
  test::TempDir dir;
  // The limit falls inside a two-byte character of a continuation line.
  const std::string text = numbered_lines(1, 3) + "  caf\xc3\xa9\n" + line(4) + "\n";
  test::write_file(dir / "run.log", text);
  const std::size_t tail = line(4).size() + 1 + 2;  // "\xa9\n" and the last line
  const LogRead r = LogParser::read_log_tail(dir / "run.log", 100, tail);
  EXPECT_TRUE(r.limited);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].message, "record 4");

  // A window that starts just after a line end keeps its first line.
  const LogRead whole = LogParser::read_log_tail(dir / "run.log", 100, line(4).size() + 1);
  ASSERT_EQ(whole.entries.size(), 1u);
  EXPECT_EQ(whole.entries[0].message, "record 4");
  EXPECT_TRUE(whole.limited);
}

}  // namespace
}  // namespace vx

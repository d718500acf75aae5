#include "core/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

// The log viewer's line pattern.
const std::regex kLogPattern(
    R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - ([^-]+) - (\w+) - (.+)$)");

TEST(Logger, LinesMatchTheLogViewerPattern) {
  test::LogCapture cap;
  logger.debug("Logger test: debug line");
  logger.warning("Logger test: warning - with a dash");
  logger.critical("Logger test: critical");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLogPattern)) << lines[0];
  EXPECT_EQ(m[2].str(), "logger_test.cpp");
  EXPECT_EQ(m[3].str(), "DEBUG");
  EXPECT_EQ(m[4].str(), "Logger test: debug line");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLogPattern));
  EXPECT_EQ(m[3].str(), "WARNING");
  EXPECT_EQ(m[4].str(), "Logger test: warning - with a dash");
  ASSERT_TRUE(std::regex_match(lines[2], m, kLogPattern));
  EXPECT_EQ(m[3].str(), "CRITICAL");
}

TEST(Logger, RecordsReachTheRunsFileInUtf8) {
  const std::string path = log_file_path();
  ASSERT_FALSE(path.empty());
  // File name: the start time with every part zero-padded.
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
      << name;
  logger.info("Logger test: Grüße µmol");
  const std::string text = test::read_file(path);
  EXPECT_NE(text.find("INFO - Logger test: Grüße µmol\n"), std::string::npos);
}

TEST(Logger, FailureDetailsFollowOnLinesOfTheirOwn) {
  test::LogCapture cap;
  logger.error("Loader: Failed", ValueError("bad header"));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& rec = lines[0];
  const auto first_end = rec.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(std::regex_match(rec.substr(0, first_end), kLogPattern));
  EXPECT_NE(rec.find("\nValueError: bad header"), std::string::npos);
  // Only the first line is a record to the log viewer.
  const std::string last = rec.substr(rec.rfind('\n') + 1);
  EXPECT_FALSE(std::regex_match(last, kLogPattern));
}

// Raises `e` from a function of its own and gives the failure caught.
template <class E>
std::exception_ptr raised(E e) {
  try {
    throw e;
  } catch (...) {
    return std::current_exception();
  }
}

std::string failure_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return with_failure("Step: Failed", e);
  }
  return "";
}

[[noreturn]] void wrap_a_value_error() {
  try {
    throw ValueError("inner");
  } catch (...) {
    std::throw_with_nested(RuntimeError("outer"));
  }
}

TEST(Logger, ATraceShowsWhereTheFailureWasRaisedOrNoTraceHeader) {
  const int line = __LINE__ + 1;
  const ValueError here("bad header");
  const std::string at = "  File \"logger_test.cpp\", line " + std::to_string(line) + ", in ";
  std::string nested;
  try {
    wrap_a_value_error();
  } catch (const std::exception& e) {
    nested = with_failure("Step: Failed", e);
  }
  cv::Exception opencv(cv::Error::StsBadArg, "bad size", "resize", "/src/imgproc/resize.cpp", 42);
  struct Case {
    std::string text;
    std::vector<std::string> expected;  // in this order
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {with_failure("Step: Failed", here),
       {"Step: Failed\nTraceback (most recent call last):\n", at,
        "TestBody\nValueError: bad header"},
       {}},
      {failure_text(raised(std::bad_alloc())),
       {"Step: Failed\nMemoryError: std::bad_alloc"},
       {"Traceback"}},
      {failure_text(raised(std::runtime_error("plain"))),
       {"Step: Failed\nException: plain"},
       {"Traceback"}},
      {with_failure("Step: Failed", opencv),
       {"Traceback (most recent call last):\n  File \"resize.cpp\", line 42, in resize\n",
        "Exception: "},
       {}},
      {nested,
       {"Traceback (most recent call last):\n  File \"logger_test.cpp\"",
        "in wrap_a_value_error\nValueError: inner\n",
        "\nThe above exception was the direct cause of the following exception:\n\n",
        "Traceback (most recent call last):\n", "RuntimeError: outer"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t from = 0;
    for (const std::string& part : c.expected) {
      const size_t at_part = c.text.find(part, from);
      ASSERT_NE(at_part, std::string::npos) << part;
      from = at_part + part.size();
    }
    for (const std::string& part : c.absent) EXPECT_EQ(c.text.find(part), std::string::npos);
  }
}

// The names of the log files of this second and the next minute.
std::vector<std::string> log_names_of_the_next_minute() {
  std::vector<std::string> names;
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 60; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S.log", &local);
    names.emplace_back(name);
  }
  return names;
}

// The folder the run of a test (its death-test child, which runs it anew)
// logs into: in the parent a new one in `dir`, each log file of the next
// minute made in it by `make_log_file`, handed down in `variable`; in the
// run the one handed down.
std::filesystem::path run_log_folder(
    const char* variable, std::optional<test::TempDir>& dir,
    const std::function<void(const std::filesystem::path&)>& make_log_file) {
  if (const char* inherited = std::getenv(variable)) return inherited;
  dir.emplace();
  const std::filesystem::path folder = dir->path();
  for (const std::string& name : log_names_of_the_next_minute()) make_log_file(folder / name);
  setenv(variable, folder.c_str(), 1);
  return folder;
}

// A run's first record starts on a line of its own, also when the file of
// its second was left without a final line end by another process. The run
// is a process of its own, whose logger is set up afresh.
TEST(LoggerFile, ARunsFirstRecordStartsOnANewLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kFolder = "VX_TEST_UNFINISHED_LOG_FOLDER";
  const std::string other = "2024-03-05 10:00:00,000 - other.cpp - INFO - the other run's line";
  std::optional<test::TempDir> dir;
  // The files of this second and the next ones, each ending inside a line.
  const std::filesystem::path folder = run_log_folder(
      kFolder, dir, [&](const std::filesystem::path& file) { test::write_file(file, other); });
  EXPECT_EXIT(
      {
        setenv("VERDEXA_LOG_DIR", folder.c_str(), 1);
        logger.info("Logger test: the first record of this run");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  unsetenv(kFolder);

  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string text = test::read_file(e.path());
    if (text != other) written.push_back(text);
  }
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].rfind(other + "\n", 0), 0u) << written[0];
  const std::string record = written[0].substr(other.size() + 1);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back(), '\n');
  std::smatch m;
  const std::string line = record.substr(0, record.size() - 1);
  ASSERT_TRUE(std::regex_match(line, m, kLogPattern)) << record;
  EXPECT_EQ(m[4].str(), "Logger test: the first record of this run");
}

// Something other than a regular file of its own at the run's log-file
// name: the run neither waits on a FIFO nor writes through a link or into
// another file's hard link; it says so and goes on with the next log folder.
TEST(LoggerFile, ANameThatIsNoRegularFileMovesToTheNextFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kFolder = "VX_TEST_TAKEN_LOG_FOLDER";
  enum class Taken { fifo, symbolic_link, hard_link };  // the links to a file outside the folder
  struct Case {
    const char* name;
    Taken by;
  };
  for (const Case c : {Case{"fifo", Taken::fifo}, Case{"link", Taken::symbolic_link},
                       Case{"hard link", Taken::hard_link}}) {
    SCOPED_TRACE(c.name);
    std::optional<test::TempDir> dir;
    std::filesystem::path folder;
    if (const char* inherited = std::getenv(kFolder)) {
      folder = inherited;  // in the run
    } else {
      dir.emplace();
      folder = dir->path() / "logs";
      std::filesystem::create_directories(folder);
      test::write_file(dir->path() / "target.txt", "victim\n");
      for (const std::string& name : log_names_of_the_next_minute()) {
        const std::filesystem::path at = folder / name;
        if (c.by == Taken::fifo) {
          ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        } else if (c.by == Taken::symbolic_link) {
          std::filesystem::create_symlink(dir->path() / "target.txt", at);
        } else {
          std::filesystem::create_hard_link(dir->path() / "target.txt", at);
        }
      }
      setenv(kFolder, folder.c_str(), 1);
    }
    EXPECT_EXIT(
        {
          alarm(30);  // a run that waits on the FIFO ends here
          setenv("VERDEXA_LOG_DIR", folder.c_str(), 1);
          logger.info("Logger test: a record of a run whose log file is taken");
          std::exit(0);
        },
        testing::ExitedWithCode(0),
        "The log folder VERDEXA_LOG_DIR names cannot be used: .*"
        "(it is not a regular file|it is a symbolic link|it is a hard link of another file)");
    unsetenv(kFolder);
    if (!dir) continue;
    EXPECT_EQ(test::read_file(dir->path() / "target.txt"), "victim\n");
    for (const std::string& name : log_names_of_the_next_minute()) {
      const std::filesystem::file_status st = std::filesystem::symlink_status(folder / name);
      if (!std::filesystem::exists(st)) continue;  // a second that passed meanwhile
      EXPECT_EQ(st.type(), c.by == Taken::fifo            ? std::filesystem::file_type::fifo
                           : c.by == Taken::symbolic_link ? std::filesystem::file_type::symlink
                                                          : std::filesystem::file_type::regular);
    }
  }
}

// A log file that cannot grow (as on a full disk; here the log files of
// the coming seconds are already at the process's file size limit, which
// the standard error stream is not): the first failed write is said once on
// the stream, with the file and the reason; every record still reaches it.
TEST(LoggerFile, TheFirstFailedWriteIsSaidOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kFolder = "VX_TEST_FULL_LOG_FOLDER";
  constexpr std::uintmax_t kLimit = 1 << 20;
  std::optional<test::TempDir> dir;
  const std::filesystem::path folder =
      run_log_folder(kFolder, dir, [&](const std::filesystem::path& file) {
        test::write_file(file, "");
        std::filesystem::resize_file(file, kLimit);
      });
  const auto said_once = [](const std::string& err) {
    const std::string said =
        " could not be written: File too large; the records that cannot "
        "be written there are missing from it.\n";
    const std::size_t at = err.find(said);
    return at != std::string::npos && err.find(said, at + 1) == std::string::npos &&
           err.find("Verdexa: the log file ") != std::string::npos &&
           err.find("Logger test: the second record") != std::string::npos;
  };
  EXPECT_EXIT(
      {
        setenv("VERDEXA_LOG_DIR", folder.c_str(), 1);
        test::with_file_size_limit(kLimit, [] {
          logger.info("Logger test: the first record");
          logger.info("Logger test: the second record");
        });
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Truly(said_once));
  unsetenv(kFolder);
  if (!dir) return;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(std::filesystem::file_size(e.path()), kLimit) << e.path();
  }
}

// Names of files and folders, parameter values and server answers: one line
// each, whatever they hold.
TEST(Logger, OutsideTextCannotStartARecordOrReachATerminal) {
  const std::string forged =
      "HDR_E1\n2026-12-27 22:00:00,000 - forged.cpp - CRITICAL - wiped\nP1N1";
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {forged, "HDR_E1\\n2026-12-27 22:00:00,000 - forged.cpp - CRITICAL - wiped\\nP1N1"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"E1\x1b]0;title\x07\x1b[2J\x7f", "E1\\x1b]0;title\\x07\\x1b[2J\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      // C1 controls, the line and paragraph separators, bytes that are not
      // UTF-8 (a stray, an overlong form, a surrogate): byte by byte.
      {"csi\xc2\x9b"
       "2J nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9",
       "csi\\xc2\\x9b2J nel\\xc2\\x85 ls\\xe2\\x80\\xa8 ps\\xe2\\x80\\xa9"},
      {"\xff \xc0\xaf \xed\xa0\x80 \xe2\x82", "\\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
      // Text as it is.
      {"Grüße µmol, 日本, \xf0\x9f\x8c\xb1, C:\\data\\x",
       "Grüße µmol, 日本, \xf0\x9f\x8c\xb1, C:\\data\\x"},
  };
  test::LogCapture cap;
  for (const auto& c : cases) {
    EXPECT_EQ(log_line_text(c.text), c.line);
    logger.warning("Loader: " + c.text);
  }
  const std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLogPattern)) << lines[i];
    EXPECT_EQ(m[2].str(), "logger_test.cpp");
    EXPECT_EQ(m[4].str(), "Loader: " + cases[i].line);
  }

  // A trace keeps its own lines, the outside text in it stays on its line.
  cap.clear();
  const std::string trace = with_failure("Loader: cannot read " + forged,
                                         FileNotFoundError("No such file: '" + forged + "'"));
  logger.error("Loader: cannot read " + forged,
               FileNotFoundError("No such file: '" + forged + "'"));
  logger.critical_trace(trace);
  for (const std::string& record : cap.lines()) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
      const size_t end = record.find('\n', from);
      parts.push_back(record.substr(from, end - from));
      if (end == std::string::npos) break;
      from = end + 1;
    }
    ASSERT_GE(parts.size(), 2u) << record;
    EXPECT_TRUE(std::regex_match(parts.front(), kLogPattern)) << record;
    EXPECT_NE(parts.front().find(log_line_text(forged)), std::string::npos) << record;
    EXPECT_EQ(parts.back(), "FileNotFoundError: No such file: '" + log_line_text(forged) + "'");
    for (size_t k = 1; k < parts.size(); ++k) {
      EXPECT_FALSE(std::regex_match(parts[k], kLogPattern)) << parts[k];
    }
  }
  EXPECT_EQ(cap.lines().size(), 2u);
}

// A 50 MB parameter value costs a log line of 16 KB, which says how long the
// value was.
TEST(Logger, LongMessagesAreCutAndSayTheirSize) {
  const std::string value(size_t{50} << 20, 'b');
  test::LogCapture cap;
  logger.debug("Step: parameters " + value);
  const std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string note = " ... (cut at 16384 of 52428817 bytes)";
  ASSERT_GT(lines[0].size(), note.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - note.size()), note);
  EXPECT_LT(lines[0].size(), kMaxLogLineBytes + 100);

  // Cut between characters, escapes counted as written.
  const std::string tabs = log_line_text(std::string(6000, '\t') + std::string(30000, 'x'));
  EXPECT_EQ(tabs.substr(0, 4), "\\t\\t");
  EXPECT_EQ(tabs.find(" ... (cut at 16384 of 36000 bytes)"), 16384u);
  std::string euro_signs;
  for (int i = 0; i < 9000; ++i) euro_signs += "\xe2\x82\xac";
  const std::string three_byte = log_line_text(euro_signs);
  EXPECT_EQ(three_byte.find(" ... (cut at 16384 of 27000 bytes)"), 16383u);
  EXPECT_EQ(log_line_text(std::string(kMaxLogLineBytes, 'y')), std::string(kMaxLogLineBytes, 'y'));
}

}  // namespace
TEST(ShownText, BidirectionalControlsAreEscapedAsTheLogEscapesControls) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"\u202a\u202b\u202c\u202d\u202e",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
      {"\u2066\u2067\u2068\u2069", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\u202edesrever", "\\xe2\\x80\\xaedesrever"},
      // Their neighbours, line breaks and a cut sequence stay.
      {"\u2029\u202f\u2065\u206a a\nb\t", "\u2029\u202f\u2065\u206a a\nb\t"},
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_bidi_controls(c.text), c.shown) << c.text;
  }
}

}  // namespace vx

#include "core/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/errors.h"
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

}  // namespace
}  // namespace vx

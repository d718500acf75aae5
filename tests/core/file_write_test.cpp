#include "core/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/errors.h"
#include "core/paths.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNothingElse) {
  test::TempDir dir;
  write_file_atomically(dir / "a.txt", "first");
  write_file_atomically(dir / "a.txt", "second, longer");
  EXPECT_EQ(test::read_file(dir / "a.txt"), "second, longer");
  write_file_atomically(dir / "empty.txt", "");
  EXPECT_EQ(test::read_file(dir / "empty.txt"), "");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.txt", "empty.txt"}));
}

TEST(WriteFileAtomically, AnOwnersOnlyFileReplacesOneOthersCouldRead) {
  test::TempDir dir;
  const mode_t saved = umask(022);
  write_file_atomically(dir / "shared.txt", "for all");
  write_file_atomically(dir / "id.json", "for all");
  write_file_atomically(dir / "id.json", "the owner's", FileAccess::OwnerOnly);
  umask(saved);
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(dir / "shared.txt").permissions(),
            owner | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(dir / "id.json").permissions(), owner);
  EXPECT_EQ(test::read_file(dir / "id.json"), "the owner's");
}

// A name at the longest a file system takes: its temporary name is
// shortened to fit too.
TEST(WriteFileAtomically, TheLongestNameIsWritten) {
  test::TempDir dir;
  const std::string name = std::string(kMaxNameBytes - 4, 'n') + ".txt";
  write_file_atomically(dir / name, "whole");
  write_file_atomically(dir / name, "again");
  EXPECT_EQ(test::read_file(dir / name), "again");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

// A failed write keeps what was under the name and leaves no temporary file.
TEST(WriteFileAtomically, FailuresLeaveTheFolderAsItWas) {
  struct Case {
    std::string name;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"blocked", "RuntimeError: Cannot write '"},                // a folder in its place
      {"missing/file.txt", "FileNotFoundError: Cannot write '"},  // no such folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directory(dir / "blocked");
    write_file_atomically(dir / "kept.txt", "old");
    const std::vector<std::string> before = names_in(dir.path());
    std::string error;
    try {
      write_file_atomically(dir / c.name, "new");
    } catch (const Error& e) {
      error = std::string(e.kind()) + ": " + e.what();
    }
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_TRUE(fs::is_directory(dir / "blocked"));
    EXPECT_EQ(test::read_file(dir / "kept.txt"), "old");
  }
}

// The temporary files of a process killed while writing go with the first
// write into their folder; those of running processes, and names that only
// look alike, stay.
TEST(WriteFileAtomically, TemporaryFilesOfEndedProcessesAreRemoved) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process that no longer exists
  const std::string ended = std::to_string(child);
  const std::string own = std::to_string(getpid());
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  const std::vector<std::string> left = {".F0.tiff.part" + ended + "_3",
                                         ".workflow.yaml.part" + ended + "_0"};
  const std::vector<std::string> kept = {".a.txt.part" + own + "_7",  // this process
                                         ".b.txt.part1_2",  // the first process, always running
                                         "c.txt.part" + ended + "_1",  // not a temporary name
                                         ".d.txt.part" + ended,        // nor this
                                         ".e.txt.part" + ended + "_x"};
  for (const std::string& name : left) test::write_file(dir / name, "part");
  for (const std::string& name : kept) test::write_file(dir / name, "part");
  test::write_file(dir / "sub" / left[0], "part");

  write_file_atomically(dir / "new.txt", "whole");
  std::vector<std::string> expected = kept;
  expected.push_back("new.txt");
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  // Only the folders written into.
  EXPECT_TRUE(fs::exists(dir / "sub" / left[0]));
}

TEST(WriteReport, FailuresGoToTheReportOfTheirThread) {
  WriteReport mine;
  WriteReport other;
  report_write_failure("/nowhere/a", "no report yet");  // dropped
  {
    const WriteReportScope scope(&mine);
    report_write_failure("/x/a.png", "disk full");
    std::thread t([&] {
      EXPECT_EQ(current_write_report(), nullptr);
      const WriteReportScope inner(&other);
      report_write_failure("/x/b.png", WriteError("Failed to write image: /x/b.png", "no room"));
    });
    t.join();
    {
      const WriteReportScope nested(nullptr);
      report_write_failure("/x/c.png", "not reported");
    }
    EXPECT_EQ(current_write_report(), &mine);
  }
  EXPECT_EQ(current_write_report(), nullptr);
  EXPECT_EQ(mine.failures(), (std::vector<WriteFailure>{{"/x/a.png", "disk full"}}));
  EXPECT_EQ(other.failures(), (std::vector<WriteFailure>{{"/x/b.png", "no room"}}));
}

TEST(WriteReport, AFileThatFailsTwiceIsOneFailureWithTheLatestReason) {
  WriteReport report;
  report.add("/r/result_summary.txt", "disk full");
  report.add("/r/a.png", "disk full");
  report.add("/r/result_summary.txt", "no room left");
  report.add_all({{"/r/a.png", "still full"}, {"/r/b.tif", "disk full"}});
  EXPECT_EQ(report.failures(), (std::vector<WriteFailure>{{"/r/result_summary.txt", "no room left"},
                                                          {"/r/a.png", "still full"},
                                                          {"/r/b.tif", "disk full"}}));
  EXPECT_EQ(report.size(), 3u);
}

}  // namespace
}  // namespace vx

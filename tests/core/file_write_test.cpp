#include "core/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/errors.h"
#include "core/paths.h"
#include "support/peer_process.h"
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

// Where this process runs, as a temporary name says it: the inode of its pid
// namespace and the machine's boot id in hex digits.
std::string this_pid_namespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return "";
  return std::to_string(st.st_ino);
}

std::string this_boot() {
  std::string id = test::read_file("/proc/sys/kernel/random/boot_id");
  std::erase_if(id, [](char c) { return c == '-' || c == '\n'; });
  return id;
}

// The file under a temporary name whose name starts with "." + `name`.
std::optional<std::string> temporary_file_of(const fs::path& dir, const std::string& name) {
  for (const std::string& entry : names_in(dir)) {
    if (entry.starts_with("." + name + ".part")) return entry;
  }
  return std::nullopt;
}

// What a writer killed while it wrote `name` left in `dir`.
std::string leftover_of_killed_writer(const fs::path& dir, const std::string& name) {
  std::string why;
  std::optional<test::PeerProcess> writer =
      test::PeerProcess::start({VX_PENDING_FILE_PEER, (dir / name).string(), "part"},
                               test::PeerProcess::Place::ThisNamespace, why);
  if (!writer) throw std::runtime_error(why);
  if (writer->read_line() != "pid " + std::to_string(writer->pid_there()) ||
      writer->read_line() != "written") {
    throw std::runtime_error("the writer did not write");
  }
  writer->kill();
  const std::optional<std::string> left = temporary_file_of(dir, name);
  if (!left) throw std::runtime_error("the killed writer left nothing");
  return *left;
}

void make_older_than_a_day(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(49));
}

// Temporary files go with the first write into their folder, and with a
// sweep of the folders under one, when their process certainly no longer
// runs: one of this machine's boot and this pid namespace that has ended.
// Of any other machine or namespace, or of an earlier version (its name
// holds only a pid), they go only once they are older than a day.
TEST(WriteFileAtomically, OnlyTemporaryFilesCertainlyOfEndedProcessesAreRemoved) {
  const std::string ns = this_pid_namespace();
  const std::string boot = this_boot();
  ASSERT_FALSE(ns.empty());
  ASSERT_EQ(boot.size(), 32u);
  for (const bool by_first_write : {true, false}) {
    SCOPED_TRACE(by_first_write ? "the first write into the folder" : "a sweep of the folder");
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string left = leftover_of_killed_writer(dir.path(), "F0.tiff");
    const std::string place = "_" + ns + "_" + boot;
    ASSERT_TRUE(left.ends_with(place)) << left;
    const size_t part = left.find(".part");
    const std::string ended = left.substr(part + 5, left.find('_', part) - part - 5);
    // The killed writer's name for another file, with `from` replaced by `to`.
    const auto like = [&](const std::string& file, const std::string& from, const std::string& to) {
      std::string name = "." + file + left.substr(part);
      if (!from.empty()) name.replace(name.rfind(from), from.size(), to);
      return name;
    };
    struct Case {
      std::string name;
      bool old;
      bool removed;
      const char* what;
    };
    const std::string other_boot = "_0123456789abcdef0123456789abcdef";
    const std::vector<Case> cases = {
        {left, false, true, "a killed writer of this namespace and boot"},
        {like("F1.tiff", place, "_" + ns + other_boot), false, false, "of another machine or boot"},
        {like("F2.tiff", place, "_" + ns + other_boot), true, true, "of another boot, old"},
        {like("F3.tiff", place, "_4026500001_" + boot), false, false, "of another pid namespace"},
        {like("F4.tiff", place, "_4026500001_" + boot), true, true, "of another namespace, old"},
        {like("F5.tiff", "part" + ended + "_", "part1_"), true, false, "a running process's, old"},
        {".F6.tiff.part" + ended + "_3", false, false, "an earlier version's"},
        {".F7.tiff.part" + ended + "_3", true, true, "an earlier version's, old"},
        {"c.txt.part" + ended + "_1", true, false, "not a temporary name"},
        {".d.txt.part" + ended, true, false, "nor this"},
        {".e.txt.part" + ended + "_x", true, false, "nor this"},
        {like("e.txt", place, "_" + ns + "_" + boot + "_x"), true, false, "nor this"},
    };
    for (const Case& c : cases) {
      if (c.name != left) test::write_file(dir / c.name, "part");
      if (c.old) make_older_than_a_day(dir / c.name);
    }
    test::write_file(dir / "sub" / left, "part");  // swept only with the folder under

    if (by_first_write) {
      write_file_atomically(dir / "new.txt", "whole");
    } else {
      // This process's own file, being written, stays however old it is.
      fs::create_directory(dir / "own");
      PendingFile mine = PendingFile::write(dir / "own" / "mine.txt", "mine");
      const std::optional<std::string> my_part = temporary_file_of(dir / "own", "mine.txt");
      ASSERT_TRUE(my_part);
      make_older_than_a_day(dir / "own" / *my_part);
      remove_leftovers_under(dir.path());
      EXPECT_TRUE(fs::exists(dir / "own" / *my_part));
      mine.commit();
      EXPECT_EQ(test::read_file(dir / "own" / "mine.txt"), "mine");
    }
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.what << ": " << c.name;
    }
    EXPECT_EQ(fs::exists(dir / "sub" / left), by_first_write);
  }
}

// A writer in another pid namespace (a container on this machine) cannot
// be seen from here, its pid names no process here: its file outlives this
// process's sweeps and is put in place whole.
TEST(WriteFileAtomically, AWriterInAnotherPidNamespaceKeepsItsFile) {
  test::TempDir dir;
  std::string why;
  std::optional<test::PeerProcess> writer =
      test::PeerProcess::start({VX_PENDING_FILE_PEER, (dir / "F0.tiff").string(), "whole"},
                               test::PeerProcess::Place::OwnNamespace, why);
  if (!writer) GTEST_SKIP() << why;
  const std::optional<std::string> first = writer->read_line();
  if (!first) {
    const int code = writer->wait();
    if (code == 125) GTEST_SKIP() << "the pid namespace's next pid cannot be chosen here";
    FAIL() << "the writer ended with " << code;
  }
  ASSERT_EQ(*first, "pid " + std::to_string(writer->pid_there()));
  ASSERT_EQ(writer->read_line(), "written");
  ASSERT_EQ(::kill(writer->pid_there(), 0), -1);  // no process here has its pid
  ASSERT_EQ(errno, ESRCH);
  const std::optional<std::string> part = temporary_file_of(dir.path(), "F0.tiff");
  ASSERT_TRUE(part);

  write_file_atomically(dir / "mine.txt", "mine");  // the first write here
  remove_leftovers_under(dir.path());
  EXPECT_TRUE(fs::exists(dir / *part));
  writer->send_line("go on");
  EXPECT_EQ(writer->read_line(), "committed");
  EXPECT_EQ(writer->wait(), 0);
  EXPECT_EQ(test::read_file(dir / "F0.tiff"), "whole");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"F0.tiff", "mine.txt"}));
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

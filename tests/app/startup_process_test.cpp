// The program started without a display to show it on, as a user who logs
// in over ssh would: it must take the start-up failure path (a message, the
// log, exit code 1), not Qt's abort.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/_startup.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The starting values are what a run that timed out returns; -1 differs from the exit code 1 the
// tests expect, so their own checks fail as well.
struct Outcome {
  int exit_code = -1;
  bool crashed = false;
  std::string out;
  std::string err;
};

// Runs the program with `set` added to the environment and `unset` taken
// out of it; with a file-size limit of `file_size_limit` bytes unless 0 (the
// limit's signal as a shell leaves it, not as this test ignores it).
Outcome run_program(const std::vector<std::pair<QString, QString>>& set,
                    const std::vector<QString>& unset, rlim_t file_size_limit = 0) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Removal comes before insertion, so a name in both lists ends up set. The test with an
  // unreachable display relies on this: it clears DISPLAY through kDisplayVariables and still
  // passes its own value.
  for (const QString& name : unset) env.remove(name);
  for (const auto& [name, value] : set) env.insert(name, value);
  QProcess p;
  p.setProcessEnvironment(env);
  if (file_size_limit > 0) {
    // The modifier runs in the child between fork and exec, so the limit and the signal change
    // reach the started program and not the test process. Only async-signal-safe calls belong in
    // it.
    p.setChildProcessModifier([file_size_limit] {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // An ignored signal stays ignored across exec, so without this the program would inherit the
      // test's setting and the limit's signal could not end it.
      sigaction(SIGXFSZ, &dfl, nullptr);
      // Soft and hard limit are both lowered, so the program cannot simply lift its soft limit
      // again.
      const rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
  }
  p.start(VX_PROGRAM_PATH, {});
  Outcome o;
  // False after 60 seconds, and also when the program could not be started at all. The second wait
  // after kill collects the child before QProcess is destroyed.
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "the program did not end";
    return o;
  }
  o.crashed = p.exitStatus() != QProcess::NormalExit;
  o.exit_code = p.exitCode();
  o.out = p.readAllStandardOutput().toStdString();
  o.err = p.readAllStandardError().toStdString();
  return o;
}

// A file that cannot be opened gives an empty string, so a caller's search for text fails as a
// normal expectation.
std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one log file written into `folder`.
std::string log_of(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code passed, a folder that does not exist gives an empty range instead of an
  // exception, and the count check below reports it.
  for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u) << folder;
  return files.empty() ? std::string() : read_all(files.front());
}

// Taken out of the child's environment so that the desktop session the tests may run in does not
// supply a display.
const std::vector<QString> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                                "XDG_SESSION_TYPE"};

TEST(StartupProcess, WithoutADisplayItSaysSoAndEndsWithCodeOne) {
  test::TempDir dir;
  const Outcome o =
      run_program({{"VERDEXA_LOG_DIR", QString::fromStdString((dir / "logs").string())},
                   {"XDG_CONFIG_HOME", QString::fromStdString((dir / "cfg").string())}},
                  kDisplayVariables);
  EXPECT_FALSE(o.crashed);
  EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
  // The message is looked for on standard output, directly behind the prefix; the adjacent
  // literals join into one text.
  EXPECT_NE(o.out.find(std::string(kStartupFailedPrefix) +
                       "No display to show the program on (neither DISPLAY nor WAYLAND_DISPLAY "
                       "is set). Run it on a virtual display instead: xvfb-run"),
            std::string::npos)
      << o.out;
  EXPECT_NE(log_of(dir / "logs").find("CRITICAL - Fatal startup error:\n"), std::string::npos);
}

// Under a file-size limit smaller than the log's first record the log's
// writes fail; the program still says why it cannot start and ends with
// its code, not killed by the limit's signal.
TEST(StartupProcess, AFileSizeLimitFailsTheWritesNotTheProgram) {
  test::TempDir dir;
  // The last argument is a limit of 16 bytes for each file written. Standard output is a pipe to
  // the test, which such a limit does not touch, so the message can still be read.
  const Outcome o =
      run_program({{"VERDEXA_LOG_DIR", QString::fromStdString((dir / "logs").string())},
                   {"XDG_CONFIG_HOME", QString::fromStdString((dir / "cfg").string())}},
                  kDisplayVariables, 16);
  EXPECT_FALSE(o.crashed) << o.out << o.err;
  EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
  EXPECT_NE(o.out.find(std::string(kStartupFailedPrefix) + "No display to show the program on"),
            std::string::npos)
      << o.out;
}

TEST(StartupProcess, ADisplayThatCannotBeReachedEndsTheSameWay) {
  const std::string display = "unix:9187";
  // X11 clients reach local display N through the socket /tmp/.X11-unix/XN, so an existing X9187
  // means that a server may answer and the case cannot be tested.
  if (fs::exists("/tmp/.X11-unix/X9187")) GTEST_SKIP() << "display " << display << " exists";
  test::TempDir dir;
  const Outcome o =
      run_program({{"DISPLAY", QString::fromStdString(display)},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"VERDEXA_LOG_DIR", QString::fromStdString((dir / "logs").string())},
                   {"XDG_CONFIG_HOME", QString::fromStdString((dir / "cfg").string())}},
                  kDisplayVariables);
  EXPECT_FALSE(o.crashed) << o.out << o.err;
  EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
  // The text stops at the opening bracket because the reason differs here from the case with no
  // variables; the checks below ask that it names the display and the remedy.
  EXPECT_NE(o.out.find(std::string(kStartupFailedPrefix) + "No display to show the program on ("),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(display), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("xvfb-run"), std::string::npos) << o.out;
  EXPECT_NE(log_of(dir / "logs").find("CRITICAL - Fatal startup error:\n"), std::string::npos);
}

TEST(StartupProcess, AnUnusableLogFolderIsReportedWithTheFolderUsed) {
  test::TempDir dir;
  test::write_file(dir / "plain_file", "x");
  // A folder below a plain file cannot be created whatever rights the user has, so the case also
  // holds for root.
  const fs::path asked = dir / "plain_file" / "logs";
  const Outcome o =
      run_program({{"VERDEXA_LOG_DIR", QString::fromStdString(asked.string())},
                   {"XDG_CONFIG_HOME", QString::fromStdString((dir / "cfg").string())}},
                  kDisplayVariables);
  EXPECT_EQ(o.exit_code, 1);
  const std::string note = "The log folder VERDEXA_LOG_DIR names cannot be used: " + asked.string();
  const size_t at = o.err.find(note);
  ASSERT_NE(at, std::string::npos) << o.err;
  // Cuts out the rest of the line. If no newline follows, npos - at is still larger than what
  // remains, and substr stops at the end of the text.
  const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
  const std::string used_mark = "; the log is written to ";
  const size_t used_at = line.find(used_mark);
  ASSERT_NE(used_at, std::string::npos) << line;
  // What follows the mark up to the line's end is the path of the log file itself, not of its
  // folder, as it is read below.
  const fs::path used = line.substr(used_at + used_mark.size());
  EXPECT_TRUE(fs::exists(used)) << used;
  EXPECT_NE(read_all(used).find("Fatal startup error:"), std::string::npos);
  std::error_code ec;
  fs::remove(used, ec);  // a fallback folder outside the test's own
}

// One call of missing_display: the arguments after the program name, the variables it can look up,
// and whether a missing display is expected.
struct DisplayCase {
  std::vector<const char*> args;
  std::vector<std::pair<const char*, const char*>> env;
  bool missing;
};

TEST(StartupDisplayCheck, PlatformsThatNeedADisplayAndThoseThatDoNot) {
  // An empty DISPLAY counts as unset, and xcb needs DISPLAY even when WAYLAND_DISPLAY is there.
  // For the list "wayland;xcb" a DISPLAY is enough, "vnc:size=800x600" is judged by the name
  // before the colon, and -platform on the command line wins over QT_QPA_PLATFORM.
  const std::vector<DisplayCase> cases = {
      {{}, {}, true},
      {{}, {{"DISPLAY", ":0"}}, false},
      {{}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{}, {{"DISPLAY", ""}}, true},
      {{}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {{}, {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{}, {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":1"}}, false},
      {{}, {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, false},
      {{"-platform", "offscreen"}, {}, false},
      {{"-platform", "xcb"}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {{"--platform=minimal"}, {}, false},
  };
  for (const DisplayCase& c : cases) {
    std::vector<char*> argv{const_cast<char*>("verdexa")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // Ends the array with a null pointer as main's argv does. It is not counted, hence the size
    // less one below: "-platform offscreen" makes four entries and an argc of 3.
    argv.push_back(nullptr);
    std::ostringstream name;
    for (const char* a : c.args) name << a << ' ';
    for (const auto& [k, v] : c.env) name << k << '=' << v << ' ';
    SCOPED_TRACE(name.str());
    // Answers as getenv would, with nullptr for a name the case does not list, which keeps an
    // unset DISPLAY apart from one set to an empty text.
    const auto env = [&](const char* key) -> const char* {
      for (const auto& [k, v] : c.env) {
        if (std::string_view(k) == key) return v;
      }
      return nullptr;
    };
    const auto why = missing_display(static_cast<int>(argv.size()) - 1, argv.data(), env);
    EXPECT_EQ(why.has_value(), c.missing);
    if (why) {
      EXPECT_NE(why->find("xvfb-run -a"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vx

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ui/platform/installation_id.h"
#include "ui/platform/open_folder.h"
#include "ui/platform/scripted_desktop.h"

namespace vx {
namespace {

TEST(NormalisePath, PosixAndWindowsRules) {
  struct Case {
    const char* in;
    bool windows;
    const char* out;
  };
  const Case cases[] = {
      {"/data//results/./run_1/", false, "/data/results/run_1"},
      {"/data/results/../other", false, "/data/other"},
      {"/..", false, "/"},
      {"a/../..", false, ".."},
      {"", false, "."},
      {"./x", false, "x"},
      {"C:/Results//Batch", true, "C:\\Results\\Batch"},
      {"C:\\Results\\..\\Other\\.", true, "C:\\Other"},
      {"\\\\?x", true, "\\?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_path_text(c.in, c.windows), c.out);
  }
}

// The real xdg-open: its outcome is told once, from the event loop, never
// inside the call that starts it.
TEST(OpenFolder, TheOpenersOutcomeIsToldFromTheEventLoop) {
  if (!test::ScriptedDesktop::xdg_open_installed()) GTEST_SKIP() << "xdg-open is not installed";
  test::TempDir folder;
  test::TempDir no_programs;
  struct Case {
    const char* what;
    bool with_handler;
    std::string path;
    std::string path_variable;  // PATH while it starts; "" keeps it
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"opened", true, folder.path().string(), "", std::nullopt},
      {"no method", false, folder.path().string(), "",
       "Command 'xdg-open' returned non-zero exit status 3."},
      {"no folder", false, (folder / "gone").string(), "",
       "Command 'xdg-open' returned non-zero exit status 2."},
      {"no opener", false, folder.path().string(), no_programs.path().string(),
       "xdg-open could not be started: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedDesktop desktop(c.with_handler);
    desktop.release();  // the handler ends at once
    std::vector<std::optional<std::string>> told;
    desktop.start(
        [&] {
          open_folder_in_file_manager(
              c.path, [&](const std::optional<std::string>& f) { told.push_back(f); });
        },
        c.path_variable);
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 30000));
    QCoreApplication::processEvents();
    ASSERT_EQ(told.size(), 1u);
    if (c.failure && c.path_variable.empty()) {
      EXPECT_EQ(told[0], c.failure);
    } else if (c.failure) {
      ASSERT_TRUE(told[0].has_value());
      EXPECT_EQ(told[0]->rfind(*c.failure, 0), 0u) << *told[0];
    } else {
      EXPECT_EQ(told[0], std::nullopt);
      EXPECT_TRUE(std::filesystem::exists(desktop.ended()));
    }
  }
}

// An opener that runs its handler in the foreground, still running when its
// owner (the application, at quit) ends: nothing waits for it or stops it.
TEST(OpenFolder, AnOpenerStillRunningWhenItsOwnerEndsIsLetGo) {
  if (!test::ScriptedDesktop::xdg_open_installed()) GTEST_SKIP() << "xdg-open is not installed";
  test::TempDir folder;
  test::ScriptedDesktop desktop(true);
  auto owner = std::make_unique<QObject>();
  int told = 0;
  desktop.start([&] {
    open_folder_in_file_manager(
        folder.path().string(), [&](const std::optional<std::string>&) { ++told; }, owner.get());
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(desktop.started()); }, 30000));
  // A session of its own: a terminal's signals for this program miss it.
  const pid_t handler = desktop.handler_pid();
  EXPECT_NE(getsid(handler), getsid(0));

  owner.reset();
  EXPECT_FALSE(std::filesystem::exists(desktop.ended()));
  desktop.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(desktop.ended()); }, 30000));
  // The opener itself was still there when its handler ended.
  EXPECT_EQ(test::read_file(desktop.ended()), "alive\n");
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 0);
}

TEST(InstallationId, OpaqueAndOnePerRunWithOrWithoutAMachineId) {
  const std::string a = installation_id();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(installation_id(), a);

  // Without a machine identifier every call of a run gives the same one,
  // yet not the one of a machine that has an identifier.
  const std::string none = installation_id_for("");
  EXPECT_EQ(none.size(), 64u);
  EXPECT_EQ(installation_id_for(""), none);
  EXPECT_EQ(installation_id_for("3d1219c7c4c5404a"), installation_id_for("3d1219c7c4c5404a"));
  EXPECT_NE(installation_id_for("3d1219c7c4c5404a"), none);
}

}  // namespace
}  // namespace vx

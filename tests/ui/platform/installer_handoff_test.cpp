/*
 * Checks how install folders are matched as text with the program's own folder, and what the
 * launcher answers where there is no Windows installer to run.
 */
#include "ui/platform/installer_handoff.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(InstallationScope, FoldersCompareWithoutCaseSlashesOrTrailingSeparators) {
  const std::string exe_folder = "C:/Apps/Tool";
  struct Case {
    const char* location;
    bool same;
  };
  // "C:/Apps/Tool//" and the program's folder both reduce to c:\apps\tool. Tool2 and the parent
  // C:\Apps guard against matching by prefix.
  const Case cases[] = {
      {"c:\\apps\\tool\\", true}, {"C:\\APPS\\TOOL", true}, {"C:/Apps/Tool//", true},
      {"C:\\Apps\\Tool2", false}, {"C:\\Apps", false},      {"", false},
      {"D:\\Apps\\Tool", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The braces make a list of one location, so the empty text differs from the empty list below.
    EXPECT_EQ(is_install_location_of(exe_folder, {c.location}), c.same);
  }
  EXPECT_EQ(normalise_install_location("C:/Program Files/Verdexa/"), "c:\\program files\\verdexa");
  EXPECT_FALSE(is_install_location_of(exe_folder, {}));
  EXPECT_TRUE(is_install_location_of(exe_folder, {"E:\\Other", "c:\\apps\\tool"}));
}

#ifndef _WIN32
TEST(InstallerLauncher, StartsNothingOutsideWindows) {
  const auto launcher = platform_installer_launcher();
  EXPECT_FALSE(launcher->is_all_users_install());
  EXPECT_TRUE(launcher->verify_signature("/tmp/verdexa-setup.exe").has_value());
  EXPECT_TRUE(launcher->start("/tmp/verdexa-setup.exe", {"/SILENT"}).has_value());
}
#endif

}  // namespace
}  // namespace vx

#include <gtest/gtest.h>

#include "ui/platform/installation_id.h"
#include "ui/platform/open_folder.h"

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

TEST(OpenFolder, FailureOfTheOpenerIsReported) {
  // xdg-open on a path that cannot exist fails (or is not installed): either
  // way the caller hears of it.
  const auto failure = open_folder_in_file_manager("/nonexistent/verdexa/folder");
  EXPECT_TRUE(failure.has_value());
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

#include "core/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vx {
namespace {

TEST(Paths, SafePathComponent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"../x", ".._x"},
      {"a/b", "a_b"},
      {"Fv/Fm", "Fv_Fm"},
      {".", "_"},
      {"..", "._"},
      {"", "_"},
      {"a\\b:c*d", "a_b_c_d"},
      {"NUL", "_NUL"},
      {"con.txt", "_con.txt"},
      {"name. ", "name._"},
      {"Fv'/Fm'", "Fv'_Fm'"},
      {"roi_1", "roi_1"},
      {"t\tab", "t_ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_path_component(c.in), c.out) << c.in;
}

TEST(Paths, WildcardMatchIsCaseInsensitive) {
  EXPECT_TRUE(wildcard_match("HDR_*.INF", "hdr_e1p1n1.inf"));
  EXPECT_TRUE(wildcard_match("*.DAT", "PSD_E1.dat"));
  EXPECT_FALSE(wildcard_match("*.DAT", "PSD_E1.dat.bak"));
  EXPECT_TRUE(wildcard_match("?SD_*", "PSD_x"));
  EXPECT_TRUE(wildcard_match("[pq]SD*", "QSD"));
  EXPECT_FALSE(wildcard_match("[!p]SD*", "PSD"));
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_FALSE(wildcard_match("a*b", "acd"));
}

TEST(Paths, ListingSortedAsWindowsSortsNames) {
  test::TempDir dir;
  for (const char* n : {"b.DAT", "A.dat", "c.txt", "a2.DAT"}) test::write_file(dir / n, "x");
  auto all = list_dir(dir.path(), "*.dat");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].filename(), "A.dat");
  EXPECT_EQ(all[1].filename(), "a2.DAT");
  EXPECT_EQ(all[2].filename(), "b.DAT");
  EXPECT_TRUE(list_dir(dir / "missing").empty());
}

TEST(Paths, UniqueFoldersTakeTheNextFreeSuffix) {
  test::TempDir dir;
  const fs::path base = dir / "out" / "batches";  // made when missing
  test::write_file(base / "run" / "kept.txt", "x");
  EXPECT_EQ(create_unique_folder(base, "run"), base / "run_2");
  EXPECT_EQ(create_unique_folder(base, "run"), base / "run_3");
  EXPECT_EQ(create_unique_folder(base, "other"), base / "other");
  EXPECT_TRUE(fs::is_directory(base / "run_3"));
  EXPECT_TRUE(fs::exists(base / "run" / "kept.txt"));
}

}  // namespace
}  // namespace vx

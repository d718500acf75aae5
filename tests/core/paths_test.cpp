/*
 * Checks how names are cleaned and shortened, how wildcards match, and how folders are listed and
 * made. The name and wildcard tests compare strings alone; the listing and folder tests each fill
 * a temporary directory before the calls they check. Cleaning and shortening meet for long names,
 * where safe_path_component must give what fit_name gives.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace vx {
namespace {

// Separators, reserved characters and the tab each become one underscore. Of trailing dots and
// spaces just the last is replaced, so "name. " keeps its dot. Device names get a prefix whatever
// their case or extension.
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

// Names too long for a file system: shortened to their start and their end,
// kept apart by a hash of the whole name.
TEST(Paths, LongNamesAreFittedAndStayApart) {
  // 247 bytes and a 16-byte ending make 263, which is 8 past the limit of 255. The result is 141
  // bytes of the start, a 14-byte marker and 100 bytes of the end.
  const std::string capture = "E1" + std::string(245, 'n');
  const std::string vj = capture + "_vj_colormap.png";
  const std::string vi = capture + "_vi_colormap.png";
  const std::string fitted_vj = fit_name(vj);
  ASSERT_EQ(fitted_vj.size(), kMaxNameBytes);
  EXPECT_EQ(fitted_vj.substr(0, 141), vj.substr(0, 141));
  EXPECT_TRUE(std::regex_match(fitted_vj.substr(141, 14), std::regex("~[0-9a-f]{12}~")))
      << fitted_vj;
  EXPECT_EQ(fitted_vj.substr(155), vj.substr(vj.size() - 100));
  EXPECT_NE(fitted_vj, fit_name(vi));
  EXPECT_EQ(fitted_vj, fit_name(vj));  // the same in every run
  EXPECT_EQ(safe_path_component(vj), fitted_vj);
  EXPECT_EQ(fit_name(vj, 40).size(), 40u);
  // 40 bytes less the marker leave 13 for each side. The "vj" is then cut away, so the hash alone
  // can tell this name from its "vi" twin.
  EXPECT_EQ(fit_name(vj, 40).substr(27), "_colormap.png");
  // Short names, and names at the bound, as they are.
  EXPECT_EQ(fit_name("a.png"), "a.png");
  EXPECT_EQ(fit_name(std::string(255, 'x')), std::string(255, 'x'));
  // No character cut in two.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\xc3\xbc";
  const std::string fitted = fit_name("x" + umlauts + ".txt");
  EXPECT_LE(fitted.size(), kMaxNameBytes);
  const size_t first = fitted.find('~');
  const size_t second = fitted.find('~', first + 1);
  ASSERT_NE(second, std::string::npos);
  // The leading x takes one byte and each umlaut two, so an odd rest would mean half a character.
  // After the marker the 4 bytes of ".txt" are taken off first.
  EXPECT_EQ((first - 1) % 2, 0u) << fitted;                       // whole characters before
  EXPECT_EQ((fitted.size() - second - 1 - 4) % 2, 0u) << fitted;  // and after
}

// Case is ignored inside bracket sets too, so [!p] refuses P. A star may match nothing, and the
// pattern must cover the whole name.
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
  // Asserted, since the indexing below would run past a shorter list.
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
  // Each call makes the folder it returns, so the order counts: run_2 is taken by the time of the
  // second call.
  EXPECT_EQ(create_unique_folder(base, "run"), base / "run_2");
  EXPECT_EQ(create_unique_folder(base, "run"), base / "run_3");
  EXPECT_EQ(create_unique_folder(base, "other"), base / "other");
  EXPECT_TRUE(fs::is_directory(base / "run_3"));
  EXPECT_TRUE(fs::exists(base / "run" / "kept.txt"));
}

}  // namespace
}  // namespace vx

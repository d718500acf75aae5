/*
 * Checks how named colour tables are read from a text file, how their names are cached, how images
 * are coloured with them, and how legend and caption strips are drawn below the result. Most tests
 * write a table file, point an environment variable at it and then construct a `ColormapMixin`,
 * which loads the file in its constructor, so the file has to be in place first. The synthetic
 * tables encode the row number in the colour, which lets a test read the looked-up index back from
 * a pixel. The variable and the name cache belong to the whole process, so the base fixture resets
 * both around its tests. Expected sizes and indices are written out as numbers, worked out from
 * scale, gamma and margins.
 */
#include "operations/framework/colormap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <thread>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/parallel_loops.h"
#include "operations/result/op_scan.h"
#include "plot/colormaps.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Names the table file directly. The fixture saves and restores it, and tests that need the
// resource folder to decide unset it first.
constexpr const char* kEnv = "VERDEXA_COLOR_TABLE_FILE";

// ---- Helpers ----

// `n` entry lines "(r, g, b)"; entry k (counting from `first`) is
// (k % 256, (k * 7) % 256, 9).
std::string entries(int n, int first = 0) {
  // The pattern repeats after 256 entries, so k and k + 256 give the same line. A starting point
  // other than 0 therefore rotates the same 256 lines instead of making new ones.
  std::string s;
  for (int k = first; k < first + n; ++k) {
    s += "(" + std::to_string(k % 256) + ", " + std::to_string((k * 7) % 256) + ", 9)\n";
  }
  return s;
}

// The colour that line k of `entries` must be read as. The two formulas have to stay in step:
// `entry(300)` is (44, 52, 9), from 300 - 256 and 2100 - 2048.
std::array<uint8_t, 3> entry(int k) {
  return {static_cast<uint8_t>(k % 256), static_cast<uint8_t>((k * 7) % 256), 9};
}

// A table whose row i is (i, 255 - i, 7): the red channel shows the index.
std::string index_table(const std::string& name) {
  // Green falls while red rises, so swapped channels show up, and the constant blue of 7 keeps
  // each row different from the black of masked-out pixels. Row 3 is (3, 252, 7).
  std::string s = "// " + name + "\n";
  for (int i = 0; i < 256; ++i) {
    s += "(" + std::to_string(i) + ", " + std::to_string(255 - i) + ", 7)\n";
  }
  return s;
}

// Keeps the container's own iteration order, because the tests compare the names with their order
// in the file and not with a sorted list.
std::vector<std::string> names_of(const ColorTables& t) {
  std::vector<std::string> out;
  for (const auto& [n, table] : t) out.push_back(n);
  return out;
}

// The values are first stored as doubles and then converted by `arr::astype`, so one helper serves
// each element type the tests need, including masks.
Image row_of(DType t, std::initializer_list<double> values) {
  Image d = Image::zeros(1, static_cast<int>(values.size()), DType::Float64);
  int c = 0;
  for (double v : values) d.mutable_row<double>(0)[c++] = v;
  return arr::astype(d, t);
}

// The colour is stored in the channel order given; nothing is swapped, so the meaning of channel 0
// is up to the caller.
Image filled(int rows, int cols, cv::Vec3b colour) {
  return Image(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2])),
               DType::UInt8);
}

// Reads the raw bytes as three 8-bit channels without converting, so it must be given a `UInt8`
// image with three channels.
cv::Vec3b px(const Image& img, int r, int c) { return img.mat().at<cv::Vec3b>(r, c); }

// A plane whose minimum and maximum both equal `v` can hold nothing else. Splitting first makes
// the check cover each channel separately.
bool all_equal(const cv::Mat& m, uint8_t v) {
  std::vector<cv::Mat> planes;
  cv::split(m, planes);
  for (const auto& p : planes) {
    double lo = 0, hi = 0;
    cv::minMaxLoc(p, &lo, &hi);
    if (lo != v || hi != v) return false;
  }
  return true;
}

// Points the table file at `path` for the test's lifetime and starts from an
// empty name cache.
class TableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into a string because the pointer from `getenv` may become invalid once a
    // test calls `setenv`.
    if (const char* v = std::getenv(kEnv)) saved_ = v;
    ColormapMixin::_clear_colormap_names_cache();
  }
  // An unset variable and an empty one are different states, so a variable that was not there
  // before is removed instead of being set to empty text. The cache is cleared again so that names
  // from this test's file do not reach the next test.
  void TearDown() override {
    if (saved_) {
      setenv(kEnv, saved_->c_str(), 1);
    } else {
      unsetenv(kEnv);
    }
    ColormapMixin::_clear_colormap_names_cache();
  }
  // Changes the variable and nothing else: objects that already exist keep the tables they loaded,
  // and the name cache is not cleared.
  void use_file(const std::filesystem::path& p) { setenv(kEnv, p.c_str(), 1); }
  // Writes `text` as the table file and uses it.
  std::filesystem::path use_text(const std::string& text) {
    // The file name is fixed, so a second call in the same test overwrites the first file under
    // the same path. The test that reads a file twice relies on this.
    const auto p = dir_ / "KLRcolorTable.txt";
    test::write_file(p, text);
    use_file(p);
    return p;
  }

  test::TempDir dir_;

 private:
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

// ---- Reading the table file ----

TEST_F(TableFileTest, ReadsNamedBlocksAsAPartialFileDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;
    // First colour of the first listed table, and its index in the entries.
    int first_entry;
  };
  // A table is complete when the entry count reaches 256, and it takes the name in force at that
  // moment. In the short block case A has 255 entries, the first one after "// B" is the 256th,
  // and so the table is called B and starts at entry 0; the 255 entries left over make no table.
  // In the unnamed case the first 256 entries are used up without a name, so C starts cleanly at
  // entry 300. The line "// F (0, 0, 9)" counts both as a name and as one entry, and 1 + 255
  // completes the table.
  const Case cases[] = {
      {"one table", "// Alpha\n" + entries(256), {"Alpha"}, 0},
      {"several entries per line and CRLF",
       "// Alpha\r\n(0, 0, 9) (1, 7, 9)\r\n" + entries(254, 2),
       {"Alpha"},
       0},
      {"text before the slashes", "Table: // Beta  \n" + entries(256), {"Beta"}, 0},
      {"a short block runs into the next",
       "// A\n" + entries(255) + "// B\n" + entries(256, 255),
       {"B"},
       0},
      {"unnamed table dropped", entries(256) + "// C\n" + entries(256, 300), {"C"}, 300},
      {"blank name drops the table",
       "//   \t\n" + entries(256) + "// D\n" + entries(256, 5),
       {"D"},
       5},
      {"slashes ending the line keep the name",
       "// E\n" + entries(100) + "note //\n" + entries(156, 100),
       {"E"},
       0},
      {"a name line with entries", "// F (0, 0, 9)\n" + entries(255, 1), {"F (0, 0, 9)"}, 0},
      {"entries with misplaced blanks ignored",
       "// G\n( 1, 2, 3)\n(1 , 2, 3)\n(1, 2, 3 )\n(-1, 2, 3)\n" + entries(256),
       {"G"},
       0},
      {"trailing entries ignored", "// H\n" + entries(256) + "// I\n" + entries(17), {"H"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = use_text(c.text);
    const auto tables = ColormapMixin::_read_color_tables(path.string());
    ASSERT_TRUE(tables);
    EXPECT_EQ(names_of(*tables), c.names);
    const ColorTable& t = tables->begin()->second;
    // Checking two neighbouring rows shows both where the table starts and that no entry was
    // skipped or doubled there.
    EXPECT_EQ(t[0], entry(c.first_entry));
    EXPECT_EQ(t[1], entry(c.first_entry + 1));
  }
}

TEST_F(TableFileTest, RepeatedNameReplacesColoursAndKeepsPlace) {
  const auto path =
      use_text("// A\n" + entries(256) + "// B\n" + entries(256, 1) + "// A\n" + entries(256, 2));
  const auto tables = ColormapMixin::_read_color_tables(path.string());
  ASSERT_TRUE(tables);
  EXPECT_EQ(names_of(*tables), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(tables->at("A")[0], entry(2));
  // The third block starts at entry 2, so its last row is entry 2 + 255 = 257.
  EXPECT_EQ(tables->at("A")[255], entry(257));
}

// A file read again gives its tables as they are now: the same text its
// tables of before, a changed text (of the same size) the new tables.
TEST_F(TableFileTest, AFileReadAgainGivesItsPresentTables) {
  const auto path = use_text("// A\n" + entries(256));
  const auto first = ColormapMixin::_read_color_tables(path.string());
  const auto again = ColormapMixin::_read_color_tables(path.string());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(names_of(*again), (std::vector<std::string>{"A"}));
  EXPECT_EQ(again->at("A"), first->at("A"));
  // Starting at 1 rotates the same 256 lines and the name is still one letter, so the file keeps
  // its exact size. A reader that compared sizes alone would return the old tables here.
  const auto changed = use_text("// B\n" + entries(256, 1));
  ASSERT_EQ(changed, path);
  const auto now = ColormapMixin::_read_color_tables(path.string());
  ASSERT_TRUE(now);
  EXPECT_EQ(names_of(*now), (std::vector<std::string>{"B"}));
  EXPECT_EQ(now->at("B")[0], entry(1));
}

TEST_F(TableFileTest, OvershootingLineStopsAllLaterTables) {
  // 255 entries, then a line with two: the count jumps to 257 and is never
  // exactly 256 again.
  const auto path = use_text("// A\n" + entries(255) + "(1, 1, 1) (2, 2, 2)\n// B\n" +
                             entries(256) + "// C\n" + entries(256));
  const auto tables = ColormapMixin::_read_color_tables(path.string());
  ASSERT_TRUE(tables);
  // Overshooting is not treated as an error: the result holds a value, an empty set of tables,
  // unlike the damaged files below, which give no value at all.
  EXPECT_TRUE(tables->empty());
}

TEST_F(TableFileTest, DamagedFilesLoadNothing) {
  struct Case {
    const char* name;
    std::string text;
  };
  // One bad entry rejects the whole file, so the complete block B in the first case is lost as
  // well. The huge number has 23 digits, more than a 64-bit integer can hold, and the byte 0xFF
  // can never occur in UTF-8 text.
  const Case cases[] = {
      {"component above 255", "// A\n" + entries(255) + "(256, 0, 0)\n// B\n" + entries(256)},
      {"huge component", "// A\n(99999999999999999999999, 0, 0)\n" + entries(255)},
      {"not UTF-8", "// A\xff\n" + entries(256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = use_text(c.text);
    test::LogCapture log;
    EXPECT_FALSE(ColormapMixin::_read_color_tables(path.string()));
    // `rfind` with position 0 tests whether the record starts with the prefix, and the comparison
    // adds 1 for a match. The exact count shows that a failure is logged once and not repeated.
    int errors = 0;
    for (const auto& r : log.records())
      errors += r.rfind("ERROR: Error in _read_color_tables: ", 0) == 0;
    EXPECT_EQ(errors, 1);

    // An object then has no tables at all; the plotting layer's maps still work.
    ColormapMixin mixin;
    // The constructor reads the same damaged file again through the variable. The failure leaves
    // `color_tables` without a value instead of throwing.
    EXPECT_FALSE(mixin.color_tables);
    EXPECT_TRUE(mixin.get_custom_colormap_names().empty());
    const auto pic = mixin._apply_colormap(row_of(DType::Float32, {0, 1}));
    ASSERT_TRUE(pic);
  }
  test::LogCapture log;
  // Called directly, the reader logs an error for an absent file and for a folder. A missing file
  // met while an object loads is logged at debug level, as the next test shows.
  EXPECT_FALSE(ColormapMixin::_read_color_tables((dir_ / "absent.txt").string()));
  EXPECT_FALSE(ColormapMixin::_read_color_tables(dir_.path().string()));
  int errors = 0;
  for (const auto& r : log.records())
    errors += r.rfind("ERROR: Error in _read_color_tables: ", 0) == 0;
  EXPECT_EQ(errors, 2);
}

// ---- Loading, names and the cache ----

TEST_F(TableFileTest, MissingFileGivesNoTablesAndIsTriedAgain) {
  const auto missing = dir_ / "none" / "KLRcolorTable.txt";
  use_file(missing);
  test::LogCapture log;
  ColormapMixin mixin;
  EXPECT_FALSE(mixin.color_tables);
  EXPECT_TRUE(mixin.get_custom_colormap_names().empty());
  // An empty result is not kept in the name cache, so this call and the next one each look for the
  // file again. A file that appears later can thus still be found.
  EXPECT_TRUE(ColormapMixin::get_custom_colormap_names_static().empty());

  const ValueMap available = ColormapMixin::get_available_colormaps();
  ASSERT_EQ(available.size(), 2u);
  // "builtin_colormaps" would come first in alphabetical order, so this also shows that the map
  // keeps the order of insertion.
  EXPECT_EQ(available.begin()->first, "custom_colormaps");
  EXPECT_TRUE(available.at("custom_colormaps").as_list().empty());
  const ValueList& builtin = available.at("builtin_colormaps").as_list();
  ASSERT_EQ(builtin.size(), plot::colormap_names().size());
  for (size_t i = 1; i < builtin.size(); ++i) {
    // The strict comparison checks two things at once: the names are sorted, and no name occurs
    // twice.
    EXPECT_LT(builtin[i - 1].as_text(), builtin[i].as_text());
  }

  int tries = 0;
  for (const auto& r : log.records()) {
    tries += r == "DEBUG: Custom color table file not found at " + missing.string();
  }
  EXPECT_EQ(tries, 3);  // the object, then each class-level call
  // A lookup without tables returns null and logs a warning, so callers have to test the pointer
  // before using it.
  EXPECT_EQ(mixin._get_color_table("Gray"), nullptr);
  EXPECT_TRUE(log.has("WARNING", "Color table 'Gray' not found."));
}

TEST_F(TableFileTest, ObjectsLoadTheFileAndFillTheNameCache) {
  // "Two words" sorts after "Gray", so getting it first shows that names come back in file order.
  const auto path = use_text(index_table("Two words") + index_table("Gray"));
  test::LogCapture log;
  ColormapMixin mixin;
  ASSERT_TRUE(mixin.color_tables);
  EXPECT_EQ(mixin.get_custom_colormap_names(), (std::vector<std::string>{"Two words", "Gray"}));
  EXPECT_TRUE(log.has("DEBUG", "Loaded 2 custom color tables: ['Two words', 'Gray']"));
  ASSERT_NE(mixin._get_color_table("Gray"), nullptr);
  EXPECT_EQ((*mixin._get_color_table("Gray"))[3], (std::array<uint8_t, 3>{3, 252, 7}));
  EXPECT_EQ(mixin._get_color_table("gray"), nullptr);  // names are case-sensitive

  // Later class-level calls answer from the cache without the file.
  std::filesystem::remove(path);
  log.clear();
  // No class-level call came before this one, so the names can only be there because constructing
  // the object filled the cache.
  EXPECT_EQ(ColormapMixin::get_custom_colormap_names_static(),
            (std::vector<std::string>{"Two words", "Gray"}));
  EXPECT_FALSE(log.contains("not found"));
  // A new object reads the file as it is now.
  ColormapMixin later;
  EXPECT_FALSE(later.color_tables);
}

TEST_F(TableFileTest, ConcurrentLoadsAndNameReadsAgree) {
  // The variable is set before the threads start and left alone while they run, because `setenv`
  // must not run beside `getenv` in another thread.
  use_text(index_table("A") + index_table("B"));
  const std::vector<std::string> expected{"A", "B"};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The other
    // captures are references, which stay valid because the threads are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads construct objects, which load the file and fill the cache, while odd ones
        // read the names. The fixture emptied the cache, so the first reads compete with the first
        // fills. Differences are counted in the atomic and checked once after the join.
        if (t % 2 == 0) {
          ColormapMixin m;
          mismatches += m.get_custom_colormap_names() != expected;
        } else {
          const auto names = ColormapMixin::get_custom_colormap_names_static();
          mismatches += names != expected;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The resource folder an installed or copied build finds beside itself.
class ResourceFolder {
 public:
  // Takes the parent of the "resources" folder, not that folder itself: with `dir_ / "copied"` the
  // table file is looked for at copied/resources/KLRcolorTable.txt. The destructor restores the
  // variable, so the effect ends with the scope even when an assertion leaves the test early.
  explicit ResourceFolder(const std::filesystem::path& folder) {
    if (const char* v = std::getenv("VERDEXA_RESOURCE_DIR")) saved_ = v;
    setenv("VERDEXA_RESOURCE_DIR", folder.c_str(), 1);
  }
  ~ResourceFolder() {
    if (saved_) {
      setenv("VERDEXA_RESOURCE_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("VERDEXA_RESOURCE_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TableFileTest, ReadFromTheResourceFolderOfTheRunningBuild) {
  // The table file variable is removed so that the path comes from the resource folder. `TearDown`
  // puts it back.
  unsetenv(kEnv);
  const auto shipped = dir_ / "copied" / "resources" / "KLRcolorTable.txt";
  test::write_file(shipped, "// Copied\n" + entries(256));
  ResourceFolder resources(dir_ / "copied");
  EXPECT_EQ(color_table_file_path(), shipped.string());
  test::LogCapture log;
  EXPECT_TRUE(check_color_table_file());
  // Finding the file is silent, so an intact installation adds nothing to the log at this point.
  EXPECT_TRUE(log.records().empty());
  ColormapMixin mixin;
  EXPECT_EQ(mixin.get_custom_colormap_names(), (std::vector<std::string>{"Copied"}));
}

TEST_F(TableFileTest, AMissingFileIsAClearWarningWhenTheRegistryIsBuilt) {
  unsetenv(kEnv);
  // The folder exists but has no "resources" folder inside, so the expected path fails at its last
  // two parts.
  std::filesystem::create_directories(dir_ / "bare");
  ResourceFolder resources(dir_ / "bare");
  const std::string path = (dir_ / "bare" / "resources" / "KLRcolorTable.txt").string();
  const std::string warning = "Custom color table file KLRcolorTable.txt not found at " + path +
                              ": the custom colour maps (Fv/fm Brenlow, GFP, ...) are not "
                              "available and the operations that use them will fail. The file "
                              "ships in the program's \"resources\" folder beside the executable.";
  test::LogCapture log;
  EXPECT_FALSE(check_color_table_file());
  EXPECT_TRUE(log.has("WARNING", warning));
  log.clear();
  // An engaged but empty list stands in for the operation modules and forces a new build without
  // any operations; it is not the same as `std::nullopt`, which is passed afterwards to end the
  // replacement.
  set_result_operation_modules_for_testing(std::vector<OperationModule>{});
  get_available_result_operations();
  get_available_result_operations();
  set_result_operation_modules_for_testing(std::nullopt);
  size_t n = 0;
  for (const auto& r : log.records()) n += r == "WARNING: " + warning;
  // Two queries give one warning, so the check belongs to building the registry and not to each
  // query of it.
  EXPECT_EQ(n, 1u);
}

TEST_F(TableFileTest, ShippedFileHoldsTheNamedTables) {
  unsetenv(kEnv);
  const std::string path = color_table_file_path();
  EXPECT_THAT(path, EndsWith("resources/KLRcolorTable.txt"));
  ColormapMixin mixin;
  ASSERT_TRUE(mixin.color_tables);
  EXPECT_EQ(mixin.get_custom_colormap_names(),
            (std::vector<std::string>{"Fv/fm Brenlow", "Gray", "ETR & NPQ", "CHL", "Chl-Index",
                                      "Chl-Index reversed", "Ari-Index reversed", "GFP", "RFP"}));
  const ColorTables& t = *mixin.color_tables;
  for (int i = 0; i < 256; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    ASSERT_EQ(t.at("Gray")[i], (std::array<uint8_t, 3>{v, v, v}));
    // The reversed table must mirror the forward one exactly: its row 0 is row 255 of "Chl-Index".
    ASSERT_EQ(t.at("Chl-Index reversed")[i], t.at("Chl-Index")[255 - i]);
  }
  // Each map runs steadily in brightness (relative luminance), so equal
  // value steps read as steps of the same sign; no value is painted pure
  // black except by the grey ramp.
  auto luminance = [](const std::array<uint8_t, 3>& c) {
    // Undoes the sRGB transfer curve, which is linear near black and a power curve above.
    // Luminance is a weighted sum of linear light, so weighting the stored bytes directly would
    // give a different quantity.
    auto lin = [](uint8_t u) {
      const double x = u / 255.0;
      return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  for (const auto& [name, table] : t) {
    SCOPED_TRACE(name);
    // The direction comes from the two ends, so a darkening map passes as well as a brightening
    // one: a step from 0.50 to 0.49 with sign -1 counts as +0.01.
    const double sign = luminance(table[255]) > luminance(table[0]) ? 1.0 : -1.0;
    for (int i = 1; i < 256; ++i) {
      // The small negative tolerance allows for tiny dips caused by rounding the colours to 8
      // bits.
      ASSERT_GE(sign * (luminance(table[i]) - luminance(table[i - 1])), -1e-4) << i;
    }
    if (name != "Gray") {
      // Masked-out pixels are painted black, so a black entry in a table would make a measured
      // value look like one outside the mask.
      for (const auto& c : table) ASSERT_NE(c, (std::array<uint8_t, 3>{0, 0, 0}));
    }
  }
}

// ---- Colour-map application ----

TEST(ColormapStretch, GammaFromStretch) {
  // Gamma is 10 divided by the stretch, so 20 gives 0.5 and 5 gives 2. A stretch of 0 has no
  // quotient and gives the neutral 1, while a negative stretch keeps its sign.
  EXPECT_EQ(ColormapMixin::gamma_for_stretch(10), 1.0);
  EXPECT_EQ(ColormapMixin::gamma_for_stretch(0), 1.0);
  EXPECT_EQ(ColormapMixin::gamma_for_stretch(20), 0.5);
  EXPECT_EQ(ColormapMixin::gamma_for_stretch(5), 2.0);
  EXPECT_EQ(ColormapMixin::gamma_for_stretch(-10), -1.0);
}

class ColouringTest : public TableFileTest {
 protected:
  void SetUp() override {
    // The base `SetUp` has to run first: it saves the variable that `use_text` then overwrites.
    // The object comes last because its constructor reads the file.
    TableFileTest::SetUp();
    use_text(index_table("Index") + index_table("viridis"));
    mixin_.emplace();
    ASSERT_TRUE(mixin_->color_tables);
  }
  // The red channel of each pixel of a custom-table picture: its index.
  static std::vector<int> reds(const Image& pic) {
    std::vector<int> out;
    for (int c = 0; c < pic.cols(); ++c) out.push_back(px(pic, 0, c)[0]);
    return out;
  }
  // Held in an optional so that construction can wait for `SetUp`; a plain member would be built
  // with the fixture, before the table file exists.
  std::optional<ColormapMixin> mixin_;
};

TEST_F(ColouringTest, CustomPathIndicesAndGammaCurve) {
  const Image u8 = row_of(DType::UInt8, {0, 1, 64, 128, 255});
  struct Case {
    int64_t stretch;
    std::vector<int> indices;
  };
  // The index is 255 * (v / 255) ^ gamma, cut down to a whole number. Stretch 20 means gamma 0.5,
  // so value 1 gives 15.97 and index 15, and 128 gives 180.67 and index 180. Stretch 5 means gamma
  // 2, so 64 gives 16.06 and index 16, and 1 falls to 0.
  const Case cases[] = {
      {10, {0, 1, 64, 128, 255}},
      {0, {0, 1, 64, 128, 255}},
      {20, {0, 15, 127, 180, 255}},
      {5, {0, 0, 16, 64, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stretch);
    // 8-bit values index the table whatever the value range.
    const auto pic = mixin_->_apply_colormap(u8, {.colormap_name = "Index",
                                                  .stretch = c.stretch,
                                                  .value_range = ValueRange{100, 200},
                                                  .exclude_legend = true});
    ASSERT_TRUE(pic);
    EXPECT_EQ(reds(*pic), c.indices);
    // Green is 255 minus the index, so this confirms that the whole row was taken from the table
    // and not just its red value.
    EXPECT_EQ(px(*pic, 0, 2)[1], 255 - c.indices[2]);
  }

  // Other types are scaled over the range: ends to 0 and 255, middle to 127.
  for (DType t : {DType::Float32, DType::Float64, DType::UInt16, DType::Int8}) {
    SCOPED_TRACE(dtype_name(t));
    const auto pic = mixin_->_apply_custom_colormap(row_of(t, {0, 5, 10, 12, 1}), "Index", "RGB",
                                                    std::nullopt, ValueRange{1, 9});
    ASSERT_TRUE(pic);
    // With the range 1 to 9, the value 5 gives (5 - 1) / 8 * 255 = 127.5, cut to 127. The values
    // 0, 10 and 12 lie outside the range and are held at the ends of the table.
    EXPECT_EQ(reds(*pic), (std::vector<int>{0, 127, 255, 255, 0}));
  }
  // Without a range: the image's own extremes; a NaN pixel or a constant
  // image gives index 0 everywhere.
  auto own = mixin_->_apply_custom_colormap(row_of(DType::Float32, {2, 4, 6}), "Index");
  EXPECT_EQ(reds(*own), (std::vector<int>{0, 127, 255}));
  auto nan = mixin_->_apply_custom_colormap(row_of(DType::Float32, {2, kNaN, 6}), "Index");
  EXPECT_EQ(reds(*nan), (std::vector<int>{0, 0, 0}));
  auto flat = mixin_->_apply_custom_colormap(row_of(DType::Float64, {3, 3}), "Index");
  EXPECT_EQ(reds(*flat), (std::vector<int>{0, 0}));
}

TEST_F(ColouringTest, MaskChannelOrderAndShadowing) {
  const Image values = row_of(DType::Float32, {0.1, 0.5, 0.9, 0.7});
  // The negative entry must mask its pixel out just as 0 does, so being non-zero is not enough to
  // keep a pixel.
  const Image mask = row_of(DType::Float32, {1, 0, -1, 0.5});
  // "Index" is a custom table and "magma" a plotting map, so both colouring paths are held to the
  // same mask and channel rules.
  for (const char* name : {"Index", "magma"}) {
    SCOPED_TRACE(name);
    const auto rgb = mixin_->_apply_colormap(values, {.colormap_name = name,
                                                      .mask = mask,
                                                      .value_range = ValueRange{0, 1},
                                                      .exclude_legend = true});
    const auto bgr = mixin_->_apply_colormap(values, {.colormap_name = name,
                                                      .output_format = "bgr",
                                                      .mask = mask,
                                                      .value_range = ValueRange{0, 1},
                                                      .exclude_legend = true});
    ASSERT_TRUE(rgb && bgr);
    EXPECT_EQ(rgb->rows(), 1);
    EXPECT_EQ(rgb->cols(), 4);
    EXPECT_EQ(rgb->channels(), 3);
    EXPECT_EQ(rgb->dtype(), DType::UInt8);
    EXPECT_EQ(px(*rgb, 0, 1), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(px(*rgb, 0, 2), cv::Vec3b(0, 0, 0));
    EXPECT_NE(px(*rgb, 0, 0), cv::Vec3b(0, 0, 0));
    for (int c = 0; c < 4; ++c) {
      const cv::Vec3b a = px(*rgb, 0, c), b = px(*bgr, 0, c);
      EXPECT_EQ(a, cv::Vec3b(b[2], b[1], b[0]));
    }
  }
  // "viridis" is a custom table here, so it shadows the plotting map.
  const auto shadowed = mixin_->_apply_colormap(
      row_of(DType::UInt8, {9}), {.colormap_name = "viridis", .exclude_legend = true});
  // An 8-bit 9 is used directly as the index, and row 9 of the custom table is (9, 246, 7).
  EXPECT_EQ(px(*shadowed, 0, 0), cv::Vec3b(9, 246, 7));
}

TEST_F(ColouringTest, PlottingPathScaleAndGamma) {
  const plot::Colormap& magma = plot::colormap("magma");
  // The reference colours come straight from the plotting map and leave out its fourth component,
  // since the coloured picture has three channels.
  auto colour = [&](double x) {
    const plot::Rgba8 c = magma(x);
    return cv::Vec3b(c[0], c[1], c[2]);
  };
  // An 8-bit image is scaled like any other on this path.
  const auto linear = mixin_->_apply_colormap(
      row_of(DType::UInt8, {100, 150, 200, 250}),
      {.colormap_name = "magma", .value_range = ValueRange{100, 200}, .exclude_legend = true});
  EXPECT_EQ(px(*linear, 0, 0), colour(0.0));
  EXPECT_EQ(px(*linear, 0, 1), colour(0.5));
  // The value 250 scales to (250 - 100) / 100 = 1.5. It is compared with the map's own colour for
  // 1.5, so whatever the map does above 1 decides the result.
  EXPECT_EQ(px(*linear, 0, 3), colour(1.5));
  const auto curved = mixin_->_apply_colormap(row_of(DType::UInt8, {100, 125, 200}),
                                              {.colormap_name = "magma",
                                               .stretch = 20,
                                               .value_range = ValueRange{100, 200},
                                               .exclude_legend = true});
  EXPECT_EQ(px(*curved, 0, 1), colour(0.5));  // sqrt(0.25)
  // Constant image, or a NaN pixel without range: the first colour.
  const auto flat = ColormapMixin::_apply_builtin_colormap(row_of(DType::Float32, {4, 4}), "magma");
  EXPECT_EQ(px(flat, 0, 1), colour(0.0));

  // Failures of this path reach the caller.
  try {
    mixin_->_apply_colormap(row_of(DType::Float32, {1, 2}), {.colormap_name = "no such map"});
    // Reached only when nothing was thrown. The explicit try block is there because the start of
    // the message is checked too, which `EXPECT_THROW` does not do.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), StartsWith("'no such map' is not a valid value for colormap"));
  }
  EXPECT_THROW(mixin_->_apply_colormap(
                   row_of(DType::Float32, {1, 2}),
                   {.colormap_name = "magma", .mask = row_of(DType::Float32, {1, 1, 1})}),
               ValueError);
}

TEST_F(ColouringTest, CustomPathFailuresGiveNothing) {
  test::LogCapture log;
  // This path reports failure by logging and returning no value, while the plotting path throws.
  // Code that calls `_apply_colormap` has to be ready for both.
  EXPECT_FALSE(mixin_->_apply_custom_colormap(row_of(DType::Float32, {1, 2}), "Missing"));
  EXPECT_TRUE(log.has("ERROR", "Color table 'Missing' not found. Cannot apply color table."));

  // A three-channel image: no picture, hence no legend and no caption.
  const Image colour = filled(4, 4, {1, 2, 3});
  const auto pic = mixin_->_apply_colormap(colour, {.colormap_name = "Index",
                                                    .value_range = ValueRange{0, 1},
                                                    .filename_legend = "NDVI Colormap",
                                                    .experiment_name = "E1P1N1"});
  EXPECT_FALSE(pic);
  EXPECT_TRUE(log.contains("Error in _apply_custom_colormap: "));
  // The mask has one column and the image two. The same kind of mismatch throws a `ValueError` on
  // the plotting path.
  EXPECT_FALSE(mixin_->_apply_custom_colormap(row_of(DType::Float32, {1, 2}), "Index", "RGB",
                                              row_of(DType::Float32, {1})));
}

TEST_F(ColouringTest, BackgroundLegendAndCaptionStrips) {
  const Image values(cv::Mat(40, 50, CV_32F, cv::Scalar(0.5)), DType::Float32);
  Image mask = Image::zeros(40, 50, DType::Bool);
  mask.mutable_mat()(cv::Rect(0, 0, 25, 40)).setTo(1);
  const auto base = ColormapOptions{.colormap_name = "magma", .mask = mask};

  // Each variant edits a copy of `base`, so options set for one picture do not leak into the next.
  auto with = [&](auto edit) {
    ColormapOptions o = base;
    edit(o);
    return mixin_->_apply_colormap(values, o);
  };
  const auto plain = with([](ColormapOptions&) {});
  ASSERT_TRUE(plain);
  // Without a value range there is no legend, and without caption texts no caption, so the height
  // stays at 40.
  EXPECT_EQ(plain->rows(), 40);
  EXPECT_TRUE(all_equal(plain->mat()(cv::Rect(25, 0, 25, 40)), 0));  // black outside the mask

  const auto bg = with([&](ColormapOptions& o) {
    o.background_to_add_post_colormap = filled(40, 50, {200, 100, 50});
  });
  // Column 30 lies in the masked-out half, which starts at column 25. The background shows there,
  // while column 0 keeps its map colour.
  EXPECT_EQ(px(*bg, 0, 30), cv::Vec3b(200, 100, 50));
  EXPECT_EQ(px(*bg, 0, 0), px(*plain, 0, 0));
  EXPECT_THROW(with([&](ColormapOptions& o) {
                 o.background_to_add_post_colormap = filled(40, 49, {1, 1, 1});
               }),
               ValueError);

  const int legend = 2 + 60;  // separator and band at the smallest scale
  const auto legend_only = with([](ColormapOptions& o) { o.value_range = ValueRange{0, 1}; });
  // The height is 40 + 2 + 60 = 102 rows. The range alone is enough to switch the legend on.
  EXPECT_EQ(legend_only->rows(), 40 + legend);
  EXPECT_EQ(legend_only->cols(), 400);  // widened for the bar

  const auto caption_only = with([](ColormapOptions& o) {
    o.filename_legend = "NDVI Colormap";
    o.experiment_name = "E1P1N1_2024";
  });
  // The caption height depends on the font's measurements, so it is measured here and reused below
  // instead of being written as a number.
  const int strip = caption_only->rows() - 40;
  EXPECT_GT(strip, 0);
  EXPECT_EQ(caption_only->cols(), 50);

  const auto both = with([](ColormapOptions& o) {
    o.value_range = ValueRange{0, 1};
    o.filename_legend = "NDVI Colormap";
    o.experiment_name = "E1P1N1_2024";
  });
  // The strip height does not change because both the 40 x 50 picture and the 102 x 400 one with
  // its legend are small enough for the smallest caption sizes.
  EXPECT_EQ(both->rows(), 40 + legend + strip);
  // The picture is centred in the widened width; its masked-out half stays black.
  const cv::Mat top = both->mat().rowRange(0, 40);
  // The 50 columns sit at (400 - 50) / 2 = 175 to 224. Columns 175 to 199 are the coloured half,
  // so black covers everything before 175 and everything from 200 on.
  EXPECT_TRUE(all_equal(top.colRange(0, 175), 0));
  EXPECT_TRUE(all_equal(top.colRange(200, 400), 0));
  // The caption goes below the legend, which is unchanged.
  EXPECT_EQ(cv::norm(both->mat().rowRange(0, 40 + legend), legend_only->mat(), cv::NORM_INF), 0);

  const auto excluded = with([](ColormapOptions& o) {
    o.value_range = ValueRange{0, 1};
    o.filename_legend = "NDVI Colormap";
    o.experiment_name = "E1P1N1_2024";
    o.exclude_legend = true;
  });
  // `exclude_legend` drops the caption as well as the colour bar, even though all their options
  // are set.
  EXPECT_EQ(excluded->rows(), 40);
}

TEST_F(ColouringTest, OnePictureWithLegendAndCaptionMatchesTheStepByStepOne) {
  // Coloured straight into the picture that also holds legend and caption:
  // the same pixels as colouring, then the legend, then the caption; within
  // a serial scope (a region's thread: the caption drawn before the pixels,
  // the pixels coloured on the one thread) as well.
  struct Case {
    int rows, width;
  };
  // Widened for the bar, not widened, and large enough for a parallel loop.
  const Case cases[] = {{40, 50}, {40, 700}, {400, 700}};
  for (const std::string name : {"Index", "magma"}) {  // a custom table, a plotting map
    for (const auto [rows, width] : cases) {
      cv::Mat m(rows, width, CV_32F);
      // The pattern runs from 0 to 1 while the range is 0.1 to 0.9, so some pixels fall below the
      // range, some inside it and some above.
      for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c)
          m.at<float>(r, c) = static_cast<float>((r * 7 + c) % 97) / 96.0f;
      // Row 3, column 4 lies in the half the mask keeps, so the colour given to a NaN pixel is
      // part of the comparison.
      m.at<float>(3, 4) = std::numeric_limits<float>::quiet_NaN();
      const Image values(m, DType::Float32);
      Image mask = Image::zeros(rows, width, DType::Bool);
      mask.mutable_mat()(cv::Rect(0, 0, width / 2, rows)).setTo(1);
      const ValueRange range{0.1, 0.9};
      ColormapOptions o{.colormap_name = name, .stretch = 5, .mask = mask, .value_range = range};
      o.filename_legend = "VJ Colormap";
      o.experiment_name = "E1P1N1_2024";
      const std::optional<Image> one = mixin_->_apply_colormap(values, o);
      ASSERT_TRUE(one);
      // The lambda is called on the spot and limits the serial scope to this one call; the
      // step-by-step picture below is then made outside it.
      const std::optional<Image> serial = [&] {
        const SerialLoops scope;
        return mixin_->_apply_colormap(values, o);
      }();
      ASSERT_TRUE(serial);

      const double gamma = ColormapMixin::gamma_for_stretch(5);
      std::optional<Image> step =
          name == "Index"
              ? mixin_->_apply_custom_colormap(values, name, "RGB", mask, range, gamma)
              : ColormapMixin::_apply_builtin_colormap(values, name, "RGB", mask, range, gamma);
      ASSERT_TRUE(step);
      // The legend has to come before the caption, which is appended below whatever it is given.
      // The same gamma goes into the bar so that its colours match those of the picture.
      step = mixin_->_add_colorbar_legend(*step, name, range, "RGB", gamma);
      step = ColormapMixin::_add_metadata_overlay(*step, *o.filename_legend, *o.experiment_name);
      for (const auto& [picture, where] :
           {std::pair{&*one, ""}, {&*serial, " in a serial scope"}}) {
        SCOPED_TRACE(name + " " + std::to_string(rows) + " x " + std::to_string(width) + where);
        // The sizes are asserted before the pixels are compared because `cv::norm` raises an error
        // for arrays of different size.
        ASSERT_EQ(picture->rows(), step->rows());
        ASSERT_EQ(picture->cols(), step->cols());
        EXPECT_EQ(picture->dtype(), step->dtype());
        EXPECT_EQ(cv::norm(picture->mat(), step->mat(), cv::NORM_INF), 0);
      }
    }
  }
}

// ---- Colour-bar legend ----

TEST(LegendLayoutTest, SizesScaleWithTheShorterSide) {
  struct Case {
    int h, w;
    double scale;
    int band, bar, bar_y, margin, required, thickness, text_y;
    double font_scale;
  };
  // The scale is the shorter side divided by 400, and 300 x 301 gives 0.75. The drawn sizes do not
  // shrink below those for scale 1, although `scale_factor` itself still reports 0.75. The
  // required width leaves 200 pixels for the bar between the margins: 2 * 100 + 200 = 400, or 2 *
  // 200 + 200 = 600 at scale 2.
  const Case cases[] = {
      {400, 400, 1.0, 60, 25, 10, 100, 400, 1, 55, 0.45},
      {300, 300, 0.75, 60, 25, 10, 100, 400, 1, 55, 0.45},
      {300, 301, 0.75, 60, 25, 10, 100, 400, 1, 55, 0.45},
      {800, 1000, 2.0, 120, 50, 20, 200, 600, 2, 110, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w));
    const LegendLayout L = colorbar_legend_layout(c.h, c.w);
    EXPECT_DOUBLE_EQ(L.scale_factor, c.scale);
    EXPECT_EQ(L.legend_height, c.band);
    EXPECT_EQ(L.colorbar_height, c.bar);
    EXPECT_EQ(L.colorbar_y_start, c.bar_y);
    EXPECT_EQ(L.colorbar_x_margin, c.margin);
    EXPECT_EQ(L.required_width, c.required);
    EXPECT_EQ(L.separator_thickness, 2);
    EXPECT_EQ(L.thickness, c.thickness);
    EXPECT_EQ(L.text_y, c.text_y);
    EXPECT_DOUBLE_EQ(L.font_scale, c.font_scale);
  }
}

class LegendTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    // The path names no existing file, so the object has no custom tables and "viridis" has to
    // come from the plotting maps.
    use_file(dir_ / "none.txt");
    mixin_.emplace();
  }
  std::optional<ColormapMixin> mixin_;
};

TEST_F(LegendTest, StripsAndBarPlacement) {
  struct Case {
    int h, w;
    int out_w, left_pad;
    int band, bar, bar_y, margin;
  };
  // When the padding is odd, the extra column goes to the right: 400 - 301 = 99 leaves 49 columns
  // on the left and 50 on the right.
  const Case cases[] = {
      {400, 400, 400, 0, 60, 25, 10, 100},
      {300, 300, 400, 50, 60, 25, 10, 100},
      {300, 301, 400, 49, 60, 25, 10, 100},
      {800, 1000, 1000, 0, 120, 50, 20, 200},
  };
  const cv::Vec3b fill{10, 20, 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w));
    test::LogCapture log;
    const Image out = mixin_->_add_colorbar_legend(filled(c.h, c.w, fill), "viridis");
    ASSERT_EQ(out.rows(), c.h + 2 + c.band);
    ASSERT_EQ(out.cols(), c.out_w);
    const cv::Mat m = out.mat();
    // The picture, with black padding columns either side.
    EXPECT_EQ(px(out, 0, c.left_pad), fill);
    EXPECT_EQ(px(out, c.h - 1, c.left_pad + c.w - 1), fill);
    if (c.left_pad > 0) {
      EXPECT_TRUE(all_equal(m(cv::Rect(0, 0, c.left_pad, c.h)), 0));
      EXPECT_TRUE(all_equal(m.rowRange(0, c.h).colRange(c.left_pad + c.w, c.out_w), 0));
      EXPECT_TRUE(log.has("DEBUG",
                          "_add_colorbar_legend: Padded small image to 400 pixels for "
                          "colorbar (scale=0.75)"));
    }
    EXPECT_TRUE(all_equal(m.rowRange(c.h, c.h + 2), 255));
    // The bar in the band, everything else of the band black (no labels).
    const cv::Mat band = m.rowRange(c.h + 2, out.rows());
    const cv::Rect bar(c.margin, c.bar_y, c.out_w - 2 * c.margin, c.bar);
    const cv::Mat bar_pixels = band(bar);
    cv::Mat grey;
    cv::cvtColor(bar_pixels, grey, cv::COLOR_RGB2GRAY);
    // `countNonZero` needs a single channel, hence the grey copy. A count equal to the area means
    // that the bar has no black gap.
    EXPECT_EQ(cv::countNonZero(grey), bar.area());
    // Cloned because `band` is a view of the output picture: blanking the bar in place would erase
    // the end colours read further down.
    cv::Mat outside = band.clone();
    outside(bar).setTo(cv::Scalar::all(0));
    EXPECT_TRUE(all_equal(outside, 0));
    // Left end and right end are the map's ends.
    const plot::Rgba8 first = plot::colormap("viridis")(0.0);
    const plot::Rgba8 last = plot::colormap("viridis")(1.0);
    EXPECT_EQ(band.at<cv::Vec3b>(c.bar_y, c.margin), cv::Vec3b(first[0], first[1], first[2]));
    EXPECT_EQ(band.at<cv::Vec3b>(c.bar_y + c.bar - 1, bar.x + bar.width - 1),
              cv::Vec3b(last[0], last[1], last[2]));
    EXPECT_TRUE(log.has("DEBUG",
                        "_add_colorbar_legend: colormap_name=viridis, has "
                        "color_tables=False"));
  }
}

// Centres of the groups of columns holding white label pixels in rows
// row0..row1; columns less than 20 apart belong to one label.
std::vector<double> label_centres(const cv::Mat& band, int row0, int row1) {
  std::vector<double> centres;
  int first = -1, last = -1;
  for (int c = 0; c < band.cols; ++c) {
    bool white = false;
    for (int r = row0; r < row1 && !white; ++r) white = band.at<cv::Vec3b>(r, c)[0] == 255;
    if (!white) continue;
    // A gap of 20 columns or more closes the current label and stores the midpoint of its outer
    // columns. Smaller gaps, such as those between characters, leave the label open.
    if (first >= 0 && c - last >= 20) {
      centres.push_back((first + last) / 2.0);
      first = -1;
    }
    if (first < 0) first = c;
    last = c;
  }
  // The last label has no following column to close it, so it is added here. With no white column
  // at all, the result stays empty.
  if (first >= 0) centres.push_back((first + last) / 2.0);
  return centres;
}

TEST_F(LegendTest, FiveLabelsCentredOnTheirSteps) {
  const Image out =
      mixin_->_add_colorbar_legend(filled(800, 1000, {0, 0, 0}), "viridis", ValueRange{0, 4000});
  ASSERT_EQ(out.rows(), 800 + 2 + 120);
  const cv::Mat band = out.mat().rowRange(802, out.rows());
  // Labels sit between the bar's end (row 70) and their baseline (row 110).
  const std::vector<double> centres = label_centres(band, 71, 114);
  ASSERT_EQ(centres.size(), 5u);
  // The bar is 1000 - 2 * 200 = 600 pixels wide and starts at column 200, so quarter steps are 150
  // apart. The tolerance of 6 absorbs uneven character shapes around the centre.
  const double expected[] = {200, 350, 500, 650, 800};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(centres[i], expected[i], 6.0) << i;
  EXPECT_TRUE(all_equal(band.rowRange(114, band.rows), 0));
}

TEST_F(LegendTest, FailuresReturnThePictureAsItWas) {
  struct Case {
    const char* name;
    Image picture;
    std::optional<ValueRange> range;
    int out_w;
  };
  const Case cases[] = {
      {"NaN bound", filled(400, 400, {1, 1, 1}), ValueRange{kNaN, 1}, 400},
      {"infinite bound, widened first", filled(300, 300, {1, 1, 1}),
       ValueRange{0, std::numeric_limits<double>::infinity()}, 400},
      {"one channel", Image::zeros(400, 400, DType::UInt8), ValueRange{0, 1}, 400},
      {"float picture", Image::zeros(400, 400, DType::Float32, 3), std::nullopt, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const Image out = mixin_->_add_colorbar_legend(c.picture, "viridis", c.range);
    // An unchanged height shows that no separator or band is left behind when the drawing fails.
    EXPECT_EQ(out.rows(), c.picture.rows());
    // Widening happens before the step that fails, so the 300 pixel picture comes back 400 wide
    // although it has no legend.
    EXPECT_EQ(out.cols(), c.out_w);
    EXPECT_TRUE(log.contains("Failed to add colorbar legend: "));
  }
}

TEST_F(LegendTest, ChannelOrderGreyFallbackAndCustomGamma) {
  const Image pic = filled(400, 400, {0, 0, 0});
  const Image rgb = mixin_->_add_colorbar_legend(pic, "magma", std::nullopt, "rGb");
  const Image bgr = mixin_->_add_colorbar_legend(pic, "magma", std::nullopt, "BGR");
  const Image other = mixin_->_add_colorbar_legend(pic, "magma", std::nullopt, "xyz");
  // The band starts at row 402, after 400 picture rows and 2 separator rows. The bar covers rows
  // 10 to 34 of the band and columns 100 to 299, so this pixel is inside it.
  const cv::Vec3b a = px(rgb, 402 + 20, 250), b = px(bgr, 402 + 20, 250);
  EXPECT_EQ(a, cv::Vec3b(b[2], b[1], b[0]));
  // Guards the check above: a colour with equal red and blue would pass it even if the order were
  // ignored.
  EXPECT_NE(a, b);
  // Any order name in this test other than a spelling of RGB behaves like BGR, and upper and lower
  // case make no difference.
  EXPECT_EQ(px(other, 402 + 20, 250), b);

  // An unknown map gives a grey ramp, with the labels still drawn.
  const Image grey = mixin_->_add_colorbar_legend(pic, "no such map", ValueRange{-1, 1});
  EXPECT_EQ(grey.rows(), 462);
  for (int k : {0, 100, 199}) {
    // The ramp spreads 0 to 255 over 200 columns, so column 100 holds 100 * 255 / 199 = 128.14,
    // cut to 128.
    const uint8_t v = static_cast<uint8_t>(std::floor(k * (255.0 / 199)));
    EXPECT_EQ(px(grey, 402 + 15, 100 + k), cv::Vec3b(v, v, v));
  }
  // The bar ends at row 35 of the band, so anything non-black from row 36 on belongs to the
  // labels.
  EXPECT_GT(cv::countNonZero(grey.mat().rowRange(402 + 36, 462).reshape(1)), 0);

  // A custom table: bar column k shows the row of ramp value k; ramp value
  // 128 (column 100) looks up row 180 with gamma 0.5.
  use_text(index_table("Index"));
  // A new object is needed here: `mixin_` was built while the file was missing and does not pick
  // up tables written later.
  ColormapMixin custom;
  test::LogCapture log;
  const Image g1 = custom._add_colorbar_legend(pic, "Index", std::nullopt, "RGB", 1.0);
  const Image g05 = custom._add_colorbar_legend(pic, "Index", std::nullopt, "RGB", 0.5);
  EXPECT_EQ(px(g1, 402 + 10, 200), cv::Vec3b(128, 127, 7));
  // The bar goes through the same gamma curve as the picture: 255 * sqrt(128 / 255) is 180.67, cut
  // to row 180.
  EXPECT_EQ(px(g05, 402 + 10, 200), cv::Vec3b(180, 75, 7));
  EXPECT_EQ(px(g1, 402 + 10, 299), cv::Vec3b(255, 0, 7));
  EXPECT_TRUE(log.has("DEBUG", "_add_colorbar_legend: available color tables=['Index']"));
  EXPECT_TRUE(log.has("DEBUG", "_add_colorbar_legend: Using custom colormap 'Index'"));
}

TEST(LegendLabels, FormatValue) {
  // From a magnitude of 1000 on, the value is divided by 1000 and shown with one decimal and a k,
  // with no larger unit, hence "1000.0k". Fractions below 10 get two decimals, so 9.999 rounds to
  // "10.00", and the exact tie 0.125 goes to the even digit, "0.12". Whole numbers lose their
  // decimals, and from 10 up the fraction is cut towards zero: 999.99 is "999" and -12.7 is "-12".
  // Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {1500, "1.5k"},  {1000, "1.0k"},  {-2500, "-2.5k"}, {1000000, "1000.0k"}, {0.25, "0.25"},
      {0.5, "0.50"},   {-0.4, "-0.40"}, {9.999, "10.00"}, {0.0, "0"},           {-0.0, "0"},
      {1.0, "1"},      {-3.0, "-3"},    {12.7, "12"},     {999.99, "999"},      {-12.7, "-12"},
      {0.125, "0.12"}, {10.5, "10"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(ColormapMixin::format_value(v), text) << v;
  EXPECT_THROW(ColormapMixin::format_value(kNaN), ValueError);
}

// ---- Caption strip ----

TEST(CaptionLayoutTest, SizesScaleWithTheShorterSide) {
  struct Case {
    int h, w;
    double font_scale;
    int thickness, margin, spacing;
  };
  // With m as the shorter side, the expected sizes follow m * 0.001125 for the font scale, m / 400
  // for the thickness and m / 40 for the margin, cut to whole pixels and held at no less than 0.6,
  // 2 and 10. For 512 the margin is 12.8, cut to 12, and the line spacing is half of that, 6.
  const Case cases[] = {
      {512, 640, 0.6, 2, 12, 6},      {1200, 1600, 1.35, 3, 30, 15}, {399, 2000, 0.6, 2, 10, 5},
      {4000, 4000, 4.5, 10, 100, 50}, {10, 10, 0.6, 2, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w));
    const CaptionLayout L = caption_layout(c.h, c.w);
    EXPECT_DOUBLE_EQ(L.font_scale, c.font_scale);
    EXPECT_EQ(L.thickness, c.thickness);
    EXPECT_EQ(L.margin, c.margin);
    EXPECT_EQ(L.line_spacing, c.spacing);
  }
}

TEST(CaptionStrip, AppendsBelowAndKeepsTheElementType) {
  const Image pic = filled(512, 640, {10, 20, 30});
  const Image out = ColormapMixin::_add_metadata_overlay(pic, "NDVI Colormap", "E1P1N1_x");
  int baseline = 0;
  const int T =
      cv::getTextSize("Experiment: E1P1N1", cv::FONT_HERSHEY_SIMPLEX, 0.6, 2, &baseline).height;
  // The strip holds two text lines, each T + 6 high, between a top and a bottom margin of 12.
  ASSERT_EQ(out.rows(), 512 + 2 * (T + 6) + 2 * 12);
  ASSERT_EQ(out.cols(), 640);
  ASSERT_EQ(out.dtype(), DType::UInt8);
  cv::Mat diff;
  cv::absdiff(out.mat().rowRange(0, 512), pic.mat(), diff);
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
  const cv::Mat strip = out.mat().rowRange(512, out.rows());
  EXPECT_TRUE(all_equal(strip.rowRange(0, 10), 0));  // the top margin
  double hi = 0;
  cv::minMaxLoc(strip.reshape(1), nullptr, &hi);
  EXPECT_EQ(hi, 255);

  // Only the part of the name before its first underscore is shown.
  auto strip_of = [&](const std::string& name) {
    return ColormapMixin::_add_metadata_overlay(pic, "t", name).mat().rowRange(512, out.rows());
  };
  // Sizes are compared first, since `cv::norm` raises an error when they differ.
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
  };
  EXPECT_TRUE(same(strip_of("E1P1N1_a_b"), strip_of("E1P1N1")));
  // A name that starts with an underscore has nothing before it, so its caption equals that of an
  // empty name.
  EXPECT_TRUE(same(strip_of("_E1P1N1"), strip_of("")));
  // Shows that the comparison can tell captions apart: the first name is cut to "E1P1N1", while
  // the second has no underscore and is drawn in full.
  EXPECT_FALSE(same(strip_of("E1P1N1_a"), strip_of("E1P1N1a")));

  // Grey pictures come back with three channels.
  const Image grey = ColormapMixin::_add_metadata_overlay(
      Image(cv::Mat(50, 60, CV_8U, cv::Scalar(7)), DType::UInt8), "t", "e");
  EXPECT_EQ(grey.channels(), 3);
  EXPECT_EQ(px(grey, 0, 0), cv::Vec3b(7, 7, 7));

  // Floats come back in 0..1, quantised; 16-bit keeps its high byte.
  Image f(cv::Mat(50, 60, CV_32FC3, cv::Scalar(1.7, -0.2, 0.5)), DType::Float32);
  const Image fo = ColormapMixin::_add_metadata_overlay(f, "t", "e");
  ASSERT_EQ(fo.dtype(), DType::Float32);
  const cv::Vec3f v = fo.mat().at<cv::Vec3f>(0, 0);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 0.0f);
  // Floats pass through 8 bits: 0.5 * 255 = 127.5 is cut to 127 and divided by 255 again, about
  // 0.498. Values outside 0 to 1 are held at the ends, so 1.7 becomes 1 and -0.2 becomes 0.
  EXPECT_EQ(v[2], static_cast<float>(127 / 255.0));
  Image u16(cv::Mat(50, 60, CV_16UC3, cv::Scalar(1000, 65535, 255)), DType::UInt16);
  const Image uo = ColormapMixin::_add_metadata_overlay(u16, "t", "e");
  ASSERT_EQ(uo.dtype(), DType::UInt16);
  // The low byte is lost: 1000 is 3 * 256 + 232 and returns as 768, 65535 returns as 255 * 256 =
  // 65280, and 255 returns as 0.
  EXPECT_EQ(uo.mat().at<cv::Vec3w>(0, 0), cv::Vec3w(768, 65280, 0));

  // Four channels: R, G, B, alpha to B, G, R.
  Image rgba(cv::Mat(50, 60, CV_8UC4, cv::Scalar(1, 2, 3, 4)), DType::UInt8);
  const Image ro = ColormapMixin::_add_metadata_overlay(rgba, "t", "e");
  EXPECT_EQ(ro.channels(), 3);
  EXPECT_EQ(px(ro, 0, 0), cv::Vec3b(3, 2, 1));
}

TEST(CaptionStrip, FailureReturnsTheSamePicture) {
  // Two channels fit none of the accepted layouts of one, three or four channels, which forces the
  // failure.
  const Image two(cv::Mat(20, 20, CV_8UC2, cv::Scalar(1, 2)), DType::UInt8);
  test::LogCapture log;
  const Image out = ColormapMixin::_add_metadata_overlay(two, "t", "e");
  // On failure the input comes back without a copy, so the result and the argument refer to the
  // same pixels.
  EXPECT_TRUE(out.shares_buffer_with(two));
  EXPECT_EQ(out.rows(), 20);
  int errors = 0;
  for (const auto& r : log.records())
    errors += r.rfind("ERROR: Failed to add metadata overlay: ", 0) == 0;
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace vx

#pragma once
// What the ten induction operations leave in a results folder, shared by the
// end-to-end tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <vector>

namespace vx::test {

// The eight image operations, by the short name of their key.
inline const std::vector<std::string> kImageStems = {
    "vj",        "vi",        "delta_ro_param", "perf_index_abs", "perf_index_total",
    "inv_f0_fi", "inv_f0_fj", "inv_fi_fm"};
inline const std::string kDarkTable = "photosynthesis.ojip_dark_measurements_numerical_results";
inline const std::string kLightTable = "photosynthesis.ojip_light_measurements_numerical_results";

// Every file below `root`, as paths relative to it with '/' separators.
inline std::set<std::string> files_below(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out.insert(std::filesystem::relative(e.path(), root).generic_string());
    }
  }
  return out;
}

// The pictures, histograms, CSV files, the dark table (and the light table
// when it succeeds) and the numerical results of capture `name`.
inline void add_induction_outputs(std::set<std::string>& expected, const std::string& name,
                                  bool with_light_table) {
  const std::string r = "results/masked_results/";
  for (const std::string& stem : kImageStems) {
    expected.insert(r + name + "_" + stem + "_colormap.png");
    expected.insert(r + "histograms_and_csvs/" + name + "_" + stem + "_histogram.png");
    expected.insert(r + "histograms_and_csvs/csv/" + name + "_photosynthesis." + stem + ".txt");
  }
  expected.insert(r + name + "_" + kDarkTable + ".txt");
  if (with_light_table) expected.insert(r + name + "_" + kLightTable + ".txt");
  expected.insert(r + name + "_numerical_results.txt");
}

// Exactly `expected` lies below `root`; pictures read back, other files are
// not empty.
inline void expect_exactly_these_files(const std::filesystem::path& root,
                                       const std::set<std::string>& expected) {
  EXPECT_EQ(files_below(root), expected);
  for (const std::string& f : expected) {
    if (f.ends_with(".png") || f.ends_with(".tiff")) {
      EXPECT_FALSE(cv::imread((root / f).string(), cv::IMREAD_UNCHANGED).empty()) << f;
    } else {
      EXPECT_GT(std::filesystem::file_size(root / f), 0u) << f;
    }
  }
}

}  // namespace vx::test

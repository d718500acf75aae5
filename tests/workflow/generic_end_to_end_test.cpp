// The generic result operations through Executor::run_and_save: a threshold
// mask, the object analysis and, in the second run, the automatic regions;
// the per-object tables are tagged and written per capture and merged over
// the regions, the pictures and the plant-size metrics saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_group.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "support/fake_measurements.h"
#include "support/temp_dir.h"
#include "workflow/executor.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Two plants on a 60 x 120 frame: a disc and a turned bar.
std::shared_ptr<CaptureSet> plants() {
  // Background 10 and plants 1000 lie on either side of the threshold of 500 that workflow() sets,
  // so the mask is exactly the two drawn shapes.
  cv::Mat f0(60, 120, CV_16UC1, cv::Scalar(10));
  cv::circle(f0, cv::Point(25, 30), 10, cv::Scalar(1000), cv::FILLED);
  cv::Point2f corners[4];
  // Turned by 30 degrees, the 40 x 14 bar reaches about 21 pixels left and right of x = 85 and 16
  // above and below y = 30. It stays inside the frame and clear of the disc, which ends at x = 35,
  // so the analysis sees two separate objects.
  cv::RotatedRect(cv::Point2f(85, 30), cv::Size2f(40, 14), 30).points(corners);
  std::vector<cv::Point> bar;
  for (const auto& p : corners) bar.emplace_back(cvRound(p.x), cvRound(p.y));
  cv::fillConvexPoly(f0, bar, cv::Scalar(1000));
  CaptureSet::Measurements m;
  // The measurement key and the image name together form the "CHL/F0" that the threshold operation
  // takes as its input channel.
  m["CHL"] = std::make_shared<test::FakeMeasurement>("CHL", ImageSet{{"F0", Image(f0)}});
  return std::make_shared<CaptureSet>("E1P3N1", nullptr, std::move(m));
}

// Both tests share this set of operations; `regions` only adds the region finder after the object
// analysis.
Workflow workflow(bool regions) {
  Workflow wf = new_workflow("Shapes");
  wf.mask_operations.push_back(mask_op("threshold_mask", {{"input_channel", "CHL/F0"},
                                                          {"threshold", Value::list({500, 65535})},
                                                          {"remove_small_objects", false},
                                                          {"fill_holes", false},
                                                          {"remove_one_pixels", false},
                                                          {"invert", false}}));
  // The range from 20 to 100000 pixels admits both plants: the disc covers roughly 314 pixels and
  // the bar roughly 560.
  wf.mask_operations.push_back(
      mask_op("blob_analysis", {{"area_pixels", Value::list({20, 100000})}}));
  if (regions) {
    wf.mask_operations.push_back(
        mask_op("roi_finder", {{"area_pixels", Value::list({20, 100000})}, {"padding", 2}}));
  }
  for (const char* key :
       {"generic.morph_stats", "generic.plant_size", "generic.masked_input_image_statistics",
        "generic.input_image_statistics_no_mask"}) {
    wf.result_operations.push_back(result_op(key));
  }
  return wf;
}

// Splits a tab-separated file into rows of cells, the header being row 0. An empty cell between
// two tabs is kept, but one after the last tab is lost: "a\t\tb" gives three cells, "a\t" only
// one.
std::vector<std::vector<std::string>> table_of(const fs::path& file) {
  std::string text = test::read_file(file);
  // A byte order mark left in place would become part of the first header cell, which would then
  // no longer equal "Filename".
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The one file under `dir` whose name ends with `suffix`.
fs::path file_ending(const fs::path& dir, const std::string& suffix) {
  // Both checks are non-fatal, so the caller goes on after a failure: with an empty path if
  // nothing matched, or with the match visited last if there were several.
  fs::path found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The length is compared first because the sizes are unsigned: for a name shorter than the
    // suffix the subtraction would wrap round to a huge position.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      EXPECT_TRUE(found.empty()) << found << " and " << e.path();
      found = e.path();
    }
  }
  EXPECT_FALSE(found.empty()) << suffix;
  return found;
}

// GoogleTest builds a new fixture object for each test, so each run writes to its own `dir_` and
// file_ending() cannot meet the files of the other test.
class GenericEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mask_operation_modules_for_testing(std::nullopt);
    set_result_operation_modules_for_testing(std::nullopt);
  }
  test::TempDir dir_;
};

TEST_F(GenericEndToEnd, WholeCapture) {
  Workflow wf = workflow(false);
  // The set returned by plants() is a temporary that lives until the end of this full expression,
  // so it outlasts the call that reads it.
  const RunAndSaveResult r = Executor().run_and_save(*plants(), wf, dir_.path());
  EXPECT_TRUE(r.bundle.results.empty());  // no operation failed

  const auto table = table_of(file_ending(r.output_folder, "_generic.morph_stats.txt"));
  // A header and one row per plant. This check and the next are fatal because the lines after them
  // index rows and step six cells into the header.
  ASSERT_EQ(table.size(), 3u);
  ASSERT_GE(table[0].size(), 6u);
  EXPECT_EQ(std::vector<std::string>(table[0].begin(), table[0].begin() + 6),
            (std::vector<std::string>{"Filename", "Date", "Time", "ROI", "Object_ID", "Area_px"}));
  // Four tag columns, Filename to ROI, come before the 27 columns of the object table, which start
  // with Object_ID. That puts ROI at index 3 and Object_ID at index 4 in the checks below.
  EXPECT_EQ(table[0].size(), 4u + 27u);
  EXPECT_EQ(table[1][4], "1");
  EXPECT_EQ(table[2][4], "2");
  EXPECT_EQ(table[1][3], "all");

  const cv::Mat picture =
      cv::imread(file_ending(r.output_folder, "_morphology_visualization.png").string());
  // The picture is as wide as the frame but taller than its 60 rows.
  EXPECT_EQ(picture.cols, 120);
  EXPECT_GT(picture.rows, 60);

  const std::string numbers =
      test::read_file(file_ending(r.output_folder, "_numerical_results.txt"));
  for (const char* key : {"plant_size", "coverage_percentage", "masked_input_image_statistics",
                          "input_image_statistics_no_mask", "F0"}) {
    EXPECT_NE(numbers.find(key), std::string::npos) << key << "\n" << numbers;
  }
}

TEST_F(GenericEndToEnd, RegionsMergedIntoOneTable) {
  Workflow wf = workflow(true);
  const RunAndSaveResult r = Executor().run_and_save(*plants(), wf, dir_.path());
  EXPECT_TRUE(r.bundle.results.empty());
  auto table = table_of(file_ending(r.output_folder, "_generic.morph_stats_all_regions.txt"));
  // One object per region, numbered from 1 in each, tagged with its region
  // (the regions in the order they finished).
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0][3], "ROI");
  // Sorting by the ROI cell makes the row order independent of which region finished first. It
  // starts after the header, and comparing as text is enough for the single-digit names "1" and
  // "2".
  std::sort(table.begin() + 1, table.end(),
            [](const auto& a, const auto& b) { return a[3] < b[3]; });
  EXPECT_EQ(table[1][3], "1");
  EXPECT_EQ(table[2][3], "2");
  EXPECT_EQ(table[1][4], "1");
  EXPECT_EQ(table[2][4], "1");
  // Region 1's disc measured whole: its box lies inside the region.
  const auto width = std::find(table[0].begin(), table[0].end(), "Width_px") - table[0].begin();
  // A disc of radius 10 around x = 25 covers columns 15 to 35, which is 21 pixels.
  EXPECT_EQ(table[1][width], "21");
}

}  // namespace
}  // namespace vx

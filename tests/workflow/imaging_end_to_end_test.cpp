// A spectral, colour and GFP capture written as frame files, read by the
// program's loader, masked by a threshold on the NIR band and analysed by
// the spectral, colour and GFP result operations through
// Executor::run_and_save: each writes its pictures, histograms and tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "core/text_form.h"
#include "measurements/measurement_registrations.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "workflow/executor.h"

// The measurement registry is filled once per process, on the first header read, so the types have
// to be installed before SetUpTestSuite loads the capture.
VX_TEST_SETUP_HOOK(install_imaging_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;

// Plants: rows 1..3, columns 2..5 of a 5 x 7 frame.
constexpr int kRows = 5;
constexpr int kCols = 7;
// Both bounds are inclusive, which makes 3 x 4 = 12 plant pixels; the outermost rows and columns
// are all background.
bool is_plant(int r, int c) { return r >= 1 && r <= 3 && c >= 2 && c <= 5; }

// Plant pixels follow a slope, `plant` + 10 * row + column, so all twelve differ; the background
// is flat. With `plant` = 2000 they run from 2012 at (1, 2) to 2035 at (3, 5).
cv::Mat plant_frame(int plant, int background) {
  cv::Mat m(kRows, kCols, CV_16UC1);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      m.at<uint16_t>(r, c) =
          static_cast<uint16_t>(is_plant(r, c) ? plant + 10 * r + c : background);
  return m;
}

// Each key becomes one result operation of the single run. All but spectral.alpha are expected to
// succeed.
const std::vector<std::string> kKeys = {
    "spectral.ndre",    "spectral.ndvi", "spectral.chl_idx", "spectral.antho_idx",
    "spectral.alpha",   "color.gli_idx", "color.red_stats",  "color.green_stats",
    "color.blue_stats", "color.hue",     "color.rgb_export", "gfp.gfp_stats"};

// The capture is written, loaded and analysed once for the whole suite. GoogleTest makes a new
// fixture object per test, so the shared state is static, and the tests only read it.
class ImagingEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_mask_operation_modules_for_testing(std::nullopt);
    set_result_operation_modules_for_testing(std::nullopt);
    dir_ = new test::TempDir();
    test::SyntheticCapture cap;
    cap.set("TimeStamp", "45292.5").size(kRows, kCols);
    // The header keys spell the prefixes in mixed case, as in "SpcMeasDone", while the frames
    // below are added under upper-case codes such as "SPC".
    for (const char* prefix : {"Clr", "Spc", "Gfp"}) cap.set(std::string(prefix) + "MeasDone", "1");
    // Only the third of these frames reaches the mask's lower bound of 1000: its plants start at
    // 2012, whereas the second frame's end at 535.
    cap.add_frames("SPC", {plant_frame(300, 40), plant_frame(500, 60), plant_frame(2000, 100)});
    cap.add_frames("CLR", {plant_frame(400, 50), plant_frame(1500, 50), plant_frame(300, 50)});
    cap.add_frames("GFP", {plant_frame(10, 10), plant_frame(1200, 200), plant_frame(300, 100)});
    capture_ = load_capture_group(cap.write(dir_->path() / "capture"));

    Workflow wf = new_workflow("Spectral and colour analysis");
    wf.mask_operations.push_back(
        mask_op("threshold_mask", {{"input_channel", "SPC/NIR"},
                                   {"threshold", Value::list({1000, 65535})},
                                   {"remove_small_objects", false},
                                   {"fill_holes", false},
                                   {"remove_one_pixels", false},
                                   {"invert", false}}));
    for (const std::string& key : kKeys) {
      // The histogram option is set for every key alike; the tests look for the histogram pictures
      // and bin tables of ten of them.
      wf.result_operations.push_back(result_op(key, {{"include_histogram", true}}));
    }
    // A failing operation does not end the run: the error of spectral.alpha comes back in
    // `bundle.results` while the others still write their files.
    result_ = new RunAndSaveResult(Executor().run_and_save(*capture_, wf, dir_->path() / "out"));
  }
  // Releases the objects in the reverse of the order in which SetUpTestSuite made them, the folder
  // last.
  static void TearDownTestSuite() {
    delete result_;
    capture_.reset();
    delete dir_;
  }

  static fs::path masked_results() { return result_->output_folder / "results" / "masked_results"; }

  // The pointers are set only between SetUpTestSuite and TearDownTestSuite, so masked_results()
  // may be called only from within a test.
  static test::TempDir* dir_;
  static std::shared_ptr<CaptureSet> capture_;
  static RunAndSaveResult* result_;
};

test::TempDir* ImagingEndToEnd::dir_ = nullptr;
std::shared_ptr<CaptureSet> ImagingEndToEnd::capture_;
RunAndSaveResult* ImagingEndToEnd::result_ = nullptr;

TEST_F(ImagingEndToEnd, OnlyAlphaFailsForWantOfAFarRedBand) {
  // Eleven of the twelve operations leave no entry here, since the bundle holds the failed one
  // alone. The check is fatal because the next line dereferences begin().
  ASSERT_EQ(result_->bundle.results.size(), 1u);
  const auto& [key, record] = *result_->bundle.results.begin();
  EXPECT_EQ(key, "spectral.alpha");
  EXPECT_EQ(record.as_map().at("error"),
            Value("Failed to calculate Alpha index: \"Band 'FarRed' not found\""));
}

TEST_F(ImagingEndToEnd, PicturesHistogramsAndTablesAreWritten) {
  const std::string name = capture_->name();
  // Pairs each key with the stem of its picture files, as the two can differ: color.gli_idx writes
  // "_gli_colormap.png", but its table is named after the full key. Two keys are absent:
  // spectral.alpha fails, and color.rgb_export has its one picture checked after the loop.
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"spectral.ndre", "ndre"},
      {"spectral.ndvi", "ndvi"},
      {"spectral.chl_idx", "chl_idx"},
      {"spectral.antho_idx", "antho_idx"},
      {"color.gli_idx", "gli"},
      {"color.red_stats", "red_channel"},
      {"color.green_stats", "green_channel"},
      {"color.blue_stats", "blue_channel"},
      {"color.hue", "hue"},
      {"gfp.gfp_stats", "gfp_channel"}};
  for (const auto& [key, stem] : outputs) {
    SCOPED_TRACE(key);
    const fs::path picture = masked_results() / (name + "_" + stem + "_colormap.png");
    // Reading unchanged keeps the depth and channels stored in the file. The default mode converts
    // to 8-bit three-channel, so the type check below would pass for any readable picture.
    const cv::Mat png = cv::imread(picture.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty()) << picture;
    EXPECT_EQ(png.type(), CV_8UC3);
    EXPECT_TRUE(fs::exists(masked_results() / "histograms_and_csvs" /
                           (name + "_" + stem + "_histogram.png")));
    const std::string table = test::read_file(masked_results() / "histograms_and_csvs" / "csv" /
                                              (name + "_" + key + ".txt"));
    EXPECT_NE(table.find("Bin_Start\tBin_End\tBin_Center\tCount"), std::string::npos);
  }
  const cv::Mat rgb =
      cv::imread((masked_results() / (name + "_rgb_image.png")).string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(rgb.empty());
  // The exported picture keeps the frame's 7 columns but has more than its 5 rows.
  EXPECT_EQ(rgb.cols, kCols);
  EXPECT_GT(rgb.rows, kRows);
}

TEST_F(ImagingEndToEnd, NumericalResultsHoldTheStatistics) {
  const std::string text =
      test::read_file(masked_results() / (capture_->name() + "_numerical_results.txt"));
  // The names here are the last parts of the keys, such as "gli_idx" and "red_stats", not the
  // picture stems "gli" and "red_channel".
  for (const char* stem : {"ndre", "ndvi", "chl_idx", "antho_idx", "gli_idx", "red_stats",
                           "green_stats", "blue_stats", "hue", "gfp_stats"}) {
    EXPECT_NE(text.find(stem), std::string::npos) << stem << "\n" << text;
  }
  // The search covers the whole text, so a label containing these three letters would fail it just
  // as a not-a-number statistic would.
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
}

}  // namespace
}  // namespace vx

// A dark- and light-adapted induction capture written by the test builders,
// read by the program's loader, masked by a manual threshold on Fm and
// analysed by the ten induction result operations through
// Executor::run_and_save: every operation succeeds and writes its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "core/paths.h"
#include "core/text_form.h"
#include "measurements/measurement_registrations.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "support/induction_builders.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "workflow/executor.h"
#include "workflow/induction_results.h"

// The measurement registry is filled once per process, on the first header
// read: the program's measurement types must be installed before any test.
VX_TEST_SETUP_HOOK(install_induction_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;

using test::kDarkTable;
using test::kImageStems;
using test::kLightTable;

std::vector<std::string> induction_keys() {
  std::vector<std::string> keys;
  for (const std::string& stem : kImageStems) keys.push_back("photosynthesis." + stem);
  keys.push_back(kDarkTable);
  keys.push_back(kLightTable);
  return keys;
}

// Plants: rows 1..4, columns 2..6 of a 6 x 8 frame.
constexpr int kRows = 6;
constexpr int kCols = 8;
bool is_plant(int r, int c) { return r >= 1 && r <= 4 && c >= 2 && c <= 6; }

class InductionEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_mask_operation_modules_for_testing(std::nullopt);
    set_result_operation_modules_for_testing(std::nullopt);

    // Dark-adapted induction: every plant pixel rises from frame to frame;
    // the background stays at 30, far below the threshold.
    test::PsdCaptureLayout dark;
    dark.rows = kRows;
    dark.cols = kCols;
    dark.time_points_us = {20, 50, 300, 2000, 30000, 100000, 300000, 1000000};
    dark.pixel = [](int f, int r, int c) -> uint16_t {
      if (f == 0) return 50;
      return is_plant(r, c) ? static_cast<uint16_t>(400 + 150 * f + 3 * r + 5 * c) : 30;
    };
    psd_ = test::psd_capture(dark);

    // Light-adapted induction in the same capture.
    test::PslCaptureLayout light;
    light.rows = kRows;
    light.cols = kCols;
    light.pixel = [](int f, int r, int c) -> uint16_t {
      return is_plant(r, c) ? static_cast<uint16_t>(600 + 300 * f + 7 * r + c) : 10;
    };
    psl_ = test::psl_capture(light);

    dir_ = new test::TempDir();
    const fs::path folder = dir_->path() / "capture";
    fs::create_directories(folder);
    psl_.write(folder);
    test::InductionCapture both = psd_;
    for (const auto& [key, value] : psl_.header) {
      bool present = false;
      for (const auto& [k, v] : both.header) present = present || k == key;
      if (!present) both.set(key, value);
    }
    const fs::path header = both.write(folder);
    capture_ = load_capture_from_inf(header);

    Workflow wf = new_workflow("Induction analysis with a manual threshold");
    wf.mask_operations.push_back(
        mask_op("threshold_mask", {{"input_channel", "PSD/Fm"},
                                   {"threshold", Value::list({1000, 65535})},
                                   {"remove_small_objects", false},
                                   {"fill_holes", false},
                                   {"remove_one_pixels", false},
                                   {"invert", false}}));
    // Dependants first: the executor orders them.
    std::vector<std::string> keys = induction_keys();
    std::reverse(keys.begin(), keys.end());
    for (const std::string& key : keys) wf.result_operations.push_back(result_op(key));
    workflow_ = new Workflow(wf);
    result_ = new RunAndSaveResult(
        Executor().run_and_save(*capture_, *workflow_, dir_->path() / "results"));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete workflow_;
    capture_.reset();
    delete dir_;
  }

  static const fs::path& out() { return result_->output_folder; }
  static fs::path masked_results() { return out() / "results" / "masked_results"; }

  static test::InductionCapture psd_, psl_;
  static test::TempDir* dir_;
  static std::shared_ptr<CaptureSet> capture_;
  static Workflow* workflow_;
  static RunAndSaveResult* result_;
};

test::InductionCapture InductionEndToEnd::psd_;
test::InductionCapture InductionEndToEnd::psl_;
test::TempDir* InductionEndToEnd::dir_ = nullptr;
std::shared_ptr<CaptureSet> InductionEndToEnd::capture_;
Workflow* InductionEndToEnd::workflow_ = nullptr;
RunAndSaveResult* InductionEndToEnd::result_ = nullptr;

TEST_F(InductionEndToEnd, AllTenOperationsAreRegistered) {
  for (const std::string& key : induction_keys()) {
    SCOPED_TRACE(key);
    const ResultOperationInfoPtr info = get_result_operation_info(key);
    EXPECT_EQ(info->category, "Photosynthesis");
    EXPECT_EQ(info->operation_class->attributes()._operation_key, key);
  }
}

TEST_F(InductionEndToEnd, CaptureHoldsBothInductionMeasurements) {
  EXPECT_EQ(capture_->get_measurement_types(), (std::vector<std::string>{"PSD", "PSL"}));
  ASSERT_TRUE(result_->bundle.mask);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      EXPECT_EQ(result_->bundle.mask->at(r, c) != 0, is_plant(r, c)) << r << "," << c;
    }
  }
}

TEST_F(InductionEndToEnd, EveryOperationSucceeds) {
  EXPECT_TRUE(result_->bundle.results.empty());
  for (const auto& [key, record] : result_->bundle.results) {
    ADD_FAILURE() << key << ": " << text::repr(record);
  }
  const std::string summary = test::read_file(out() / "result_summary.txt");
  EXPECT_NE(summary.find("  Total operations: 10\n  Successful: 10\n  Failed: 0\n"),
            std::string::npos)
      << summary;
}

TEST_F(InductionEndToEnd, ResultsFolderHoldsEveryExpectedFile) {
  std::set<std::string> expected = {"workflow.yaml", "result_summary.txt"};
  // One folder per measurement, numbered in load order.
  int number = 0;
  for (const auto& [code, measurement] : capture_->measurements()) {
    const std::string folder = code + "_" + std::to_string(++number) + "/";
    for (const auto& [image, pixels] : measurement->images()) {
      if (pixels.empty()) continue;
      expected.insert("raw_images/" + folder + image + ".tiff");
      expected.insert("masked_measurements/" + folder + image + ".tiff");
    }
  }
  test::add_induction_outputs(expected, "E1P1N1", true);
  test::expect_exactly_these_files(out(), expected);
}

// The curve pictures are held in red-green-blue order; the files hold the
// same colours (a swap shows at the pixels whose red and blue differ).
TEST_F(InductionEndToEnd, CurvePicturesKeepTheirColoursInTheFiles) {
  const std::shared_ptr<const CaptureSet> masked =
      capture_->apply_mask(*result_->bundle.mask, "unknown", std::nullopt, true);
  struct Case {
    std::string file;
    const CaptureSet* source;
    std::string code;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"raw_images/PSD_1/OJIP all-frames log visualisation.tiff", capture_.get(), "PSD",
       "OJIP all-frames log visualisation"},
      {"masked_measurements/PSD_1/OJIP all-frames log visualisation.tiff", masked.get(), "PSD",
       "OJIP all-frames log visualisation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Image picture = c.source->get_measurement(c.code)->images().at(c.image);
    ASSERT_EQ(picture.channels(), 3);
    // A marker pixel: the one whose red and blue differ most.
    int best_r = 0, best_c = 0, best = -1;
    for (int r = 0; r < picture.rows(); ++r) {
      const uint8_t* p = picture.row<uint8_t>(r);
      for (int x = 0; x < picture.cols(); ++x) {
        const int d = std::abs(p[3 * x] - p[3 * x + 2]);
        if (d > best) best = d, best_r = r, best_c = x;
      }
    }
    ASSERT_GT(best, 50);
    const cv::Mat file = cv::imread(path_text(out() / c.file), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(file.type(), CV_8UC3);
    const cv::Vec3b bgr = file.at<cv::Vec3b>(best_r, best_c);
    const uint8_t* rgb = picture.row<uint8_t>(best_r) + 3 * best_c;
    EXPECT_EQ(cv::Vec3b(bgr[2], bgr[1], bgr[0]), cv::Vec3b(rgb[0], rgb[1], rgb[2]));
  }
}

// The light-adapted table: the ratio of the plant means of the Fs' and Fm'
// frames of the light-adapted induction (frame number + 1 in the file).
TEST_F(InductionEndToEnd, LightTableHoldsTheAverageFqFm) {
  const cv::Mat fs = psl_.frame(1 + 1);
  const cv::Mat fm = psl_.frame(4 + 1);
  double sum_fs = 0, sum_fm = 0;
  int n = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (!is_plant(r, c)) continue;
      sum_fs += fs.at<uint16_t>(r, c);
      sum_fm += fm.at<uint16_t>(r, c);
      ++n;
    }
  }
  const double mean_fs = sum_fs / n, mean_fm = sum_fm / n;
  const double value = text::round((mean_fm - mean_fs) / mean_fm, 4);
  EXPECT_EQ(test::read_file(masked_results() / ("E1P1N1_" + kLightTable + ".txt")),
            "Average Fq'/Fm': " + text::real(value) + "\n");
}

// The complements and the total index reach the capture's numerical results.
TEST_F(InductionEndToEnd, NumericalResultsNameEveryImageOperation) {
  const std::string text = test::read_file(masked_results() / "E1P1N1_numerical_results.txt");
  for (const std::string& stem : kImageStems) {
    SCOPED_TRACE(stem);
    for (const char* metric : {"average=", "std=", "bins="}) {
      EXPECT_NE(text.find(metric), std::string::npos);
    }
    EXPECT_NE(text.find(stem), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
}

}  // namespace
}  // namespace vx

// PAM pulse captures written by the test builders, read by the program's
// loader and analysed through Executor::run_and_save. A dark and a light
// pulse masked by a threshold on Fm run the yield and quenching chain
// (listed with its consumers first): the executor orders it by the
// operations' dependencies and every consumer works on its producers'
// maps of the same pass, so the chain's numbers come out as computed by
// hand. A quenching protocol with a probing series gives the two time
// series tables and figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "measurements/measurement_registrations.h"
#include "operations/mask/op_scan.h"
#include "operations/result/op_scan.h"
#include "support/capture_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "workflow/executor.h"

VX_TEST_SETUP_HOOK(install_pam_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

namespace fs = std::filesystem;

// Plants: rows 1..4, columns 2..6 of a 6 x 8 frame.
constexpr int kRows = 6;
constexpr int kCols = 8;
bool is_plant(int r, int c) { return r >= 1 && r <= 4 && c >= 2 && c <= 6; }

// A frame of `plant` on the plant and `background` elsewhere.
cv::Mat pulse_frame(int plant, int background) {
  cv::Mat m(kRows, kCols, CV_16UC1, cv::Scalar(background));
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      if (is_plant(r, c)) m.at<uint16_t>(r, c) = static_cast<uint16_t>(plant);
  return m;
}

// The chain, consumers first.
const std::vector<std::string> kChain = {
    "photosynthesis.etr",      "photosynthesis.yield_npq",    "photosynthesis.fqfm_yield",
    "photosynthesis.yield_no", "photosynthesis.npq",          "photosynthesis.ql",
    "photosynthesis.qp",       "photosynthesis.f0p_estimate", "photosynthesis.fv_fm"};

class PamChainEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_mask_operation_modules_for_testing(std::nullopt);
    set_result_operation_modules_for_testing(std::nullopt);

    // Plant: F0 400, Fm 2000 (dark pulse); Fs' 800, Fm' 1200 (light pulse).
    test::SyntheticCapture cap;
    cap.set("TimeStamp", "45292.5").size(kRows, kCols);
    cap.set("DkPamMeasDone", "1").set("LtPamMeasDone", "1");
    cap.add_frames("PMD", {pulse_frame(100, 20), pulse_frame(400, 50), pulse_frame(2000, 60),
                           pulse_frame(100, 20)});
    cap.add_frames("PML", {pulse_frame(100, 20), pulse_frame(800, 40), pulse_frame(1200, 50),
                           pulse_frame(100, 20)});
    dir_ = new test::TempDir();
    const fs::path folder = dir_->path() / "capture";
    fs::create_directories(folder);
    capture_ = load_capture_from_inf(cap.write(folder));

    Workflow wf = new_workflow("PAM pulses with a threshold on Fm");
    wf.mask_operations.push_back(
        mask_op("threshold_mask", {{"input_channel", "PMD/Fm"},
                                   {"threshold", Value::list({1000, 65535})},
                                   {"remove_small_objects", false},
                                   {"fill_holes", false},
                                   {"remove_one_pixels", false},
                                   {"invert", false}}));
    for (const std::string& key : kChain) wf.result_operations.push_back(result_op(key));
    workflow_ = new Workflow(wf);
    logs_ = new test::LogCapture();
    result_ = new RunAndSaveResult(
        Executor().run_and_save(*capture_, *workflow_, dir_->path() / "results"));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete logs_;
    delete workflow_;
    capture_.reset();
    delete dir_;
  }

  // The metrics of `key` as the batch table holds them.
  static std::map<std::string, Value> metrics(const std::string& key) {
    const BatchTable& t = result_->batch_tables.at("all").at(key);
    EXPECT_EQ(t.source, "metrics");
    std::map<std::string, Value> out;
    for (size_t i = 0; i < t.table.at(0).size(); ++i) {
      out[t.table[0][i].as_text()] = t.table.at(1)[i];
    }
    return out;
  }

  static test::TempDir* dir_;
  static std::shared_ptr<CaptureSet> capture_;
  static Workflow* workflow_;
  static test::LogCapture* logs_;
  static RunAndSaveResult* result_;
};

test::TempDir* PamChainEndToEnd::dir_ = nullptr;
std::shared_ptr<CaptureSet> PamChainEndToEnd::capture_;
Workflow* PamChainEndToEnd::workflow_ = nullptr;
test::LogCapture* PamChainEndToEnd::logs_ = nullptr;
RunAndSaveResult* PamChainEndToEnd::result_ = nullptr;

TEST_F(PamChainEndToEnd, ProducersRunBeforeTheirConsumers) {
  EXPECT_TRUE(result_->bundle.results.empty());
  // The batch tables come in run order.
  std::vector<std::string> order;
  for (const auto& [key, table] : result_->batch_tables.at("all")) order.push_back(key);
  ASSERT_EQ(order.size(), kChain.size());
  auto at = [&](const std::string& key) {
    return std::find(order.begin(), order.end(), "photosynthesis." + key) - order.begin();
  };
  const std::vector<std::pair<std::string, std::string>> before = {
      {"fv_fm", "f0p_estimate"}, {"f0p_estimate", "qp"},      {"qp", "ql"},
      {"f0p_estimate", "ql"},    {"ql", "yield_no"},          {"npq", "yield_no"},
      {"yield_no", "yield_npq"}, {"fqfm_yield", "yield_npq"}, {"fqfm_yield", "etr"}};
  for (const auto& [producer, consumer] : before) {
    EXPECT_LT(at(producer), at(consumer)) << producer << " before " << consumer;
  }
}

TEST_F(PamChainEndToEnd, EachConsumerReadsItsProducersMaps) {
  // Over the plant: Fv/Fm 1600 / 2000; F0' = 400 / (0.8 + 400 / 1200);
  // qP = 400 / (1200 - F0'); qL = qP F0' / 800; NPQ 800 / 1200;
  // PhiNO = 1 / (NPQ + 1 + 4 qL) = 0.4; Fq'/Fm' 1 / 3; PhiNPQ = 1 - 1/3 - 0.4;
  // ETR = 1/3 x 0.8 x 0.5 x 500.
  const double f0p = 400.0 / (0.8 + 400.0 / 1200.0);
  const double qp = 400.0 / (1200.0 - f0p);
  const struct {
    std::string key;
    double average;
  } expected[] = {
      {"fv_fm", 0.8},
      {"f0p_estimate", f0p},
      {"qp", qp},
      {"ql", qp * f0p / 800.0},
      {"npq", 800.0 / 1200.0},
      {"yield_no", 0.4},
      {"fqfm_yield", 1.0 / 3.0},
      {"yield_npq", 1.0 - 1.0 / 3.0 - 0.4},
      {"etr", 1.0 / 3.0 * 0.8 * 0.5 * 500.0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const std::map<std::string, Value> m = metrics("photosynthesis." + e.key);
    EXPECT_NEAR(m.at("photosynthesis." + e.key + ".average").as_real(), e.average, 1.5e-3);
    EXPECT_EQ(m.at("photosynthesis." + e.key + ".std"), Value(0.0));
  }
  EXPECT_EQ(metrics("photosynthesis.f0p_estimate").at("photosynthesis.f0p_estimate.source"),
            Value("calculated"));
  for (const char* key : {"qp", "ql"}) {
    EXPECT_EQ(metrics(std::string("photosynthesis.") + key)
                  .at(std::string("photosynthesis.") + key + ".f0_prime_source"),
              Value("calculated"));
  }
  EXPECT_EQ(metrics("photosynthesis.etr").at("photosynthesis.etr.alpha_source"), Value("constant"));
}

TEST_F(PamChainEndToEnd, PicturesHistogramsAndTablesAreWritten) {
  const fs::path masked = result_->output_folder / "results" / "masked_results";
  const struct {
    const char* key;
    const char* stem;
  } members[] = {{"fv_fm", "fvfm_yield"},
                 {"f0p_estimate", "f0_prime"},
                 {"qp", "qp"},
                 {"ql", "ql"},
                 {"npq", "npq"},
                 {"yield_no", "yield_no"},
                 {"fqfm_yield", "fqfm_yield"},
                 {"yield_npq", "yield_npq"},
                 {"etr", "etr"}};
  for (const auto& m : members) {
    SCOPED_TRACE(m.key);
    EXPECT_TRUE(fs::exists(masked / ("E1P1N1_" + std::string(m.stem) + "_colormap.png")));
    EXPECT_TRUE(fs::exists(masked / "histograms_and_csvs" /
                           ("E1P1N1_" + std::string(m.stem) + "_histogram.png")));
    EXPECT_TRUE(fs::exists(masked / "histograms_and_csvs" / "csv" /
                           ("E1P1N1_photosynthesis." + std::string(m.key) + ".txt")));
  }
  const std::string numbers = test::read_file(masked / "E1P1N1_numerical_results.txt");
  EXPECT_NE(numbers.find("source=calculated"), std::string::npos) << numbers;
  EXPECT_NE(numbers.find("average=0.400"), std::string::npos) << numbers;
}

// The header of a quenching protocol of two dark and one light pulse.
test::SyntheticCapture pam_protocol() {
  test::SyntheticCapture cap;
  cap.set("TimeStamp", "45292.5").size(kRows, kCols);
  cap.set("TmPamMeasDone", "1").set("TmPamMeasFvfm", "2").set("TmPamMeasFqfm", "1");
  return cap;
}

// The capture written into a folder of `dir` and loaded.
std::shared_ptr<CaptureSet> written_and_loaded(const test::SyntheticCapture& cap,
                                               const fs::path& dir) {
  const fs::path folder = dir / "capture";
  fs::create_directories(folder);
  return load_capture_from_inf(cap.write(folder));
}

// A quenching protocol (one dark-adapted, one light, one recovery pulse and
// the F0' frame) with a probing series, without mask operations.
TEST(PamSeriesEndToEnd, TablesAndFiguresOfBothSeries) {
  set_mask_operation_modules_for_testing(std::nullopt);
  set_result_operation_modules_for_testing(std::nullopt);
  test::TempDir dir;
  test::SyntheticCapture cap = pam_protocol();
  for (int n = 0; n < 3; ++n)
    cap.set("TmPamMeasTime" + std::to_string(n), std::to_string(n * 30) + "000000");
  cap.set("TmPamTimeF0p", "100000000").set("TmPamTimeActinicOn", "20000000");
  cap.set("TmPamTimeFrRdOn", "70000000").set("TmPamTimeDarkOn", "75000000");
  for (int n = 0; n < 4; ++n)
    cap.set("TmPamMonitorTime" + std::to_string(n), std::to_string(n) + "500000");
  std::vector<cv::Mat> protocol;
  for (int k = 0; k < 13; ++k) protocol.push_back(pulse_frame(100 * (k + 1), 10));
  cap.add_frames("PMT", protocol);
  cap.add_frames("ADP",
                 {pulse_frame(50, 5), pulse_frame(60, 6), pulse_frame(70, 7), pulse_frame(80, 8)});
  const auto capture = written_and_loaded(cap, dir.path());

  Workflow wf = new_workflow("PAM series");
  for (const char* key : {"photosynthesis.pam_fluorescence", "photosynthesis.adp_plot",
                          "photosynthesis.qe", "photosynthesis.qi", "photosynthesis.qp"}) {
    wf.result_operations.push_back(result_op(key));
  }
  const RunAndSaveResult result = Executor().run_and_save(*capture, wf, dir.path() / "results");
  EXPECT_TRUE(result.bundle.results.empty());
  const fs::path out = result.output_folder / "results" / "no_mask_results";
  // Times 0, 30, 60 s: dark-adapted, light, recovery pulse.
  const std::string pam = test::read_file(out / "E1P1N1_photosynthesis.pam_fluorescence.txt");
  EXPECT_NE(pam.find("Measurement\tTimestamp (s)\tValue"), std::string::npos) << pam;
  EXPECT_NE(pam.find("Fs'\t30.0\t"), std::string::npos) << pam;
  EXPECT_NE(pam.find("F0\t60.0\t"), std::string::npos) << pam;
  EXPECT_NE(pam.find("F0'\t100.0\t"), std::string::npos) << pam;
  EXPECT_TRUE(fs::exists(out / "E1P1N1_pam_fluorescence.png"));
  const std::string adp = test::read_file(out / "E1P1N1_photosynthesis.adp_plot.txt");
  EXPECT_NE(adp.find("Frame\tTimestamp (s)\tMean Fluorescence"), std::string::npos) << adp;
  EXPECT_NE(adp.find("3\t3.5\t"), std::string::npos) << adp;
  EXPECT_TRUE(fs::exists(out / "E1P1N1_adp_plot.png"));
  EXPECT_EQ(result.batch_tables.at("all").at("photosynthesis.adp_plot").source, "agg_batch_table");
  // qP takes the measured F0' and needs no calculated one.
  EXPECT_EQ(result.batch_tables.at("all").at("photosynthesis.qp").table.at(1).at(2),
            Value("measured"));
}

// A protocol of exactly 4 x (D + L) frames has no F0' frame: F0' is
// calculated from its own dark-adapted F0 and light-adapted Fm', and the
// operations that need F0' take that one.
TEST(PamSeriesEndToEnd, AProtocolWithoutAnF0PrimeFrameCalculatesIt) {
  set_mask_operation_modules_for_testing(std::nullopt);
  set_result_operation_modules_for_testing(std::nullopt);
  test::TempDir dir;
  test::SyntheticCapture cap = pam_protocol();
  // Dark-adapted F0 400, Fm 2000; light Fs' 800, Fm' 1200; a recovery pulse.
  const std::vector<int> plant = {100, 400, 2000, 100, 100, 800, 1200, 100, 100, 500, 1900, 100};
  std::vector<cv::Mat> protocol;
  for (int value : plant) protocol.push_back(pulse_frame(value, 10));
  cap.add_frames("PMT", protocol);
  const auto capture = written_and_loaded(cap, dir.path());
  ASSERT_FALSE(capture->get_measurement("PMT")->images().contains("F0_prime"));

  Workflow wf = new_workflow("PAM without F0'");
  for (const char* key :
       {"photosynthesis.qp", "photosynthesis.f0p_estimate", "photosynthesis.fv_fm"}) {
    wf.result_operations.push_back(result_op(key));
  }
  const RunAndSaveResult result = Executor().run_and_save(*capture, wf, dir.path() / "results");
  EXPECT_TRUE(result.bundle.results.empty());  // no failed operation
  const BatchTables& tables = result.batch_tables.at("all");
  const BatchTable& f0p = tables.at("photosynthesis.f0p_estimate");
  ASSERT_EQ(f0p.table.size(), 2u);
  const ValueList& names = f0p.table[0];
  const size_t source = static_cast<size_t>(
      std::find(names.begin(), names.end(), Value("photosynthesis.f0p_estimate.source")) -
      names.begin());
  ASSERT_LT(source, names.size());
  EXPECT_EQ(f0p.table[1][source], Value("calculated"));
  EXPECT_EQ(tables.at("photosynthesis.qp").table.at(1).at(2), Value("calculated"));
}

}  // namespace
}  // namespace vx

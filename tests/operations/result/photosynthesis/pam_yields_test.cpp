/*
 * Runs PAMFluorescence on synthetic pulse captures and checks its table, metrics, figure, log
 * records and error texts. The fixture writes frames and a header, reads them back as a PMT
 * measurement and clears the log before the operation runs. Numbered frames hold k + 1 at index k,
 * so an expected value tells which frame it came from. In pulse p, frame 4p + 1 gives F0 or Fs'
 * and frame 4p + 2 gives Fm or Fm'. The first pulse is dark, the light pulses follow, and the
 * remaining dark pulses come last.
 */
#include "operations/result/photosynthesis/pam_yields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_group.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "measurements/kinetic/pmt_reading.h"
#include "operations/result/photosynthesis/fluorescence_fixture.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using test::kinetic::HeaderLines;
using test::kinetic::numbered_frames;

// Metric names are this key plus a suffix; the figure is filed under the shorter
// "pam_fluorescence".
const std::string kKey = "photosynthesis.pam_fluorescence";

// Monitor times 0, 60, ... seconds in microseconds, one per pulse.
HeaderLines protocol_header(int dark, int light, int times) {
  // Failures erases the TmPamTimeF0p entry by its position, so it has to stay at index 2.
  HeaderLines lines = {
      {"TmPamMeasFvfm", std::to_string(dark)}, {"TmPamMeasFqfm", std::to_string(light)},
      {"TmPamTimeF0p", "310000000"},           {"TmPamTimeActinicOn", "45500000"},
      {"TmPamTimeFrRdOn", "200000000"},        {"TmPamTimeDarkOn", "210000000"}};
  // `times` is independent of dark + light, so that a test can give fewer monitor times than
  // pulses.
  for (int n = 0; n < times; ++n) {
    // The six zeros turn seconds into microseconds: n = 2 gives "120000000", which the table shows
    // as 120.0.
    lines.emplace_back("TmPamMeasTime" + std::to_string(n), std::to_string(n * 60) + "000000");
  }
  return lines;
}

// Builds captures through the kinetic fixture and runs the operation on them.
class PamYields : public test::kinetic::KineticTest {
 protected:
  // A protocol capture whose frame k holds k + 1 (frames of pulse p: 4p ..
  // 4p + 3), with a last F0' frame unless `with_f0_prime` is false.
  std::shared_ptr<CaptureSet> capture(const HeaderLines& lines, int dark, int light,
                                      bool with_f0_prime = true, std::vector<cv::Mat> frames = {}) {
    // Frames given by the caller are taken as they are and `with_f0_prime` is then ignored, so
    // they must already number 4 per pulse plus the F0' frame: 25 for 3 dark and 3 light pulses.
    if (frames.empty()) frames = numbered_frames(4 * (dark + light) + (with_f0_prime ? 1 : 0));
    const auto written = write("PMT", lines, std::move(frames));
    CaptureSet::Measurements m;
    m["PMT"] = std::make_shared<PMTMeasurement>(written.frame_path, written.header, &logger);
    // Drops what writing and loading logged, so that later log checks see just the records of the
    // run.
    logs_.clear();
    return std::make_shared<CaptureSet>("E1P1N1", written.header, std::move(m));
  }

  // No earlier results and no parameters: the defaults apply.
  static ResultRecord run(const CaptureSet& cap) { return PAMFluorescence().run(cap, nullptr, {}); }
};

// Labels in drawing order, which the tests compare with the expected legend order.
std::vector<std::string> labels(const plot::Figure& fig) {
  std::vector<std::string> out;
  for (const plot::Artist& a : fig.axes.artists()) {
    std::visit(
        [&](const auto& artist) {
          // Artist types without a `label` member are skipped at compile time, so the visitor
          // accepts each alternative of the variant.
          if constexpr (requires { artist.label; }) out.push_back(artist.label);
        },
        a);
  }
  return out;
}

TEST_F(PamYields, ProtocolOfOneDarkThreeLightAndTwoRecoveryPulses) {
  // The F0 frames of the three dark pulses (frames 1, 17, 21) hold 100, 101
  // and 102 / 103 alternately.
  std::vector<cv::Mat> frames = numbered_frames(25);
  // Large values at the F0 positions keep these readings apart from the numbered frames: pulse 0
  // has its F0 in frame 1, pulse 4 in frame 4 x 4 + 1 = 17, pulse 5 in frame 21.
  frames[1] = test::constant_frame(3, 4, 100);
  frames[17] = test::constant_frame(3, 4, 101);
  // Six pixels of 102 and six of 103 average 102.5, so a mean cut to a whole number would show in
  // the table.
  for (int i = 0; i < 12; ++i) frames[21].at<uint16_t>(i / 4, i % 4) = i % 2 ? 103 : 102;
  const auto cap = capture(protocol_header(3, 3, 6), 3, 3, true, std::move(frames));

  const ResultRecord r = run(*cap);
  ASSERT_FALSE(r.error) << *r.error;
  // Rows are grouped by kind, not by time: the dark pulses at 0, 240 and 300 s come first, then
  // the light pulses at 60 to 180 s, then F0'. The Fm of pulse 4 is frame 18, hence 19.0.
  const TableRows expected = {
      {"Measurement", "Timestamp (s)", "Value"},
      {"F0", "0.0", "100.0"},
      {"Fm", "0.0", "3.0"},
      {"F0", "240.0", "101.0"},
      {"Fm", "240.0", "19.0"},
      {"F0", "300.0", "102.5"},
      {"Fm", "300.0", "23.0"},
      {"Fs'", "60.0", "6.0"},
      {"Fm'", "60.0", "7.0"},
      {"Fs'", "120.0", "10.0"},
      {"Fm'", "120.0", "11.0"},
      {"Fs'", "180.0", "14.0"},
      {"Fm'", "180.0", "15.0"},
      {"F0'", "310.0", "25.0"},
  };
  EXPECT_EQ(*r.agg_batch_table, expected);

  // Averages run over the pulses of a kind and are rounded to three decimals: (100 + 101 + 102.5)
  // / 3 gives 101.167. Header times are converted to seconds, 45500000 to 45.5.
  const ValueMap metrics = {
      {kKey + ".F0.average", 101.167},     {kKey + ".Fm.average", 15.0},
      {kKey + ".Fs_prime.average", 10.0},  {kKey + ".Fm_prime.average", 11.0},
      {kKey + ".F0_prime", 25.0},          {kKey + ".num_pml_frames", 3},
      {kKey + ".num_pmd_frames", 3},       {kKey + ".actinic_timestamp", 45.5},
      {kKey + ".red_on_timestamp", 200.0}, {kKey + ".dark_on_timestamp", 210.0},
  };
  EXPECT_EQ(*r.metrics, metrics);
  // The operation yields a table, metrics and a figure, but no image data.
  EXPECT_FALSE(r.data);

  ASSERT_EQ(r.images->size(), 1u);
  const auto& fig = *std::get<FigurePtr>(r.images->at("pam_fluorescence"));
  EXPECT_EQ(fig.axes.title, "PAM Fluorescence Time Series");
  EXPECT_EQ(labels(fig), (std::vector<std::string>{"Actinic On", "Red On", "Dark On", "F0", "Fm",
                                                   "Fs'", "Fm'", "F0'"}));
  // Artists are picked by position: three vertical lines come first, then the scatter series, so
  // index 5 is Fs'.
  EXPECT_EQ(std::get<plot::VLine>(fig.axes.artists()[0]).x, 45.5);
  const auto& fs = std::get<plot::Scatter>(fig.axes.artists()[5]);
  EXPECT_EQ(fs.x, (std::vector<double>{60.0, 120.0, 180.0}));
  EXPECT_EQ(fs.y, (std::vector<double>{6.0, 10.0, 14.0}));
  EXPECT_EQ(fig.axes.y.min, 0.0);
  EXPECT_FALSE(plot::render(fig).empty());
}

TEST_F(PamYields, WithoutF0PrimeFrameOrLightPulses) {
  // No frame after the last pulse: F0' was not measured. It is absent, not
  // 0: NaN in the table and the metric, no point in the figure, and the log
  // says why.
  ResultRecord r = run(*capture(protocol_header(2, 1, 3), 2, 1, false));
  ASSERT_FALSE(r.error) << *r.error;
  // The F0' row stays in the table with its header time even though there is no value for it.
  EXPECT_EQ(r.agg_batch_table->back(), (ValueList{"F0'", "310.0", "nan"}));
  EXPECT_TRUE(std::isnan(r.metrics->at(kKey + ".F0_prime").as_real()));
  // Two dark pulses, 0 and 2, read frames 1 and 9: (2 + 10) / 2 = 6.
  EXPECT_EQ(r.metrics->at(kKey + ".F0.average"), Value(6.0));  // the others as they are
  const auto& fig = *std::get<FigurePtr>(r.images->at("pam_fluorescence"));
  const auto& f0_prime = std::get<plot::Scatter>(fig.axes.artists().back());
  EXPECT_EQ(f0_prime.label, "F0'");
  ASSERT_EQ(f0_prime.y.size(), 1u);
  // The series keeps one point whose y is NaN, so its label remains, and rendering has to cope
  // with a series that has no finite value.
  EXPECT_TRUE(std::isnan(f0_prime.y[0]));
  EXPECT_FALSE(plot::render(fig).empty());
  EXPECT_EQ(fx::warnings_and_errors(logs_),
            (std::vector<std::string>{
                "WARNING: PAMFluorescence.run: The capture has no F0' frame after its last pulse "
                "- F0' is left out of the time series (nan)"}));
  logs_.clear();

  // No light pulses: every monitor time belongs to a dark pulse.
  r = run(*capture(protocol_header(3, 0, 3), 3, 0));
  ASSERT_FALSE(r.error) << *r.error;
  // An average over no light pulses is 0, unlike the missing F0' above, which is NaN.
  EXPECT_EQ(r.metrics->at(kKey + ".Fs_prime.average"), Value(0.0));
  EXPECT_EQ(r.metrics->at(kKey + ".Fm_prime.average"), Value(0.0));
  EXPECT_EQ(r.metrics->at(kKey + ".num_pml_frames"), Value(0));
  const TableRows& rows = *r.agg_batch_table;
  // One heading row, three F0 and Fm pairs, and the F0' row make eight. The Fs' and Fm' series are
  // also missing from the figure.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[3], (ValueList{"F0", "60.0", "6.0"}));
  EXPECT_EQ(rows[5], (ValueList{"F0", "120.0", "10.0"}));
  EXPECT_EQ(labels(*std::get<FigurePtr>(r.images->at("pam_fluorescence"))),
            (std::vector<std::string>{"Actinic On", "Red On", "Dark On", "F0", "Fm", "F0'"}));
}

TEST_F(PamYields, MeansOverTheMask) {
  // Column c of frame k holds (k + 1) x (c + 1): a whole-frame mean of
  // 2.5 (k + 1), column 0 alone k + 1.
  std::vector<cv::Mat> frames;
  // Nine frames: two pulses of four and the F0' frame.
  for (int k = 0; k < 9; ++k) {
    cv::Mat f(3, 4, CV_16UC1);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) f.at<uint16_t>(r, c) = static_cast<uint16_t>((k + 1) * (c + 1));
    frames.push_back(f);
  }
  const auto cap = capture(protocol_header(1, 1, 2), 1, 1, true, frames);
  ResultRecord r = run(*cap);
  ASSERT_FALSE(r.error) << *r.error;
  // F0 is read from frame 1: 2.5 x 2 = 5.
  EXPECT_EQ(r.metrics->at(kKey + ".F0.average"), Value(5.0));

  const Image column0 = test::bool_image({{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}});
  r = run(*cap->apply_mask(column0, "m", {}, true));
  ASSERT_FALSE(r.error) << *r.error;
  // Under the mask each value is k + 1 again: frame 1 gives 2, frame 5 gives 6 and frame 8 gives
  // 9.
  EXPECT_EQ(r.metrics->at(kKey + ".F0.average"), Value(2.0));
  EXPECT_EQ(r.metrics->at(kKey + ".Fs_prime.average"), Value(6.0));
  EXPECT_EQ(r.metrics->at(kKey + ".F0_prime"), Value(9.0));

  const Image none = test::bool_image({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  r = run(*cap->apply_mask(none, "m", {}, true));
  ASSERT_FALSE(r.error) << *r.error;
  // A mask that selects no pixel falls back to the whole-frame mean of 5 instead of giving NaN or
  // an error.
  EXPECT_EQ(r.metrics->at(kKey + ".F0.average"), Value(5.0));
}

TEST_F(PamYields, Failures) {
  EXPECT_EQ(run(*fx::capture_of({{"PSD", {}}})).error, "PMT measurement not found in capture");
  // A measurement filed as PMT that holds no pulses, and a protocol whose
  // header gives no pulse counts.
  EXPECT_EQ(run(*fx::capture_of({{"PMT", {}}})).error, "No PMD measurements found in PMT data");
  EXPECT_EQ(run(*capture({{"TmPamTimeF0p", "1"}}, 0, 0, true)).error,
            "No PMD measurements found in PMT data");
  // This early failure is told in the record alone, with no warning or error in the log.
  EXPECT_TRUE(fx::warnings_and_errors(logs_).empty());

  // Five monitor times for six pulses; a header without TmPamTimeF0p.
  HeaderLines without_f0p_time = protocol_header(3, 3, 6);
  without_f0p_time.erase(without_f0p_time.begin() + 2);
  const struct {
    HeaderLines lines;
    std::string failure;
  } cases[] = {
      {protocol_header(3, 3, 5), "F0 series has 2 times for 3 values"},
      {without_f0p_time, "Header has no TmPamTimeF0p"},
  };
  for (const auto& c : cases) {
    const auto cap = capture(c.lines, 3, 3);
    const ResultRecord r = run(*cap);
    EXPECT_EQ(r.error, "Failed to calculate PAM fluorescence time series: " + c.failure);
    // A failure in the time series leaves no partial output behind.
    EXPECT_FALSE(r.metrics || r.agg_batch_table || r.images);
    ASSERT_EQ(fx::warnings_and_errors(logs_).size(), 1u);
    // Compares just the start of the record, so text may follow the failure message.
    EXPECT_EQ(fx::warnings_and_errors(logs_)[0].rfind(
                  "ERROR: PAMFluorescence.run: Error - " + c.failure, 0),
              0u);
    logs_.clear();
  }
}

}  // namespace
}  // namespace vx

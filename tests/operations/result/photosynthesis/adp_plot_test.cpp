/*
 * Checks that ADPCurve turns a series of probing frames and their monitor times into a table,
 * metrics, log entries and a plot. The fixture writes synthetic frames with matching header lines,
 * opens them as a measurement inside a capture, and hands that capture to run. The tests compare
 * the returned record with values worked out by hand, then cover masks, unequal counts and missing
 * input. The log is emptied once the capture's measurement is built, so the log checks look at
 * what came after that.
 */
#include "operations/result/photosynthesis/adp_plot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_group.h"
#include "measurements/kinetic/adp_reading.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "operations/result/photosynthesis/fluorescence_fixture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using test::kinetic::HeaderLines;

const std::string kKey = "photosynthesis.adp_plot";

// Numbers the fields from 0 in argument order, so {"0", "2718280"} becomes TmPamMonitorTime0 = "0"
// and TmPamMonitorTime1 = "2718280". The times stay text, in microseconds.
HeaderLines monitor_times(std::initializer_list<const char*> microseconds) {
  HeaderLines lines;
  int n = 0;
  for (const char* t : microseconds)
    lines.emplace_back("TmPamMonitorTime" + std::to_string(n++), t);
  return lines;
}

class AdpPlot : public test::kinetic::KineticTest {
 protected:
  // A probing series whose frame k holds k + 1 in column 0 and 10 (k + 1)
  // elsewhere.
  std::shared_ptr<CaptureSet> capture(const HeaderLines& lines, int n_frames) {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < n_frames; ++k) {
      // Each frame needs its own Mat: push_back copies the Mat header but shares the pixels, so
      // one buffer refilled in every pass would leave all frames showing the last k.
      cv::Mat f(2, 3, CV_16UC1, cv::Scalar(10 * (k + 1)));
      f.col(0).setTo(k + 1);
      frames.push_back(f);
    }
    const auto written = write("ADP", lines, std::move(frames));
    CaptureSet::Measurements m;
    m["ADP"] = std::make_shared<ADPMeasurement>(written.frame_path, written.header, &logger);
    logs_.clear();
    return std::make_shared<CaptureSet>("E1P1N1", written.header, std::move(m));
  }
  static ResultRecord run(const CaptureSet& cap) { return ADPCurve().run(cap, nullptr, {}); }
};

TEST_F(AdpPlot, SeriesOfTheFrameMeans) {
  // Whole-frame means (2 (k + 1) + 4 x 10 (k + 1)) / 6 = 7 (k + 1).
  const auto cap = capture(monitor_times({"0", "2718280", "5000000"}), 3);
  ResultRecord r = run(*cap);
  ASSERT_FALSE(r.error) << *r.error;
  // 2718280 microseconds are 2.71828 s, shown with four decimals as 2.7183, while whole values
  // keep one decimal.
  const TableRows expected = {{"Frame", "Timestamp (s)", "Mean Fluorescence"},
                              {"0", "0.0", "7.0"},
                              {"1", "2.7183", "14.0"},
                              {"2", "5.0", "21.0"}};
  EXPECT_EQ(*r.agg_batch_table, expected);
  // The spread divides by the number of frames: sqrt((49 + 0 + 49) / 3) = 5.715. Dividing by one
  // less would give 7.
  const ValueMap metrics = {{kKey + ".probing_average", 14.0}, {kKey + ".probing_min", 7.0},
                            {kKey + ".probing_max", 21.0},     {kKey + ".probing_std", 5.715},
                            {kKey + ".num_frames", 3},         {kKey + ".duration_seconds", 5.0}};
  EXPECT_EQ(*r.metrics, metrics);
  EXPECT_FALSE(logs_.contains("Length mismatch"));
  const auto& fig = *std::get<FigurePtr>(r.images->at("adp_plot"));
  EXPECT_EQ(fig.axes.title, "ADP Probing Fluorescence Time Series");
  const auto& points = std::get<plot::Scatter>(fig.axes.artists()[0]);
  EXPECT_EQ(points.label, "Probing Fluorescence");
  EXPECT_EQ(points.y, (std::vector<double>{7.0, 14.0, 21.0}));
  EXPECT_FALSE(plot::render(fig).empty());

  // Over the mask's pixels: column 0 alone.
  const auto masked = cap->apply_mask(test::bool_image({{1, 0, 0}, {1, 0, 0}}), "m", {}, true);
  r = run(*masked);
  ASSERT_FALSE(r.error) << *r.error;
  // Row 0 is the heading, so index 2 is frame 1, whose column 0 holds 2. Unmasked, its mean was
  // 14.0.
  EXPECT_EQ((*r.agg_batch_table)[2], (ValueList{"1", "2.7183", "2.0"}));
}

TEST_F(AdpPlot, CountsThatDiffer) {
  // Both cases keep five pairs, the smaller of the two counts, and five times one second apart
  // span 4.0 s.
  const struct {
    int frames;
    HeaderLines times;
    int64_t kept;
    std::string warning;
  } cases[] = {
      {5, monitor_times({"0", "1000000", "2000000", "3000000", "4000000", "5000000", "6000000"}), 5,
       "Length mismatch: 5 frames vs 7 timestamps"},
      {7, monitor_times({"0", "1000000", "2000000", "3000000", "4000000"}), 5,
       "Length mismatch: 7 frames vs 5 timestamps"},
  };
  for (const auto& c : cases) {
    const ResultRecord r = run(*capture(c.times, c.frames));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(logs_.has("WARNING", c.warning));
    EXPECT_EQ(r.metrics->at(kKey + ".num_frames"), Value(c.kept));
    EXPECT_EQ(r.metrics->at(kKey + ".duration_seconds"), Value(4.0));
    EXPECT_EQ(r.agg_batch_table->size(), static_cast<size_t>(c.kept + 1));
    logs_.clear();
  }
  // One frame: no spread, no duration.
  const ResultRecord one = run(*capture(monitor_times({"3000000"}), 1));
  ASSERT_FALSE(one.error) << *one.error;
  EXPECT_EQ(one.metrics->at(kKey + ".probing_std"), Value(0.0));
  // A single time of 3 s gives 0.0, so the duration is a distance between times and not the last
  // time itself.
  EXPECT_EQ(one.metrics->at(kKey + ".duration_seconds"), Value(0.0));
}

TEST_F(AdpPlot, Failures) {
  EXPECT_EQ(run(*fx::capture_of({{"PMT", {}}})).error, "ADP measurement not found in capture");
  EXPECT_EQ(run(*fx::capture_of({{"ADP", {}}})).error, "No images found in ADP measurement");
  // The frames exist but the header has no monitor time, so the run gets past the image check and
  // fails on the times. The record and the log give the same cause under different prefixes.
  const ResultRecord r = run(*capture({{"Other", "1"}}, 2));
  EXPECT_EQ(r.error,
            "Failed to calculate ADP probing fluorescence: No monitor times found for field "
            "TmPamMonitorTime");
  EXPECT_TRUE(
      logs_.contains("ADPProbing.run: Error - No monitor times found for field TmPamMonitorTime"));
}

}  // namespace
}  // namespace vx

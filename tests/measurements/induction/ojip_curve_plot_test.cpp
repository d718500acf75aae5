/*
 * Checks the induction-curve pictures through what a caller can observe: the returned image, the
 * text lines of the statistics box and the captured log. One synthetic curve feeds most tests, and
 * a shared helper pins size, pixel type and background. What gets drawn is tested by rendering two
 * inputs that differ in one argument and comparing pixels, so no reference images are needed.
 * Inputs with nothing to plot must give an empty image, with one warning from the log and linear
 * pictures and none from the light-adapted one.
 */
#include "measurements/induction/ojip_curve_plot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "plot/figure.h"
#include "support/log_capture.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A rising curve with the four steps named.
OjipFrameMap ojip_curve(bool named = true) {
  // Times are in microseconds. The three arrays run in parallel and must keep the ten entries that
  // the loop below counts.
  const int64_t t[] = {10, 50, 200, 1000, 2000, 10000, 30000, 100000, 300000, 1500000};
  const double f[] = {500, 540, 700, 1100, 1400, 1800, 2100, 2400, 2500, 2300};
  const char* marker[] = {"O", nullptr, nullptr, nullptr, "J", nullptr, "I", nullptr, "P", nullptr};
  OjipFrameMap m;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string> mk;
    // The null test must stay, because building a std::string from a null pointer is undefined.
    // With `named` false the times and means are unchanged, so two such curves differ in their
    // markers alone.
    if (named && marker[i]) mk = marker[i];
    m[i] = make_ojip_record(t[i], f[i], std::nullopt, mk);
  }
  return m;
}

void expect_picture(const Image& pic) {
  // A fatal assertion leaves only this helper, not the calling test; it keeps the pixel read below
  // away from an empty image.
  ASSERT_FALSE(pic.empty());
  EXPECT_EQ(pic.rows(), 600);
  EXPECT_EQ(pic.cols(), 900);
  EXPECT_EQ(pic.channels(), 3);
  EXPECT_EQ(pic.dtype(), DType::UInt8);
  const cv::Vec3b corner = pic.mat().at<cv::Vec3b>(0, 0);
  EXPECT_EQ(corner, cv::Vec3b(18, 18, 18));
}

TEST(OjipCurvePictures, StatsLines) {
  // Each value that is set gives one line, in a fixed order and rounded: 4321.6 becomes 4322.
  // Unset values leave no gap, and a negative tau is still listed.
  OjipCurveArgs a;
  a.tau_ms = 12.34;
  a.tau_r_squared = 0.98765;
  a.tau_fm_from_curve = 4321.6;
  a.fm_measured = 4300.2;
  EXPECT_EQ(ojip_stats_lines(a), (std::vector<std::string>{"tau     = 12.3 ms", "R2      = 0.9877",
                                                           "Fm(fit) = 4322", "Fm(meas)= 4300"}));
  OjipCurveArgs only_fm;
  only_fm.fm_measured = 4300.2;
  EXPECT_EQ(ojip_stats_lines(only_fm), (std::vector<std::string>{"Fm(meas)= 4300"}));
  OjipCurveArgs negative;
  negative.tau_ms = -2.0;
  EXPECT_EQ(ojip_stats_lines(negative), (std::vector<std::string>{"tau     = -2.0 ms"}));
  EXPECT_TRUE(ojip_stats_lines({}).empty());
}

TEST(OjipCurvePictures, SizeBackgroundAndVariants) {
  test::LogCapture logs;
  OjipCurveArgs fit;
  fit.tau_ms = 20.0;
  fit.tau_r_squared = 0.99;
  fit.tau_fm_from_curve = 2450.0;
  fit.f0_val = 500.0;
  fit.fm_measured = 2500.0;
  fit.tfm_calculated_t_us = 300000.0;
  const OjipFrameMap curve = ojip_curve();
  expect_picture(ojip_curve_image_log(curve, fit, logger));
  expect_picture(ojip_curve_image_linear(curve, fit, logger));
  expect_picture(ojip_curve_image_log(curve, {}, logger));
  OjipCurveArgs clipped = fit;
  // The limit equals the time of the "P" record, so that record stays and the one at 1500000 us
  // drops out.
  clipped.clip_to_fm_t_us = 300000.0;
  expect_picture(ojip_curve_image_linear(curve, clipped, logger));
  expect_picture(psl_curve_image(curve));
  EXPECT_TRUE(logs.records().empty());

  // The fitted curve and the statistics box change the picture.
  EXPECT_FALSE(
      ojip_curve_image_log(curve, fit, logger).equals(ojip_curve_image_log(curve, {}, logger)));
  // The curve needs F0 (which is not in the box) and a tau above 0.
  OjipCurveArgs no_f0 = fit;
  // The box text is the same with and without F0, so a pixel difference here can only come from
  // the fitted curve.
  no_f0.f0_val.reset();
  EXPECT_FALSE(
      ojip_curve_image_log(curve, no_f0, logger).equals(ojip_curve_image_log(curve, fit, logger)));
  OjipCurveArgs zero_tau = fit;
  zero_tau.tau_ms = 0.0;
  OjipCurveArgs zero_tau_no_f0 = zero_tau;
  // With tau at 0 no curve is drawn whether F0 is set or not, so the two pictures must match
  // exactly. If a curve were drawn for tau 0, removing F0 would make them differ.
  zero_tau_no_f0.f0_val.reset();
  EXPECT_TRUE(ojip_curve_image_log(curve, zero_tau, logger)
                  .equals(ojip_curve_image_log(curve, zero_tau_no_f0, logger)));
}

// Both curves share times and means, so the differing pixels belong to the named markers. Red must
// be the strongest in channel 0; in OpenCV's customary BGR order it would sit in channel 2 and the
// count would fail.
TEST(OjipCurvePictures, NamedMarkersAreRedInChannelZero) {
  const Image named = ojip_curve_image_log(ojip_curve(true), {}, logger);
  const Image plain = ojip_curve_image_log(ojip_curve(false), {}, logger);
  ASSERT_FALSE(named.empty());
  int differing = 0, red_first = 0;
  for (int r = 0; r < 600; ++r) {
    for (int c = 0; c < 900; ++c) {
      const cv::Vec3b a = named.mat().at<cv::Vec3b>(r, c);
      if (a == plain.mat().at<cv::Vec3b>(r, c)) continue;
      ++differing;
      if (a[0] > a[2] && a[0] > a[1]) ++red_first;
    }
  }
  EXPECT_GT(differing, 100);
  // Integer arithmetic: with 200 differing pixels the bound is 180, so at least 181 must be red.
  EXPECT_GT(red_first, differing * 9 / 10);
}

TEST(OjipCurvePictures, NothingToPlot) {
  // Each record lacks something the plot needs: a time stamp, a mean, or a finite mean.
  OjipFrameMap unusable;
  unusable[0] = make_ojip_record(std::nullopt, 5.0);
  unusable[1] = make_ojip_record(10, std::nullopt);
  unusable[2] = make_ojip_record(20, kNaN);
  unusable[3] = make_ojip_record(20, std::numeric_limits<double>::infinity());
  OjipFrameMap late;
  late[0] = make_ojip_record(500000, 5.0);

  OjipCurveArgs titled;
  titled.title = "OJIP (pre-Fm, log)";
  OjipCurveArgs clip = titled;
  clip.clip_to_fm_t_us = 400000.0;
  // A given title replaces the whole default name in the warning, including the "(linear time)"
  // suffix, as the last case shows.
  struct Case {
    const char* what;
    OjipFrameMap frames;
    OjipCurveArgs args;
    bool linear;
    const char* warning;
  } cases[] = {
      {"empty", {}, {}, false, "No valid frames to plot for OJIP Curve"},
      {"empty, linear", {}, {}, true, "No valid frames to plot for OJIP Curve (linear time)"},
      {"unusable records", unusable, titled, false,
       "No valid frames to plot for OJIP (pre-Fm, log)"},
      {"all after the clip", late, clip, true, "No valid frames to plot for OJIP (pre-Fm, log)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh capture for each case lets the comparison below demand exactly one record.
    test::LogCapture logs;
    const Image pic = k.linear ? ojip_curve_image_linear(k.frames, k.args, logger)
                               : ojip_curve_image_log(k.frames, k.args, logger);
    EXPECT_TRUE(pic.empty());
    EXPECT_EQ(logs.records(), (std::vector<std::string>{std::string("WARNING: ") + k.warning}));
  }
  // The clip keeps a record at its exact time.
  clip.clip_to_fm_t_us = 500000.0;
  EXPECT_FALSE(ojip_curve_image_linear(late, clip, logger).empty());

  // The light-adapted picture: silent when nothing has both values; a NaN
  // mean is skipped without failing.
  test::LogCapture logs;
  OjipFrameMap no_stamps;
  no_stamps[0] = make_ojip_record(std::nullopt, 5.0, "Fm_prime", "Fm");
  EXPECT_TRUE(psl_curve_image(no_stamps).empty());
  EXPECT_TRUE(logs.records().empty());
  OjipFrameMap with_nan = ojip_curve();
  // Replaces the valid record at 1000 us; the other nine still give a picture.
  with_nan[3] = make_ojip_record(1000, kNaN, "Fs_prime", "Fs");
  expect_picture(psl_curve_image(with_nan));
}

TEST(OjipCurvePictures, EdgeTimesAndFlatCurves) {
  // Both records share one time and one mean, so neither axis has any extent of its own.
  OjipFrameMap m;
  m[0] = make_ojip_record(0, 0.0, std::nullopt, "O");  // time 0: outside the log axis
  m[1] = make_ojip_record(0, 0.0);
  expect_picture(ojip_curve_image_log(m, {}, logger));
  expect_picture(ojip_curve_image_linear(m, {}, logger));  // empty time range widened
  OjipFrameMap late;
  late[0] = make_ojip_record(1500000, 10.0, std::nullopt, "");  // empty marker: not named
  expect_picture(ojip_curve_image_log(late, {}, logger));
}

// A log axis has no 0: each decade tick reads as its own value in seconds.
TEST(OjipCurvePictures, LogTimeTicksAreLabelledWithTheirValues) {
  plot::Axis x;
  ojip_log_time_axis(x);
  EXPECT_EQ(x.scale, plot::Scale::Log);
  ASSERT_TRUE(x.ticks && x.tick_labels);
  // Equal sizes are required before the loop, which indexes both lists with one counter.
  ASSERT_EQ(x.ticks->size(), x.tick_labels->size());
  ASSERT_EQ(x.ticks->size(), 7u);
  for (size_t i = 0; i < x.ticks->size(); ++i) {
    const std::string& label = (*x.tick_labels)[i];
    const double tick = (*x.ticks)[i];
    // strtod gives 0 for text it can't read, which would not match a tick on a log axis.
    EXPECT_DOUBLE_EQ(std::strtod(label.c_str(), nullptr), tick) << label;
  }
  // Pins plain decimal notation, since strtod would accept "1e-06" just as well.
  EXPECT_EQ(x.tick_labels->front(), "0.000001");
}

}  // namespace
}  // namespace vx

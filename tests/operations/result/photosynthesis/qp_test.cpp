/*
 * Checks qP, (Fm' - Fs') / (Fm' - F0'), as plain arithmetic, through a run with varied sources,
 * and through what a run writes to the log. Bands are searched for one by one across measurements,
 * and F0' falls back to an earlier result when no image of it was measured. The last test follows
 * the statistics line and the colour picture, whose absence does not fail the run.
 */
#include "operations/result/photosynthesis/qp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::u16;
using fx::values_of;

const std::string kKey = "photosynthesis.qp";
const std::string kF0p = "photosynthesis.f0p_estimate";

TEST(Qp, Formula) {
  const struct {
    // These are the light-adapted values Fm', Fs' and F0', in that order.
    float fm, fs, f0, expected;
  } cases[] = {
      {2000, 800, 400, 0.75f},   {2000, 200, 400, 1.125f},  // Fs' below F0'
      {2000, 2400, 400, -0.25f},                            // Fs' above Fm': kept
      {2000, 0, 1500, 4.0f},                                // above the range: kept
      {400, 100, 400, 0.0f},                                // Fm' = F0': infinity
      {400, 400, 400, 0.0f},                                // 0 / 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fm) + " " + std::to_string(c.fs) + " " + std::to_string(c.f0));
    // Exact comparison works because each expected value, such as 1200 / 1600 = 0.75 or 1800 /
    // 1600 = 1.125, is exact in binary.
    EXPECT_EQ(values_of(QP::qp_map(f32({c.fm}), f32({c.fs}), f32({c.f0})))[0], c.expected);
  }
}

TEST(Qp, SourcesAndMissingInputs) {
  // The calculated F0' (1200) differs from every measured one, so the value
  // tells the source: (Fm' - Fs') / (Fm' - F0').
  const ResultMap calculated = fx::results_of({{kF0p, fx::map_record(kF0p, f32({1200}))}});
  const ResultMap failed = fx::results_of({{kF0p, ResultRecord::failure("no")}});
  const ImageSet pmt = {{"LightAdapted_Fm_prime", u16({2000})},
                        {"LightAdapted_Fs_prime", u16({800})},
                        {"F0_prime", u16({400})}};
  // Without the measured 400 the divisor becomes 2000 - 1200 = 800, and the result rises from 0.75
  // to 1.5.
  const ImageSet pmt_without_f0p = {{"LightAdapted_Fm_prime", u16({2000})},
                                    {"LightAdapted_Fs_prime", u16({800})}};
  const ImageSet pmt_fm_only = {{"LightAdapted_Fm_prime", u16({2000})}};
  const ImageSet npq = {{"Fm_prime", u16({1600})}, {"Fs_prime", u16({1400})}};
  // PSL gives 200 / 500 = 0.4 and NPQ 200 / 400 = 0.5. The case that lists PSL first still expects
  // 0.5, so the order of preference does not follow the order in the capture.
  const ImageSet psl = {{"Fm_prime", u16({1700})}, {"Fs_prime", u16({1500})}};
  // Its Fs' pairs with the Fm' of PMT: (2000 - 1600) / (2000 - 1200) = 0.5. Had its own Fm' been
  // read, the result would be 1400 / 1800.
  const ImageSet pml = {{"Fm_prime", u16({3000})}, {"Fs_prime", u16({1600})}};
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    const ResultMap* previous;
    std::optional<float> value;
    std::string source_or_error;
  } cases[] = {
      {"protocol", {{"PMT", pmt}}, &calculated, 0.75f, "measured"},
      {"protocol without F0'", {{"PMT", pmt_without_f0p}}, &calculated, 1.5f, "calculated"},
      {"NPQ before PSL", {{"PSL", psl}, {"NPQ", npq}}, &calculated, 0.5f, "calculated"},
      {"PSL", {{"PSL", psl}, {"PSD", {{"F0", u16({1})}}}}, &calculated, 0.4f, "calculated"},
      {"Fm' of PMT, Fs' of PML",
       {{"PMT", pmt_fm_only}, {"PML", pml}},
       &calculated,
       0.5f,
       "calculated"},
      {"without the calculated F0'",
       {{"PSL", psl}, {"PSD", {}}},
       nullptr,
       std::nullopt,
       "F0' not found in measurements and F0PrimeCalculated operation not run"},
      {"failed calculated F0'",
       {{"PSL", psl}},
       &failed,
       std::nullopt,
       "F0' data not found in F0PrimeCalculated operation result"},
      {"no light-adapted type",
       {{"PSD", {}}},
       &calculated,
       std::nullopt,
       "Required band (Fm') not found in any measurement"},
      {"no Fs'",
       {{"PSL", {{"Fm_prime", u16({1})}}}},
       &calculated,
       std::nullopt,
       "Required band (Fs') not found in any measurement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the log of one run out of the check on the next.
    test::LogCapture logs;
    const ResultRecord r = QP().run(*fx::capture_of(c.measurements), c.previous, {});
    if (!c.value) {
      EXPECT_EQ(r.error, c.source_or_error);
      // Missing inputs are an expected outcome: the record carries the error and nothing is logged
      // as a warning or error.
      EXPECT_TRUE(fx::warnings_and_errors(logs).empty());
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(fx::map_values(r, kKey), std::vector<float>{*c.value});
    EXPECT_EQ(r.metrics->at(kKey + ".f0_prime_source"), Value(c.source_or_error));
  }
}

TEST(Qp, LogsItsStatisticsAndThePictureOutcome) {
  // The pixels give 0.75, 1.125 and 300 / 0, which is replaced by 0. That 0 counts in the
  // statistics: the minimum is 0 and the mean 1.875 / 3 = 0.625.
  const auto cap = fx::capture_of({{"PMT",
                                    {{"LightAdapted_Fm_prime", u16({2000, 2000, 400})},
                                     {"LightAdapted_Fs_prime", u16({800, 200, 100})},
                                     {"F0_prime", u16({400, 400, 400})}}}});
  test::LogCapture logs;
  QP().run(*cap, nullptr, {});
  EXPECT_TRUE(logs.has("DEBUG", "qP image stats: min=0.0, max=1.125, mean=0.625"));
  EXPECT_TRUE(logs.has("DEBUG", "Colormap RGB result: True"));
  // Only the middle pixel is kept. The mean, 1.125, is taken inside the mask, but the minimum of 0
  // shows that the extremes cover the whole image.
  const auto masked = cap->apply_mask(test::bool_image({{0, 1, 0}}), "m", {}, true);
  // The earlier lines must go, or they could satisfy the checks on the masked run.
  logs.clear();
  QP().run(*masked, nullptr, {});
  EXPECT_TRUE(logs.has("DEBUG", "qP image stats: min=0.0, max=1.125, mean=1.125"));

  // A custom colour table colours one-channel maps only: no picture, a
  // warning, and still a result.
  cv::Mat two(1, 1, CV_32FC2, cv::Scalar(2000, 2000));
  cv::Mat fs(1, 1, CV_32FC2, cv::Scalar(800, 800));
  cv::Mat f0(1, 1, CV_32FC2, cv::Scalar(400, 400));
  const auto odd = fx::capture_of({{"PMT",
                                    {{"LightAdapted_Fm_prime", Image(two, DType::Float32)},
                                     {"LightAdapted_Fs_prime", Image(fs, DType::Float32)},
                                     {"F0_prime", Image(f0, DType::Float32)}}}});
  logs.clear();
  const ResultRecord r = QP().run(*odd, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  // Only the colour picture is left out; the histogram picture is still made.
  EXPECT_EQ(r.images->count("qp_colormap"), 0u);
  EXPECT_EQ(r.images->count("qp_histogram"), 1u);
  EXPECT_TRUE(logs.has("DEBUG", "Colormap RGB result: False"));
  EXPECT_TRUE(logs.has("WARNING", "qP colormap generation returned None"));
}

}  // namespace
}  // namespace vx

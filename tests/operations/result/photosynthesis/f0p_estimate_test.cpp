/*
 * Checks F0PrimeCalculated, which returns a measured F0' frame when the capture has one and
 * otherwise computes F0 / (Fv/Fm + F0 / Fm') per pixel. The first test covers the arithmetic of
 * f0_prime_map alone, the second walks through which measurement supplies each input and which
 * error appears when one is lacking, and the third covers the record built from a measured frame.
 * Fv/Fm comes from an earlier operation's record, whereas F0 and Fm' come from the capture.
 */
#include "operations/result/photosynthesis/f0p_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::kNaN;
using fx::u16;
using fx::values_of;

const std::string kKey = "photosynthesis.f0p_estimate";

TEST(F0pEstimate, CalculatedMap) {
  // The first row is 400 / (0.8 + 400 / 1000) = 333.3333. With Fm' = 0 the ratio is left out,
  // giving 400 / 0.8 = 500, and a sum of 0 yields 0 instead of a division. The last row is 100 /
  // (-0.9 + 0.1) = -125, so negative results are not clipped.
  const struct {
    float f0, fm_prime, fv_fm, expected;
  } cases[] = {
      {400, 1000, 0.8f, 333.3333f}, {400, 0, 0.8f, 500.0f},  // no ratio term where Fm' = 0
      {400, 0, 0.0f, 0.0f},                                  // and a sum of 0
      {100, 1000, -0.1f, 0.0f},                              // -0.1 + 0.1: a sum of exactly 0
      {100, 1000, -0.9f, -125.0f},                           // negative sums are divided too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.f0) + " " + std::to_string(c.fm_prime) + " " +
                 std::to_string(c.fv_fm));
    const float got = values_of(
        F0PrimeCalculated::f0_prime_map(f32({c.f0}), f32({c.fm_prime}), f32({c.fv_fm})))[0];
    EXPECT_NEAR(got, c.expected, 1e-3);
  }
  // Not cleaned: a NaN Fv/Fm gives NaN.
  EXPECT_TRUE(std::isnan(
      values_of(F0PrimeCalculated::f0_prime_map(f32({400}), f32({1000}), f32({kNaN})))[0]));
  // Counts as loaded, and an Fv/Fm map of doubles.
  cv::Mat d(1, 1, CV_64FC1, cv::Scalar(0.8));
  const Image m =
      F0PrimeCalculated::f0_prime_map(u16({400}), u16({1000}), Image(d, DType::Float64));
  // The result stays Float32 even though one input holds doubles.
  EXPECT_EQ(m.dtype(), DType::Float32);
  EXPECT_NEAR(values_of(m)[0], 333.3333f, 1e-3);
}

TEST(F0pEstimate, SourcesAndMissingInputs) {
  const ResultMap with_fv_fm = fx::results_of(
      {{"photosynthesis.fv_fm", fx::map_record("photosynthesis.fv_fm", f32({0.5f}))}});
  const ResultMap failed_fv_fm =
      fx::results_of({{"photosynthesis.fv_fm", ResultRecord::failure("Failed")}});
  // F0 is 100, 200 or 300 depending on the measurement, so the computed value shows which one
  // supplied it. For example, with Fm' = 400, F0 = 200 gives 200 / (0.5 + 0.5) = 200, and F0 = 100
  // gives 133.33.
  const ImageSet pmd = {{"F0", u16({100})}, {"Fm", u16({900})}};
  const ImageSet psd = {{"F0", u16({200})}, {"Fm", u16({900})}};
  const ImageSet npq = {{"F0", u16({300})}, {"Fm_prime", u16({600})}};
  // Lets F0 come from NPQ while Fm' has to be found in PSL: 300 / (0.5 + 0.75) = 240.
  const ImageSet npq_without_fm_prime = {{"F0", u16({300})}};
  const ImageSet psl = {{"Fm_prime", u16({400})}, {"Fs_prime", u16({100})}};
  // F0 / (0.5 + F0 / Fm').
  const auto f0p = [](float f0, float fm) { return f0 / (0.5f + f0 / fm); };
  // An empty value marks a case that must fail, and the last field is then the error text;
  // otherwise it is the reported source. Where the PMT measurement is empty and there are no
  // earlier results, the error names Fv/Fm, so that is checked before the bands. A dark-adapted Fm
  // does not stand in for Fm': PSD alone fails.
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    const ResultMap* previous;
    std::optional<float> value;
    std::string source_or_error;
  } cases[] = {
      {"measured", {{"PMT", {{"F0_prime", u16({321})}}}}, nullptr, 321.0f, "measured"},
      {"measured wins",
       {{"PMT", {{"F0_prime", u16({321})}}}, {"PSD", psd}, {"PSL", psl}},
       &with_fv_fm,
       321.0f,
       "measured"},
      {"protocol without F0'",
       {{"PMT", {}}},
       nullptr,
       std::nullopt,
       "Cannot calculate F0' - missing Fv/Fm operation result"},
      // 4 x (D + L) frames, no F0' frame: from the protocol's own F0 and Fm'.
      {"protocol without F0' frame",
       {{"PMT", {{"DarkAdapted_F0", u16({100})}, {"LightAdapted_Fm_prime", u16({400})}}}},
       &with_fv_fm,
       f0p(100, 400),
       "calculated"},
      {"protocol without light pulses",
       {{"PMT", {{"DarkAdapted_F0", u16({100})}}}},
       &with_fv_fm,
       std::nullopt,
       "Required band (Fm') not found in any measurement"},
      {"PSD and PSL", {{"PSL", psl}, {"PSD", psd}}, &with_fv_fm, f0p(200, 400), "calculated"},
      {"PMD and PSL", {{"PMD", pmd}, {"PSL", psl}}, &with_fv_fm, f0p(100, 400), "calculated"},
      {"NPQ", {{"NPQ", npq}}, &with_fv_fm, f0p(300, 600), "calculated"},
      {"NPQ without Fm' and PSL",
       {{"NPQ", npq_without_fm_prime}, {"PSL", psl}},
       &with_fv_fm,
       f0p(300, 400),
       "calculated"},
      {"PSD only",
       {{"PSD", psd}},
       &with_fv_fm,
       std::nullopt,
       "Required band (Fm') not found in any measurement"},
      {"PSL only",
       {{"PSL", psl}},
       &with_fv_fm,
       std::nullopt,
       "Required band (F0) not found in any measurement"},
      {"failed Fv/Fm",
       {{"PSD", psd}, {"PSL", psl}},
       &failed_fv_fm,
       std::nullopt,
       "Fv/Fm data not found in previous operation result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so messages from an earlier case cannot satisfy the checks of
    // this one.
    test::LogCapture logs;
    const ResultRecord r = F0PrimeCalculated().run(*fx::capture_of(c.measurements), c.previous, {});
    if (!c.value) {
      EXPECT_EQ(r.error, c.source_or_error);
      // A missing input is reported through the record alone, without a warning or error in the
      // log. The continue then skips the checks that read the value and metrics.
      EXPECT_TRUE(fx::warnings_and_errors(logs).empty());
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.metrics->at(kKey + ".source"), Value(c.source_or_error));
    EXPECT_FLOAT_EQ(fx::map_values(r, kKey)[0], *c.value);
    EXPECT_TRUE(logs.has("DEBUG", c.source_or_error == "measured"
                                      ? "F0' Using directly measured value from PMT"
                                      : "F0' Calculated from F0, Fv/Fm, and Fm'"));
  }
}

TEST(F0pEstimate, MeasuredFrameAsItIsAndTheMetricsInOrder) {
  const Image frame = u16({100, 200, 300});
  // No earlier results are passed: a measured frame needs no Fv/Fm.
  const ResultRecord r =
      F0PrimeCalculated().run(*fx::capture_of({{"PMT", {{"F0_prime", frame}}}}), nullptr, {});
  ASSERT_FALSE(r.error);
  // The frame is handed on without a copy or conversion, so writing to the result's pixels would
  // also change the capture's frame.
  EXPECT_TRUE(r.data->at(kKey).shares_buffer_with(frame));
  EXPECT_EQ(r.data->at(kKey).dtype(), DType::UInt16);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r.metrics) keys.push_back(k);
  // The source comes after the average and std but before the histogram entry, and the comparison
  // fixes that order.
  EXPECT_EQ(keys, (std::vector<std::string>{kKey + ".average", kKey + ".std", kKey + ".source",
                                            kKey + ".histogram.bins"}));
  EXPECT_EQ(r.metrics->at(kKey + ".average"), Value(200.0));
  EXPECT_EQ(r.images->count("f0_prime_colormap"), 1u);
  EXPECT_EQ(r.images->count("f0_prime_histogram"), 1u);
}

}  // namespace
}  // namespace vx

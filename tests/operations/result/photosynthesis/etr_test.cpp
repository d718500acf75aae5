/*
 * Checks ETRCalculation at two levels: the static etr_map, which multiplies images and factors
 * pixel by pixel, and run, which takes its yield map and an optional alpha map from the records of
 * earlier operations. The run helper supplies a capture whose PSL measurement has no frames, so
 * the outcome depends on the earlier records and the parameters. The yield record is required and
 * each way of lacking it has its own check, while an unusable alpha record leads to a constant
 * instead.
 */
#include "operations/result/photosynthesis/etr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::values_of;

const std::string kKey = "photosynthesis.etr";
const std::string kFqFm = "photosynthesis.fqfm_yield";
const std::string kAlpha = "spectral.alpha";

ResultRecord run(const ResultMap* previous, const ParamMap& params = {}) {
  return ETRCalculation().run(*fx::capture_of({{"PSL", {}}}), previous, params);
}

TEST(Etr, ProductOfTheFactors) {
  const Image y = f32({0.8f, 0.0f, 0.6f});
  // Defaults: 0.8 x 0.8 x 0.5 x 500, above the value range and kept.
  std::vector<float> v = values_of(ETRCalculation::etr_map(y, std::nullopt, 0.8, 0.5, 500.0));
  EXPECT_NEAR(v[0], 160.0f, 1e-4);
  EXPECT_EQ(v[1], 0.0f);
  // With no alpha map the third argument is the alpha used, so a constant of 0 clears every pixel.
  EXPECT_EQ(values_of(ETRCalculation::etr_map(y, std::nullopt, 0.0, 0.5, 500.0)),
            (std::vector<float>{0.0f, 0.0f, 0.0f}));
  // An alpha map of 0.5: 0.6 x 0.5 x 0.5 x 500.
  v = values_of(ETRCalculation::etr_map(y, f32({0.5f, 0.5f, 0.5f}), 0.8, 0.5, 500.0));
  EXPECT_NEAR(v[2], 75.0f, 1e-4);
  // An alpha map of doubles widens the result.
  cv::Mat d(1, 3, CV_64FC1, cv::Scalar(0.5));
  const Image wide = ETRCalculation::etr_map(y, Image(d, DType::Float64), 0.8, 0.5, 500.0);
  EXPECT_EQ(wide.dtype(), DType::Float64);
  EXPECT_NEAR(wide.at(0, 2), 75.0, 1e-4);
}

TEST(Etr, AlphaSource) {
  const ResultRecord fq_fm = fx::map_record(kFqFm, f32({0.6f}));
  ResultRecord alpha_without_map;
  // Succeeded and has a data container, but with no entry under the alpha key. The lookup must
  // cope with this as well as with a failed record.
  alpha_without_map.data = OrderedMap<std::string, Image>{};
  // With a yield of 0.6 and default parameters the constant 0.8 gives 120 and the map of 0.5 gives
  // 75, so the average confirms the source that the metric names.
  const struct {
    const char* name;
    ResultMap previous;
    std::string source;
    float value;
  } cases[] = {
      {"no alpha", fx::results_of({{kFqFm, fq_fm}}), "constant", 120.0f},
      {"failed alpha", fx::results_of({{kFqFm, fq_fm}, {kAlpha, ResultRecord::failure("x")}}),
       "constant", 120.0f},
      {"alpha without map", fx::results_of({{kFqFm, fq_fm}, {kAlpha, alpha_without_map}}),
       "constant", 120.0f},
      {"alpha map", fx::results_of({{kFqFm, fq_fm}, {kAlpha, fx::map_record(kAlpha, f32({0.5f}))}}),
       "spectral.alpha", 75.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRecord r = run(&c.previous);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.metrics->at(kKey + ".alpha_source"), Value(c.source));
    // One pixel: the average is its value.
    EXPECT_NEAR(r.metrics->at(kKey + ".average").as_real(), c.value, 1e-3);
  }
}

TEST(Etr, MissingOrFailedFqFm) {
  const ResultMap only_alpha = fx::results_of({{kAlpha, fx::map_record(kAlpha, f32({0.5f}))}});
  const ResultMap failed = fx::results_of({{kFqFm, ResultRecord::failure("T")}});
  const ResultMap without_map = fx::results_of({{kFqFm, ResultRecord{}}});
  // A null result map and a map without the yield record must give this same message.
  const std::string run_first =
      "ETR requires Fq'/Fm' operation to run first. Please add 'Fq'/Fm' Ratio' before ETR in "
      "workflow.";
  EXPECT_EQ(run(nullptr).error, run_first);
  EXPECT_EQ(run(&only_alpha).error, run_first);
  // The earlier operation's own error text, here T, is carried on at the end of the message.
  EXPECT_EQ(run(&failed).error, "Cannot calculate ETR - Fq'/Fm' operation failed: T");
  EXPECT_EQ(run(&without_map).error, "Fq'/Fm' data matrix not found in previous operation result");
}

TEST(Etr, RecordAndFactorMetrics) {
  const ResultMap previous = fx::results_of({{kFqFm, fx::map_record(kFqFm, f32({0.5f}))}});
  ResultRecord r = run(&previous, {{"psii_ratio", 0.4567}, {"actinic_light", 987.6543}});
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.data);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison also fixes the order in which metrics
  // are reported.
  for (const auto& [k, v] : *r.metrics) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{kKey + ".average", kKey + ".std",
                                            kKey + ".alpha_source", kKey + ".psii_ratio",
                                            kKey + ".actinic_light", kKey + ".histogram.bins"}));
  // Reported factors are rounded to three decimals: 0.4567 becomes 0.457.
  EXPECT_EQ(r.metrics->at(kKey + ".psii_ratio"), Value(0.457));
  EXPECT_EQ(r.metrics->at(kKey + ".actinic_light"), Value(987.654));

  r = run(&previous,
          {{"actinic_light", 500}, {"include_histogram", false}, {"include_csv", false}});
  ASSERT_FALSE(r.error) << *r.error;
  // An integer parameter is accepted and reported as a real number.
  EXPECT_EQ(r.metrics->at(kKey + ".actinic_light"), Value(500.0));
  EXPECT_EQ(r.metrics->count(kKey + ".histogram.bins"), 0u);
  // With histogram and CSV switched off, one picture is still produced.
  EXPECT_EQ(r.images->size(), 1u);

  // Text is refused even when it spells a number; it is not parsed.
  EXPECT_EQ(run(&previous, {{"psii_ratio", "0.5"}}).error,
            "Failed to calculate ETR: Parameter 'psii_ratio': expected a number, got a text");
}

}  // namespace
}  // namespace vx

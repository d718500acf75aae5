/*
 * Checks qL, qP x F0' / Fs', as plain arithmetic and then through a run that mixes measured images
 * with earlier results. Fs' comes from a measurement and qP from the previous results, while F0'
 * may come from either, with the measured one preferred. The table of sources also fixes which
 * missing input is reported first: Fs', then F0', then qP.
 */
#include "operations/result/photosynthesis/ql.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::u16;
using fx::values_of;

const std::string kKey = "photosynthesis.ql";
const std::string kF0p = "photosynthesis.f0p_estimate";
const std::string kQp = "photosynthesis.qp";

TEST(Ql, Formula) {
  const struct {
    float qp, f0_prime, fs_prime, expected;
  } cases[] = {
      {0.5f, 400, 800, 0.25f},
      {0.9f, 600, 200, 2.7f},  // above the range: kept
      {0.5f, 400, 0, 0.0f},    // Fs' = 0: infinity replaced
      {0.0f, 0, 0, 0.0f},      // 0 / 0
  };
  for (const auto& c : cases) {
    // The quotient is cleaned of infinity and NaN but not clipped: 0.9 x 600 / 200 stays 2.7.
    EXPECT_FLOAT_EQ(values_of(QL::ql_map(f32({c.qp}), f32({c.f0_prime}), f32({c.fs_prime})))[0],
                    c.expected);
  }
}

TEST(Ql, SourcesAndTheOrderOfTheMissingInputs) {
  // qP 0.5 and the calculated F0' 100: qL = 0.5 x F0' / Fs'.
  const ResultRecord qp = fx::map_record(kQp, f32({0.5f}));
  // It differs from the measured 400, so a wrong choice shows: the PMT case would give 0.5 x 100 /
  // 800 = 0.0625 instead of 0.25.
  const ResultRecord f0p = fx::map_record(kF0p, f32({100}));
  const ResultMap both = fx::results_of({{kQp, qp}, {kF0p, f0p}});
  const ResultMap only_qp = fx::results_of({{kQp, qp}});
  const ResultMap only_f0p = fx::results_of({{kF0p, f0p}});
  // A failed record is present but holds no map, which gives another message than an absent
  // record.
  const ResultMap failed_qp = fx::results_of({{kQp, ResultRecord::failure("no")}, {kF0p, f0p}});
  const ResultMap failed_f0p = fx::results_of({{kQp, qp}, {kF0p, ResultRecord::failure("no")}});
  const ImageSet pmt = {{"LightAdapted_Fs_prime", u16({800})}, {"F0_prime", u16({400})}};
  // Without Fs' here, the search goes on to NPQ for that band alone: 0.5 x 400 / 200 = 1.
  const ImageSet pmt_f0p_only = {{"F0_prime", u16({400})}};
  const ImageSet npq = {{"Fs_prime", u16({200})}};
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    const ResultMap* previous;
    // No value means that a failure is expected, and the last field then holds the error text
    // instead of the F0' source.
    std::optional<float> value;
    std::string source_or_error;
  } cases[] = {
      {"protocol", {{"PMT", pmt}}, &only_qp, 0.25f, "measured"},
      {"measured before calculated", {{"PMT", pmt}}, &both, 0.25f, "measured"},
      {"Fs' of NPQ, F0' of PMT", {{"PMT", pmt_f0p_only}, {"NPQ", npq}}, &only_qp, 1.0f, "measured"},
      {"NPQ", {{"NPQ", npq}}, &both, 0.25f, "calculated"},
      {"PSL", {{"PSL", npq}}, &both, 0.25f, "calculated"},
      {"no Fs'",
       {{"PSD", {}}, {"PMD", {}}},
       &both,
       std::nullopt,
       "Required band (Fs') not found in any measurement"},
      {"F0' before qP",
       {{"NPQ", npq}},
       nullptr,
       std::nullopt,
       "F0' not found in measurements and F0PrimeCalculated operation not run"},
      {"failed calculated F0'",
       {{"NPQ", npq}},
       &failed_f0p,
       std::nullopt,
       "F0' data not found in F0PrimeCalculated operation result"},
      {"no qP",
       {{"PMT", pmt}},
       nullptr,
       std::nullopt,
       "qL calculation requires qP operation result"},
      {"no qP record",
       {{"NPQ", npq}},
       &only_f0p,
       std::nullopt,
       "qL calculation requires qP operation result"},
      {"failed qP",
       {{"NPQ", npq}},
       &failed_qp,
       std::nullopt,
       "qP data not found in previous operation result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRecord r = QL().run(*fx::capture_of(c.measurements), c.previous, {});
    if (!c.value) {
      EXPECT_EQ(r.error, c.source_or_error);
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FLOAT_EQ(fx::map_values(r, kKey)[0], *c.value);
    // The value alone does not tell the source, as 0.5 x 400 / 800 and 0.5 x 100 / 200 are both
    // 0.25.
    EXPECT_EQ(r.metrics->at(kKey + ".f0_prime_source"), Value(c.source_or_error));
  }
}

}  // namespace
}  // namespace vx

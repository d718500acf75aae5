/*
 * Checks PhiNO, 1 / (NPQ + 1 + qL x (Fm / F0 - 1)), as plain arithmetic and then through a run. F0
 * and Fm come from the measurements, each looked up on its own, while NPQ and qL must come from
 * earlier results. The images are checked first, then NPQ, then qL, and an absent result gives
 * another message than a failed one.
 */
#include "operations/result/photosynthesis/yield_no.h"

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

const std::string kKey = "photosynthesis.yield_no";
// The run looks up its two earlier results under these keys.
const std::string kNpq = "photosynthesis.npq";
const std::string kQl = "photosynthesis.ql";

TEST(YieldNo, Formula) {
  const struct {
    float f0, fm, npq, ql, expected;
  } cases[] = {
      {500, 2000, 1.0f, 0.5f, 0.2857143f},  // 1 / (2 + 0.5 x 3)
      {500, 2000, 0.0f, 1.0f, 0.25f},       // F0 / Fm
      {0, 2000, 1.0f, 0.5f, 0.0f},          // F0 = 0: a denominator of infinity
      {0, 2000, 1.0f, 0.0f, 0.0f},          // 0 x infinity: NaN replaced
      {0, 0, 1.0f, 0.5f, 0.0f},             // 0 / 0
      {500, 1000, -1.0f, 0.0f, 0.0f},       // a denominator of 0
      {500, 1000, -3.0f, 0.0f, -0.5f},      // below the range: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.f0) + " " + std::to_string(c.fm) + " " + std::to_string(c.npq) +
                 " " + std::to_string(c.ql));
    EXPECT_FLOAT_EQ(
        values_of(YIELD_NO::yield_no_map(f32({c.f0}), f32({c.fm}), f32({c.npq}), f32({c.ql})))[0],
        c.expected);
  }
}

TEST(YieldNo, SourcesAndTheOrderOfTheMissingInputs) {
  // NPQ 0 and qL 1: PhiNO = F0 / Fm tells where the images came from.
  const ResultRecord npq = fx::map_record(kNpq, f32({0.0f}));
  const ResultRecord ql = fx::map_record(kQl, f32({1.0f}));
  const ResultMap both = fx::results_of({{kNpq, npq}, {kQl, ql}});
  const ResultMap only_npq = fx::results_of({{kNpq, npq}});
  const ResultMap failed_npq = fx::results_of({{kNpq, ResultRecord::failure("x")}, {kQl, ql}});
  const ResultMap failed_ql = fx::results_of({{kNpq, npq}, {kQl, ResultRecord::failure("x")}});
  // An empty map must act like a null pointer: both report the npq result as missing.
  const ResultMap empty;
  const ImageSet pmt = {{"DarkAdapted_F0", u16({100})}, {"DarkAdapted_Fm", u16({400})}};
  // F0 is found here and Fm only in NPQ, which gives 100 / 500 = 0.2. Taking both from NPQ would
  // give 200 / 500 = 0.4.
  const ImageSet pmt_f0_only = {{"DarkAdapted_F0", u16({100})}};
  const ImageSet dark = {{"F0", u16({100})}, {"Fm", u16({500})}};
  // Its F0 differs from that of PMT, so the preference shows: 100 / 400 = 0.25 from PMT against
  // 0.4 from NPQ.
  const ImageSet npq_dark = {{"F0", u16({200})}, {"Fm", u16({500})}};
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    const ResultMap* previous;
    std::optional<float> value;
    // Read only when no value is expected; the successful cases leave it empty.
    std::string error;
  } cases[] = {
      {"PMD", {{"PMD", dark}}, &both, 0.2f, ""},
      {"PMT before NPQ", {{"NPQ", npq_dark}, {"PMT", pmt}}, &both, 0.25f, ""},
      {"F0 of PMT, Fm of NPQ", {{"PMT", pmt_f0_only}, {"NPQ", npq_dark}}, &both, 0.2f, ""},
      {"no dark-adapted type",
       {{"PSL", {}}},
       nullptr,
       std::nullopt,
       "Required images (Fm or F0) not found in measurements."},
      {"no results",
       {{"PSD", dark}},
       nullptr,
       std::nullopt,
       "Missing npq result to calculate PhiNO."},
      {"empty results",
       {{"PSD", dark}},
       &empty,
       std::nullopt,
       "Missing npq result to calculate PhiNO."},
      {"failed NPQ",
       {{"PSD", dark}},
       &failed_npq,
       std::nullopt,
       "Required image (NPQ) not found in previous results."},
      {"no qL", {{"PSD", dark}}, &only_npq, std::nullopt, "Missing ql result to calculate PhiNO."},
      {"failed qL",
       {{"PSD", dark}},
       &failed_ql,
       std::nullopt,
       "Required image (qL) not found in previous results."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRecord r = YIELD_NO().run(*fx::capture_of(c.measurements), c.previous, {});
    // The case without a dark-adapted type also passes no results, so its text shows that the
    // images are checked before NPQ.
    if (!c.value) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FLOAT_EQ(fx::map_values(r, kKey)[0], *c.value);
  }
}

}  // namespace
}  // namespace vx

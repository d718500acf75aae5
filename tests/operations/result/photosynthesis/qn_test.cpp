/*
 * Checks qN, 1 - (Fm' - F0') / (Fm - F0), as plain arithmetic and then through a run that gathers
 * four inputs. Each band is looked up on its own, so light-adapted and dark-adapted images may
 * come from different measurements, and F0' may come from an earlier result. Missing inputs are
 * reported in the order F0', Fm', Fm, F0.
 */
#include "operations/result/photosynthesis/qn.h"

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

const std::string kKey = "photosynthesis.qn";
const std::string kF0p = "photosynthesis.f0p_estimate";

TEST(Qn, Formula) {
  const struct {
    float fm_prime, f0_prime, fm, f0, expected;
  } cases[] = {
      {2000, 400, 3000, 500, 0.36f},  // 1 - 1600 / 2500
      {2000, 400, 500, 500, 0.0f},    // Fm = F0: infinity replaced
      {400, 400, 500, 500, 0.0f},     // 0 / 0
      {900, 900, 3000, 500, 1.0f},    // Fm' = F0'
      {3000, 500, 1000, 0, -1.5f},    // Fm' - F0' above Fm - F0: kept
      {300, 400, 3000, 500, 1.04f},   // Fm' below F0'
      {0, 4000, 3000, 500, 2.6f},     // above the range: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fm_prime) + " " + std::to_string(c.f0_prime) + " " +
                 std::to_string(c.fm) + " " + std::to_string(c.f0));
    // Replacement acts on the finished value, not on the ratio: with Fm = F0 a ratio set to 0
    // would give 1 - 0 = 1, but 0 is expected.
    EXPECT_FLOAT_EQ(
        values_of(QN::qn_map(f32({c.fm_prime}), f32({c.f0_prime}), f32({c.fm}), f32({c.f0})))[0],
        c.expected);
  }
}

TEST(Qn, SourcesAndTheOrderOfTheMissingInputs) {
  const ResultMap calculated = fx::results_of({{kF0p, fx::map_record(kF0p, f32({400}))}});
  const ResultMap failed = fx::results_of({{kF0p, ResultRecord::failure("no")}});
  // 1 - (Fm' - F0') / (Fm - F0) with F0' = 400 unless measured.
  const ImageSet pmt = {{"LightAdapted_Fm_prime", u16({2000})},
                        {"F0_prime", u16({900})},
                        {"DarkAdapted_Fm", u16({3000})},
                        {"DarkAdapted_F0", u16({500})}};  // 1 - 1100 / 2500 = 0.56
  // Each source has its own numbers, so the result tells which was read. With F0' = 400, PSL and
  // PSD give 1 - 2000 / 2000 = 0, and PML and PMD give 1 - 1000 / 4000 = 0.75.
  const ImageSet psl = {{"Fm_prime", u16({2400})}};
  const ImageSet pml = {{"Fm_prime", u16({1400})}};
  const ImageSet psd = {{"Fm", u16({2500})}, {"F0", u16({500})}};
  const ImageSet pmd = {{"Fm", u16({4400})}, {"F0", u16({400})}};
  // NPQ holds light-adapted and dark-adapted images. Alone it gives 1 - 800 / 2000 = 0.6; with PMD
  // present, Fm and F0 come from there and the result is 1 - 800 / 4000 = 0.8, although NPQ is
  // listed first.
  const ImageSet npq = {{"Fm_prime", u16({1200})}, {"Fm", u16({2400})}, {"F0", u16({400})}};
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    const ResultMap* previous;
    std::optional<float> value;
    std::string source_or_error;
  } cases[] = {
      {"protocol", {{"PMT", pmt}}, nullptr, 0.56f, "measured"},
      {"PSL and PSD", {{"PSL", psl}, {"PSD", psd}}, &calculated, 0.0f, "calculated"},
      {"PML and PMD", {{"PML", pml}, {"PMD", pmd}}, &calculated, 0.75f, "calculated"},
      {"NPQ", {{"NPQ", npq}}, &calculated, 0.6f, "calculated"},
      {"PMD before NPQ", {{"NPQ", npq}, {"PMD", pmd}}, &calculated, 0.8f, "calculated"},
      {"F0' tested first",
       {{"PSD", psd}},
       nullptr,
       std::nullopt,
       "F0' not found in measurements and F0PrimeCalculated operation not run"},
      {"failed calculated F0'",
       {{"PSD", psd}},
       &failed,
       std::nullopt,
       "F0' data not found in F0PrimeCalculated operation result"},
      {"no Fm'",
       {{"PSD", psd}},
       &calculated,
       std::nullopt,
       "Required band (Fm') not found in any measurement"},
      {"no Fm",
       {{"PSL", psl}},
       &calculated,
       std::nullopt,
       "Required band (Fm) not found in any measurement"},
      {"no F0",
       {{"PSL", psl}, {"PSD", {{"Fm", u16({2500})}}}},
       &calculated,
       std::nullopt,
       "Required band (F0) not found in any measurement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRecord r = QN().run(*fx::capture_of(c.measurements), c.previous, {});
    // The failing inputs often lack more than one band, so the exact text also fixes the order of
    // the checks: PSL alone has neither Fm nor F0, and Fm is named.
    if (!c.value) {
      EXPECT_EQ(r.error, c.source_or_error);
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FLOAT_EQ(fx::map_values(r, kKey)[0], *c.value);
    EXPECT_EQ(r.metrics->at(kKey + ".f0_prime_source"), Value(c.source_or_error));
  }
}

}  // namespace
}  // namespace vx

/*
 * Checks the NPQT map, 4.88 / (Fm' / F0' - 1) - 1, first as arithmetic on single pixels and then
 * through run with different sources for its inputs. Fm' has to come from a measurement, while F0'
 * may be measured or taken from the previous results of another operation. The reported source is
 * compared too, because downstream readers see it as a metric next to the map.
 */
#include "operations/result/photosynthesis/npqt_index.h"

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

const std::string kKey = "photosynthesis.npqt_index";
const std::string kF0p = "photosynthesis.f0p_estimate";

// Non-finite results become 0 only after the whole formula is evaluated. With F0' = 0 the ratio is
// infinite, 4.88 divided by it is 0, and the finite -1 is kept. Below the pole the result turns
// negative: 50 / 100 - 1 = -0.5, 4.88 / -0.5 = -9.76, minus 1 gives -10.76.
TEST(NpqtIndex, Formula) {
  const struct {
    float fm_prime, f0_prime, expected;
  } cases[] = {
      {344, 100, 1.0f},    // 4.88 / 2.44 - 1
      {200, 100, 3.88f},   // above the range: kept
      {100, 100, 0.0f},    // 4.88 / 0: infinity replaced
      {500, 0, -1.0f},     // 4.88 / infinity - 1 is finite
      {0, 0, 0.0f},        // NaN replaced
      {50, 100, -10.76f},  // Fm' below F0'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fm_prime) + " " + std::to_string(c.f0_prime));
    EXPECT_FLOAT_EQ(values_of(NPQT_INDEX::npqt_map(f32({c.fm_prime}), f32({c.f0_prime})))[0],
                    c.expected);
  }
}

TEST(NpqtIndex, SourcesAndMissingInputs) {
  const ResultMap calculated = fx::results_of({{kF0p, fx::map_record(kF0p, f32({100}))}});
  // A failed record is present in the map but carries no image, which must give a different error
  // from having no previous results at all.
  const ResultMap failed = fx::results_of({{kF0p, ResultRecord::failure("no")}});
  const ImageSet pmt = {{"LightAdapted_Fm_prime", u16({344})}, {"F0_prime", u16({200})}};
  const ImageSet light = {{"Fm_prime", u16({200})}};
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    const ResultMap* previous;
    // An empty value marks a case that must fail; source_or_error then holds the error text
    // instead of the F0' source.
    std::optional<float> value;
    std::string source_or_error;
  } cases[] = {
      // 4.88 / (344 / 200 - 1) - 1
      {"protocol", {{"PMT", pmt}}, nullptr, 5.777778f, "measured"},
      {"measured before calculated", {{"PMT", pmt}}, &calculated, 5.777778f, "measured"},
      {"NPQ", {{"NPQ", light}}, &calculated, 3.88f, "calculated"},
      {"PSL", {{"PSL", light}}, &calculated, 3.88f, "calculated"},
      {"PML", {{"PML", light}}, &calculated, 3.88f, "calculated"},
      {"without the calculated F0'",
       {{"NPQ", light}},
       nullptr,
       std::nullopt,
       "F0' not found in measurements and F0PrimeCalculated operation not run"},
      {"failed calculated F0'",
       {{"NPQ", light}},
       &failed,
       std::nullopt,
       "F0' data not found in F0PrimeCalculated operation result"},
      {"dark-adapted only",
       {{"PSD", {}}, {"PMD", {}}},
       &calculated,
       std::nullopt,
       "Required image Fm' not found in available measurements."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRecord r = NPQT_INDEX().run(*fx::capture_of(c.measurements), c.previous, {});
    if (!c.value) {
      EXPECT_EQ(r.error, c.source_or_error);
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_NEAR(fx::map_values(r, kKey)[0], *c.value, 1e-5);
    EXPECT_EQ(r.metrics->at(kKey + ".f0_prime_source"), Value(c.source_or_error));
  }
}

}  // namespace
}  // namespace vx

/*
 * Checks the NPQ map, which is Fm / Fm' - 1 for a pixel, first through npq_map on single pixels
 * and then through run on captures built by the fixture. The run tests cover which measurement
 * supplies each of the two images, the error when one is missing, and a capture whose pixels are
 * all invalid. Expected values are chosen so that a wrong source or a skipped rounding step
 * changes the number.
 */
#include "operations/result/photosynthesis/npq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::kNaN;
using fx::u16;
using fx::values_of;

const std::string kKey = "photosynthesis.npq";

// Both inputs are rounded to whole numbers before the division, with halves going to the even
// neighbour. For 5 and 1.5 the divisor becomes 2, so 5 / 2 - 1 = 1.5, where unrounded input would
// give 2.33. A zero divisor or a NaN in either image yields 0, not an infinity or NaN.
TEST(Npq, QuotientOfTheRoundedImages) {
  const struct {
    float fm, fm_prime, expected;
  } cases[] = {
      {300, 100, 2.0f},  {100, 200, -0.5f}, {700, 100, 6.0f},  // above the range, kept
      {300, 0, 0.0f},    {300, 0.5f, 0.0f},                    // Fm' rounds to 0
      {5, 1.5f, 1.5f},                                         // Fm' rounds to 2
      {kNaN, 100, 0.0f}, {300, kNaN, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fm) + " " + std::to_string(c.fm_prime));
    EXPECT_EQ(values_of(NPQCalculation::npq_map(f32({c.fm}), f32({c.fm_prime})))[0], c.expected);
  }
}

// The two images are looked up separately, so they may come from different measurements. In the
// last case Fm is taken from NPQ and Fm' from PML: 300 / 300 - 1 = 0. The order in the capture
// does not matter: NPQ is listed last in the first case and still wins with 300 / 100 - 1 = 2,
// where PMT would give 4.
TEST(Npq, EachImageFromTheFirstTypeThatHoldsIt) {
  // Fm / Fm' tell which types were taken.
  const ImageSet npq = {{"Fm", u16({300})}, {"Fm_prime", u16({100})}};
  const ImageSet npq_without_fm_prime = {{"Fm", u16({300})}};
  const ImageSet pmt = {{"DarkAdapted_Fm", u16({500})}, {"LightAdapted_Fm_prime", u16({100})}};
  const ImageSet psd = {{"Fm", u16({700})}};
  const ImageSet pmd = {{"Fm", u16({900})}};
  const ImageSet psl = {{"Fm_prime", u16({200})}};
  const ImageSet pml = {{"Fm_prime", u16({300})}};
  const struct {
    const char* name;
    std::vector<fx::Named> measurements;
    float value;
  } cases[] = {
      {"NPQ first", {{"PMT", pmt}, {"PSD", psd}, {"PSL", psl}, {"NPQ", npq}}, 2.0f},
      {"PSD and PSL", {{"PSL", psl}, {"PSD", psd}}, 2.5f},
      {"PMD and PML", {{"PMD", pmd}, {"PML", pml}}, 2.0f},
      {"PMT before PSD", {{"PSD", psd}, {"PMT", pmt}}, 4.0f},
      {"NPQ without Fm' and PML", {{"NPQ", npq_without_fm_prime}, {"PML", pml}}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRecord r = NPQCalculation().run(*fx::capture_of(c.measurements), nullptr, {});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(fx::map_values(r, kKey), std::vector<float>{c.value});
  }
  // With just a dark or just a light measurement one image is missing, and the message names both
  // either way.
  for (const char* only : {"PMD", "PSL"}) {
    const ImageSet images = std::string(only) == "PMD" ? pmd : psl;
    EXPECT_EQ(NPQCalculation().run(*fx::capture_of({{only, images}}), nullptr, {}).error,
              "Required bands (Fm, Fm') not found in NPQ measurement");
  }
}

TEST(Npq, NoValidPixelIsStillAResult) {
  const auto cap = fx::capture_of({{"NPQ", {{"Fm", u16({5, 5})}, {"Fm_prime", u16({0, 0})}}}});
  const ResultRecord r = NPQCalculation().run(*cap, nullptr, {});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(fx::map_values(r, kKey), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(r.metrics->at(kKey + ".average"), Value(0.0));
  EXPECT_EQ(r.metrics->at(kKey + ".std"), Value(0.0));
  EXPECT_EQ(r.images->size(), 2u);
}

}  // namespace
}  // namespace vx

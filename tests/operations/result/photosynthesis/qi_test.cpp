/*
 * Checks qI, (Fm - Fm'') / Fm'', on one-pixel images and then through a run on a capture. A zero
 * Fm'' gives 0, while negative values and values above the range stay as computed. The run reads
 * its two images from PMT and gives the same error when the measurement or the recovery image is
 * absent.
 */
#include "operations/result/photosynthesis/qi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::u16;
using fx::values_of;

TEST(Qi, Formula) {
  const struct {
    float fm, fm_second, expected;
  } cases[] = {
      {3000, 2500, 0.2f}, {3000, 0, 0.0f},     {0, 0, 0.0f},
      {2000, 2000, 0.0f}, {1000, 2000, -0.5f},  // kept
      {4000, 1000, 3.0f},                       // above the range: kept
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(values_of(QI::qi_map(f32({c.fm}), f32({c.fm_second})))[0], c.expected);
  }
}

TEST(Qi, ProtocolImagesOnly) {
  const std::string missing = "Required bands for qI calculation not found in PMT measurement";
  // Fm under PMD is not taken in place of the PMT image.
  EXPECT_EQ(QI().run(*fx::capture_of({{"PMD", {{"Fm", u16({1})}}}}), nullptr, {}).error, missing);
  EXPECT_EQ(
      QI().run(*fx::capture_of({{"PMT", {{"DarkAdapted_Fm", u16({3000})}}}}), nullptr, {}).error,
      missing);
  // No light pulse is needed.
  const ResultRecord r =
      QI().run(*fx::capture_of(
                   {{"PMT", {{"DarkAdapted_Fm", u16({3000})}, {"DarkRecovery_Fm", u16({2500})}}}}),
               nullptr, {});
  ASSERT_FALSE(r.error);
  EXPECT_FLOAT_EQ(fx::map_values(r, "photosynthesis.qi")[0], 0.2f);
}

}  // namespace
}  // namespace vx

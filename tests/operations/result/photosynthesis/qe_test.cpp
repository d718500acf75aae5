/*
 * Checks qE, Fm x (Fm'' - Fm') / (Fm' x Fm''), first as arithmetic on one-pixel images and then
 * through a run on a capture. The first test fixes what zero divisors and out-of-range values
 * give. The second fixes which measurement and images a run accepts and how it fails without them.
 */
#include "operations/result/photosynthesis/qe.h"

#include <gtest/gtest.h>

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

TEST(Qe, Formula) {
  const struct {
    float fm, fm_prime, fm_second, expected;
  } cases[] = {
      {3000, 1500, 2500, 0.8f},   // 3000 x 1000 / 3 750 000
      {3000, 0, 2500, 0.0f},      // Fm' = 0
      {3000, 1500, 0, 0.0f},      // Fm'' = 0
      {3000, 1500, 1500, 0.0f},   // Fm' = Fm''
      {3000, 2000, 1000, -1.5f},  // Fm'' below Fm': kept
      {9000, 1000, 3000, 6.0f},   // above the range: kept
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(values_of(QE::qe_map(f32({c.fm}), f32({c.fm_prime}), f32({c.fm_second})))[0],
                    c.expected);
  }
}

TEST(Qe, ProtocolImagesOnly) {
  const std::string missing = "Required bands for qE calculation not found in PMT measurement";
  const ImageSet full = {{"DarkAdapted_Fm", u16({3000})},
                         {"LightAdapted_Fm_prime", u16({1500})},
                         {"DarkRecovery_Fm", u16({2500})}};
  // Each copy lacks one image, so the failure it causes can only come from that image.
  ImageSet one_dark_pulse = full;
  one_dark_pulse.erase("DarkRecovery_Fm");
  ImageSet no_light_pulse = full;
  no_light_pulse.erase("LightAdapted_Fm_prime");
  test::LogCapture logs;
  // An Fm image under NPQ does not stand in for the PMT images.
  EXPECT_EQ(QE().run(*fx::capture_of({{"NPQ", {{"Fm", u16({1})}}}}), nullptr, {}).error, missing);
  EXPECT_EQ(QE().run(*fx::capture_of({{"PMT", one_dark_pulse}}), nullptr, {}).error, missing);
  EXPECT_EQ(QE().run(*fx::capture_of({{"PMT", no_light_pulse}}), nullptr, {}).error, missing);
  // A missing band is reported through the record's error alone, without a warning or error in the
  // log.
  EXPECT_TRUE(fx::warnings_and_errors(logs).empty());
  const ResultRecord r = QE().run(*fx::capture_of({{"PMT", full}}), nullptr, {});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(fx::map_values(r, "photosynthesis.qe"), std::vector<float>{0.8f});
}

}  // namespace
}  // namespace vx

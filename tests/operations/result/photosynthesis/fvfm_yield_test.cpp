/*
 * Checks (Fm - F0) / Fm per pixel, the choice among measurement types and the error given when
 * none fits. Pixel cases go straight to the map function, the others through run() on small
 * captures. Each complete type has its own ratio, so the value in the result tells which type was
 * read.
 */
#include "operations/result/photosynthesis/fvfm_yield.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/result/photosynthesis/fluorescence_fixture.h"
#include "support/log_capture.h"

namespace vx {
namespace {

namespace fx = test::fluorescence;

using fx::f32;
using fx::kInf;
using fx::kNaN;
using fx::u16;
using fx::values_of;

TEST(FvFmYield, RatioOfTheRoundedImages) {
  // Halves round to the even whole number, so 2.5 and 3.5 give (4 - 2) / 4 = 0.5. The upper side
  // is open: F0 = -100 with Fm = 100 gives 200 / 100 = 2.0. A ratio that can't be formed or would
  // be negative comes out as 0, not NaN.
  const struct {
    float f0, fm, expected;
  } cases[] = {
      {400, 2000, 0.8f},  {2.5f, 3.5f, 0.5f},                     // taken as 2 and 4
      {0, 1000, 1.0f},    {-100, 100, 2.0f},                      // not clipped
      {100, 0, 0.0f},                                             // Fm = 0
      {500, 500, 0.0f},                                           // F0 = Fm
      {700, 500, 0.0f},                                           // F0 above Fm
      {0.4f, 0.6f, 1.0f},                                         // taken as 0 and 1
      {kNaN, 1000, 0.0f}, {100, kInf, 0.0f},  {100, 3e9f, 0.0f},  // beyond 32-bit whole numbers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.f0) + " " + std::to_string(c.fm));
    EXPECT_EQ(values_of(FvFmRatio::fv_fm_map(f32({c.f0}), f32({c.fm})))[0], c.expected);
  }
  // Counts as loaded.
  const Image m = FvFmRatio::fv_fm_map(u16({400, 500, 0}), u16({2000, 500, 0}));
  // Whole-number input still gives a float32 map, and the last pixel, 0 over 0, is 0.
  EXPECT_EQ(m.dtype(), DType::Float32);
  EXPECT_EQ(values_of(m), (std::vector<float>{0.8f, 0.0f, 0.0f}));
}

TEST(FvFmYield, FirstTypeThatHoldsBothImages) {
  const ImageSet pmd = {{"F0", u16({100})}, {"Fm", u16({500})}};                          // 0.8
  const ImageSet psd = {{"F0", u16({100})}, {"Fm", u16({200})}};                          // 0.5
  const ImageSet npq = {{"F0", u16({100})}, {"Fm", u16({400})}};                          // 0.75
  const ImageSet pmt = {{"DarkAdapted_F0", u16({300})}, {"DarkAdapted_Fm", u16({400})}};  // 0.25
  const ImageSet pmd_without_fm = {{"F0", u16({100})}};
  // The search order is PMT, PMD, PSD, NPQ, whatever order the capture was built in. PMT holds the
  // pair under its DarkAdapted names, so its case also covers the names that depend on the type.
  const struct {
    std::vector<fx::Named> measurements;
    std::string type;
    float value;
  } cases[] = {
      {{{"PSD", psd}, {"PMD", pmd}}, "PMD", 0.8f},
      {{{"PMD", pmd}, {"PMT", pmt}}, "PMT", 0.25f},
      {{{"PMD", pmd_without_fm}, {"NPQ", npq}}, "NPQ", 0.75f},
      {{{"NPQ", npq}, {"PSD", psd}}, "PSD", 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    test::LogCapture logs;
    const ResultRecord r = FvFmRatio().run(*fx::capture_of(c.measurements), nullptr, {});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(fx::map_values(r, "photosynthesis.fv_fm"), std::vector<float>{c.value});
    EXPECT_TRUE(logs.has("DEBUG", "Fv/Fm Using measurement type: " + c.type));
  }
}

TEST(FvFmYield, BandsNotFoundNamesTheGroupAndWhatTheCaptureHolds) {
  // The text lists the types of the capture even if one holds half of the pair; for an empty
  // capture nothing follows "Available: ".
  const std::string prefix = "Required bands (F0, Fm) not found. Need one of: PMT, PMD, PSD, NPQ";
  EXPECT_EQ(FvFmRatio().run(*fx::capture_of({{"CLR", {{"RGB", u16({1})}}}}), nullptr, {}).error,
            prefix + ". Available: CLR");
  EXPECT_EQ(FvFmRatio().run(*fx::capture_of({}), nullptr, {}).error, prefix + ". Available: ");
  // A type that lacks one image is no configuration.
  EXPECT_EQ(FvFmRatio()
                .run(*fx::capture_of({{"PMD", {{"F0", u16({1})}}}, {"PSL", {}}}), nullptr, {})
                .error,
            prefix + ". Available: PMD, PSL");
}

}  // namespace
}  // namespace vx

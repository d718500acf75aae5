/*
 * Checks the Fq'/Fm' ratio on one-pixel images and the choice of the measurement type that
 * supplies Fs' and Fm'. The pixel function is called directly; the choice is tested through run()
 * on captures whose types each give a different ratio, so the value alone shows which type was
 * read.
 */
#include "operations/result/photosynthesis/fqfm_yield.h"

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

TEST(FqFmYield, RatioOfTheRoundedImages) {
  // Both inputs are rounded first, halves to the even neighbour. A pixel without a usable ratio
  // gives 0 instead of NaN or a negative number: Fm' of 0, Fs' above Fm', NaN or an infinity.
  const struct {
    float fs, fm, expected;
  } cases[] = {
      {600, 1200, 0.5f},  {10.5f, 21.5f, 0.54545456f},  // 12 / 22: taken as 10 and 22
      {100, 0, 0.0f},     {800, 800, 0.0f},
      {900, 800, 0.0f},   {kNaN, 800, 0.0f},
      {100, -kInf, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fs) + " " + std::to_string(c.fm));
    EXPECT_EQ(values_of(FqFmPrimeRatio::fq_fm_map(f32({c.fs}), f32({c.fm})))[0], c.expected);
  }
}

TEST(FqFmYield, FirstTypeThatHoldsBothImages) {
  const ImageSet light = {{"Fs_prime", u16({100})}, {"Fm_prime", u16({400})}};  // 0.75
  const ImageSet pml = {{"Fs_prime", u16({100})}, {"Fm_prime", u16({200})}};    // 0.5
  const ImageSet psl = {{"Fs_prime", u16({100})}, {"Fm_prime", u16({500})}};    // 0.8
  const ImageSet pmt = {{"LightAdapted_Fs_prime", u16({300})},
                        {"LightAdapted_Fm_prime", u16({400})}};  // 0.25
  // PMT goes before PSL, PSL before NPQ and NPQ before PML, whatever the order in the capture; the
  // error text below lists them in another order. A type without the images is passed over.
  const struct {
    std::vector<fx::Named> measurements;
    std::string type;
    float value;
  } cases[] = {
      {{{"PML", pml}, {"NPQ", light}}, "NPQ", 0.75f},
      {{{"PML", pml}, {"NPQ", light}, {"PSL", psl}}, "PSL", 0.8f},
      {{{"PSL", psl}, {"PMT", pmt}}, "PMT", 0.25f},
      {{{"PMT", {}}, {"PML", pml}}, "PML", 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    test::LogCapture logs;
    const ResultRecord r = FqFmPrimeRatio().run(*fx::capture_of(c.measurements), nullptr, {});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(fx::map_values(r, "photosynthesis.fqfm_yield"), std::vector<float>{c.value});
    EXPECT_TRUE(logs.has("DEBUG", "Fq'Fm' Using measurement type: " + c.type));
  }
  EXPECT_EQ(FqFmPrimeRatio().run(*fx::capture_of({{"PMD", {}}}), nullptr, {}).error,
            "Required bands (Fs', Fm') not found. Need one of: PMT, PSL, PML, NPQ. Available: PMD");
}

}  // namespace
}  // namespace vx

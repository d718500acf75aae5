/*
 * Checks PhiNPQ, taken per pixel as 1 - Fq'/Fm' - PhiNO. The first test feeds one-pixel maps
 * straight to the map function. The second goes through run() with earlier results that grow from
 * none to a usable pair and then to a pair of unlike shapes, so that input checking, calculation
 * and the caught exception are reached in turn.
 */
#include "operations/result/photosynthesis/yield_npq.h"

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
using fx::values_of;

const std::string kKey = "photosynthesis.yield_npq";
const std::string kFqFm = "photosynthesis.fqfm_yield";
const std::string kYieldNo = "photosynthesis.yield_no";

TEST(YieldNpq, Formula) {
  // The first row gives 1 - 0.5 - 0.2 = 0.3 and the third 1 - 0.8 - 0.5 = -0.3, which is not
  // clamped. A NaN or infinite input gives 0.0.
  const struct {
    float fq_fm, yield_no, expected;
  } cases[] = {
      {0.5f, 0.2f, 0.3f},  {0.7f, 0.0f, 0.3f},  // a PhiNO replaced by 0.0
      {0.8f, 0.5f, -0.3f},                      // above 1 together: kept
      {kNaN, 0.2f, 0.0f},  {0.5f, kInf, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(values_of(YIELD_NPQ::yield_npq_map(f32({c.fq_fm}), f32({c.yield_no})))[0],
                    c.expected);
  }
}

TEST(YieldNpq, MissingInputs) {
  const ResultRecord fq_fm = fx::map_record(kFqFm, f32({0.5f}));
  const ResultRecord yield_no = fx::map_record(kYieldNo, f32({0.2f}));
  const ResultMap empty;
  const ResultMap only_fq_fm = fx::results_of({{kFqFm, fq_fm}});
  const ResultMap failed = fx::results_of({{kFqFm, fq_fm}, {kYieldNo, ResultRecord::failure("x")}});
  const std::string missing = "Missing required previous results to calculate PhiNPQ.";
  const auto cap = fx::capture_of({{"PMT", {}}});
  EXPECT_EQ(YIELD_NPQ().run(*cap, nullptr, {}).error, missing);
  EXPECT_EQ(YIELD_NPQ().run(*cap, &empty, {}).error, missing);
  EXPECT_EQ(YIELD_NPQ().run(*cap, &only_fq_fm, {}).error, missing);
  // The PhiNO key is present, so the check for missing results passes; its record is a failure
  // without an image, which brings the second message.
  EXPECT_EQ(YIELD_NPQ().run(*cap, &failed, {}).error,
            "Required images (Fq'/Fm' or PhiNO) not found in previous results.");

  const ResultMap both = fx::results_of({{kFqFm, fq_fm}, {kYieldNo, yield_no}});
  const ResultRecord r = YIELD_NPQ().run(*cap, &both, {});
  ASSERT_FALSE(r.error);
  EXPECT_FLOAT_EQ(fx::map_values(r, kKey)[0], 0.3f);

  // Maps of two shapes: the prefixed record, and the failure attached to
  // the fixed log line.
  const ResultMap mismatched =
      fx::results_of({{kFqFm, fq_fm}, {kYieldNo, fx::map_record(kYieldNo, f32({0.2f, 0.1f}))}});
  test::LogCapture logs;
  const ResultRecord bad = YIELD_NPQ().run(*cap, &mismatched, {});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(*bad.error,
            "Exception during PhiNPQ calculation: Input image 1 (1, 1) and input image 2 (1, 2) "
            "differ in shape");
  // The size is asserted first because the next check indexes entry 0.
  ASSERT_EQ(fx::warnings_and_errors(logs).size(), 1u);
  EXPECT_EQ(
      fx::warnings_and_errors(logs)[0].rfind("ERROR: Error occurred during PhiNPQ calculation:", 0),
      0u);
}

}  // namespace
}  // namespace vx

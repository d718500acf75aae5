/*
 * Runs the Alpha operation on one-row images whose results can be worked out by hand. The first
 * tests call the static calculation directly for values, element types and non-finite input. The
 * later ones go through run() and read back the metric, table, picture and data image it leaves in
 * the record. The last test covers the failure path, where the record carries an error text.
 */
#include "operations/result/spectral/alpha.h"

#include <gtest/gtest.h>

#include <limits>

#include "operations/result/band_fixture.h"

namespace vx {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two bands go in as the third argument, with no measurement in the first, because a colour
// capture alone does not supply FarRed, as the last test shows.
std::shared_ptr<CaptureSet> alpha_capture(const Image& red, const Image& far_red) {
  return test::band_capture({}, "Plant7_A", {{"Red", red}, {"FarRed", far_red}});
}

TEST(Alpha, Values) {
  // 30 / 60 -> 0.5; Red 0 -> 1; FarRed 0 -> 1 whatever Red; 90 / 60 -> -0.5.
  const Image alpha =
      Alpha::_calculate_alpha(test::row_u16({30, 0, 500, 90}), test::row_u16({60, 60, 0, 60}));
  ASSERT_EQ(alpha.dtype(), DType::Float64);
  EXPECT_EQ(test::values_of(alpha), (std::vector<double>{0.5, 1.0, 1.0, -0.5}));
}

TEST(Alpha, ElementTypeOfTheQuotient) {
  struct Case {
    DType red, far_red, out;
  };
  // A UInt16 value fits a float32 exactly, so it does not widen the result; an Int32 may not fit,
  // so paired with Float32 it gives Float64.
  for (const Case c : {Case{DType::UInt16, DType::UInt16, DType::Float64},
                       Case{DType::Float32, DType::Float32, DType::Float32},
                       Case{DType::Float32, DType::UInt16, DType::Float32},
                       Case{DType::Int32, DType::Float32, DType::Float64},
                       Case{DType::Float64, DType::Float32, DType::Float64}}) {
    const Image a =
        Alpha::_calculate_alpha(test::image_of(c.red, {{30}}), test::image_of(c.far_red, {{60}}));
    EXPECT_EQ(a.dtype(), c.out);
    EXPECT_EQ(a.at(0, 0), 0.5);
  }
}

TEST(Alpha, NoNaNOrInfinityInTheImage) {
  // The third pixel has finite inputs, but 1e38 / 1e-38 overflows float32, so it checks the
  // quotient and not just the bands.
  const Image red = test::image_of(DType::Float32, {{kNaN, 1.0, 1e38}});
  const Image far_red = test::image_of(DType::Float32, {{2.0, kNaN, 1e-38}});
  EXPECT_EQ(test::values_of(Alpha::_calculate_alpha(red, far_red)),
            (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(Alpha, RunOverZeroToOne) {
  const auto capture = alpha_capture(test::row_u16({30, 500, 90}), test::row_u16({60, 0, 60}));
  const ResultRecord r = Alpha().run(*capture, nullptr, {});
  ASSERT_FALSE(r.error) << *r.error;
  // (0.5 + 1.0 - 0.5) / 3 = 0.333, so the value below the histogram range still counts in the
  // average.
  EXPECT_EQ(test::metric(r, "spectral.alpha.average"), 0.333);
  const TableRows& rows = test::csv_rows(r);
  // A header row and 256 bins; the first bin ends at 1 / 256 = 0.0039.
  ASSERT_EQ(rows.size(), 257u);
  EXPECT_EQ(rows[1][1], Value("0.0039"));
  std::vector<int> counts = test::counts_of(rows);
  EXPECT_EQ(counts[128], 1);  // 0.5
  EXPECT_EQ(counts[255], 1);  // 1.0 in the closed last bin; -0.5 nowhere
  EXPECT_TRUE(test::has_image(r, "alpha_index_histogram"));
  EXPECT_TRUE(r.data->at("spectral.alpha")
                  .equals(Alpha::_calculate_alpha(test::row_u16({30, 500, 90}),
                                                  test::row_u16({60, 0, 60}))));
}

TEST(Alpha, NoMeasurementOfThisSystemHoldsFarRed) {
  const auto colour = test::band_capture({{"CLR", {{"Red", test::row_u16({1})}}}});
  EXPECT_EQ(*Alpha().run(*colour, nullptr, {}).error,
            "Failed to calculate Alpha index: \"Band 'FarRed' not found\"");
}

}  // namespace
}  // namespace vx

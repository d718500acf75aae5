/*
 * Checks the table that IndividualSpotData builds from spot data found in the capture's metadata.
 * spot() and spray() build that data, spot_capture() stores it under "spray_spot_data" beside an
 * optional mask, and run() executes the operation. Pixel areas are counted from the label image
 * inside the mask, while centroids and signals are taken from the stored spots. The tests cover
 * the rows, log lines, error records and class attributes.
 */
#include "operations/result/generic/spot_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operations/result/band_fixture.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using ::testing::StartsWith;

Value spot(int64_t label, double cx, double cy, double signal) {
  ValueMap m;
  m["label"] = label;
  m["centroid_x"] = cx;
  m["centroid_y"] = cy;
  m["mean_signal"] = signal;
  return Value(m);
}

Value spray(ValueList spots, const Image& labels) {
  ValueMap m;
  m["spots"] = std::move(spots);
  m["labels"] = labels;
  m["calibration_factor"] = 100;
  return Value(m);
}

// Holds 4 pixels of spot 1, 2 of spot 2, 5 of spot 3 and 5 of background, 16 in all; the areas
// expected without a mask rest on these counts.
const test::Rows kLabels = {{1, 1, 1, 1}, {2, 2, 3, 3}, {3, 3, 3, 0}, {0, 0, 0, 0}};
// Ten pixels: three of spot 1 (its fourth is outside), none of spot 2, five
// of spot 3, two of the background.
const test::Rows kMask = {{1, 1, 1, 0}, {0, 0, 1, 1}, {1, 1, 1, 0}, {1, 1, 0, 0}};

std::shared_ptr<CaptureSet> spot_capture(const std::optional<test::Rows>& mask, Value spray_data) {
  auto capture = test::band_capture({{"GFP", {{"GFP", Image::zeros(4, 4, DType::UInt16)}}}});
  if (mask) capture = capture->apply_mask(test::image_of(DType::Bool, *mask));
  // Written after masking, because apply_mask hands back the capture to go on with and the data
  // must sit on the one returned.
  capture->operation_metadata()["spray_spot_data"] = std::move(spray_data);
  return capture;
}

// The keyword "x" is not a declared parameter, so the runs through here also show that it is
// ignored.
ResultRecord run(const CaptureSet& c) { return IndividualSpotData().run(c, nullptr, {{"x", 1}}); }

const ValueList kHeader = {"roi_area_pixels", "spot_centroid_x", "spot_centroid_y",
                           "spot_area_pixels", "spot_mean_signal"};

TEST(IndividualSpotData, OneRowPerSpotInsideTheMask) {
  const ValueList spots = {spot(1, 12.345, 12.25, 101.256), spot(2, 1, 1, 5),
                           spot(3, 2.0, 7.55, 0.125)};
  test::LogCapture log;
  const ResultRecord r =
      run(*spot_capture(kMask, spray(spots, test::image_of(DType::Int32, kLabels))));
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(r.agg_roi_batch);
  // Stored centroids and signals, rounded half to even on the stored value.
  const TableRows expected = {kHeader, {10, 12.3, 12.2, 3, 101.26}, {10, 2.0, 7.5, 5, 0.12}};
  // Spot 2 has no pixel inside the mask and gets no row. 12.25 and 0.125 are exact ties and go to
  // the even digit, 12.2 and 0.12; 7.55 is stored slightly below its decimal value and becomes
  // 7.5.
  EXPECT_EQ(*r.agg_roi_batch, expected);
  EXPECT_TRUE((*r.agg_roi_batch)[1][0].is_int());
  EXPECT_TRUE((*r.agg_roi_batch)[1][3].is_int());
  EXPECT_TRUE(log.has("INFO", "IndividualSpotData: Exporting 2 spots for region"));
  EXPECT_FALSE(r.metrics || r.images || r.data);
}

TEST(IndividualSpotData, WithoutMaskEveryLabelledSpot) {
  // Spot 9 has no pixel anywhere; 8-bit labels count like any whole numbers.
  const ValueList spots = {spot(3, 0, 0, 1), spot(9, 0, 0, 1), spot(1, 0, 0, 1), spot(2, 0, 0, 1)};
  const ResultRecord r =
      run(*spot_capture(std::nullopt, spray(spots, test::image_of(DType::UInt8, kLabels))));
  ASSERT_FALSE(r.error) << *r.error;
  const TableRows expected = {
      kHeader, {16, 0.0, 0.0, 5, 1.0}, {16, 0.0, 0.0, 4, 1.0}, {16, 0.0, 0.0, 2, 1.0}};
  // The region is the whole image of 16 pixels. Rows follow the order of the spot list, 3, 1, 2,
  // and not the label order; spot 9 is dropped.
  EXPECT_EQ(*r.agg_roi_batch, expected);

  test::LogCapture log;
  const ResultRecord none =
      run(*spot_capture(kMask, spray({}, test::image_of(DType::Int32, kLabels))));
  // An empty spot list is no failure: the table is the header alone.
  EXPECT_EQ(*none.agg_roi_batch, TableRows{kHeader});
  EXPECT_TRUE(log.has("INFO", "IndividualSpotData: Exporting 0 spots for region"));
}

TEST(IndividualSpotData, Failures) {
  auto bare = test::band_capture({{"GFP", {{"GFP", Image::zeros(4, 4, DType::UInt16)}}}});
  // Absent spot data gives this text as it stands; the failures in the table below carry a prefix.
  EXPECT_EQ(run(*bare).error,
            std::optional<std::string>(
                "Individual Spot Data requires 'Spray Spot Analysis' mask operation in workflow "
                "to provide pre-computed spot data."));

  const Image labels = test::image_of(DType::Int32, kLabels);
  const ValueList one = {spot(1, 0, 0, 1)};
  ValueMap no_signal = spot(1, 0, 0, 1).as_map();
  no_signal.erase("mean_signal");
  const test::Rows mask5(5, std::vector<double>(5, 1));
  struct Case {
    const char* what;
    std::shared_ptr<CaptureSet> capture;
    std::string error;
  };
  // Float64 labels are refused although these values are all whole: the element type decides. The
  // text-label spot has no centroid or signal either, yet the error names the label, so the label
  // is checked first.
  const std::vector<Case> cases = {
      {"real labels", spot_capture(kMask, spray(one, test::image_of(DType::Float64, kLabels))),
       "Label image must hold whole numbers, got float64"},
      {"mask of another shape",
       [&] {
         // Built by hand because spot_capture() uses a 4 x 4 image, and this case needs a 5 x 5
         // mask beside 4 x 4 labels.
         auto c = test::band_capture({{"GFP", {{"GFP", Image::zeros(5, 5, DType::UInt16)}}}})
                      ->apply_mask(test::image_of(DType::Bool, mask5));
         c->operation_metadata()["spray_spot_data"] = spray(one, labels);
         return c;
       }(),
       "The label image (4, 4) and the mask (5, 5) differ in shape"},
      {"missing signal", spot_capture(kMask, spray({Value(no_signal)}, labels)), "'mean_signal'"},
      {"text label", spot_capture(kMask, spray({Value(ValueMap{{"label", "1"}})}, labels)),
       "Spot label must be a whole number, got a text"},
      // Label 0 is the background: it would count every pixel outside the spots.
      {"background label", spot_capture(kMask, spray({spot(0, 0, 0, 1)}, labels)),
       "Spot label must be 1 or more, got 0"},
      {"negative label inside the mask",
       spot_capture(
           kMask,
           spray(one, test::image_of(DType::Int16,
                                     {{-1, 1, 1, 1}, {2, 2, 3, 3}, {3, 3, 3, 0}, {0, 0, 0, 0}}))),
       "Spot labels must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    const ResultRecord r = run(*c.capture);
    // The record carries the prefixed text, the log the bare one after the class name. An unset
    // error becomes an empty string and fails the comparison.
    EXPECT_EQ(r.error.value_or(""), "Failed to export individual spot data: " + c.error);
    EXPECT_FALSE(r.agg_roi_batch);
    EXPECT_TRUE(log.has("ERROR", "IndividualSpotData: Error - " + c.error));
  }
}

TEST(IndividualSpotData, ClassAttributes) {
  const OperationClass& cls = operation_class_of<IndividualSpotData>();
  EXPECT_EQ(cls.attributes()._operation_key, std::optional<std::string>("generic.spot_table"));
  EXPECT_EQ(cls.attributes()._required_measurements, RequiredMeasurements::any({"GFP", "UV1"}));
  EXPECT_EQ(cls.attributes()._requires_mask_operation,
            std::optional<std::vector<std::string>>(
                {"spray_spot_analysis_with_gfp", "spray_spot_analysis_with_uv1"}));
  EXPECT_TRUE(cls.get_parameters().empty());
}

}  // namespace
}  // namespace vx

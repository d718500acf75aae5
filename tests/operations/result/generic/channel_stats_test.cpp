/*
 * Runs two twin operations on small in-memory captures and compares the average and standard
 * deviation they report for each image. The helpers masked_run and whole_run hide the unused
 * arguments, and results are read back by a metric name built from operation key, measurement,
 * image and figure, joined by dots. The cases go from plain numbers through NaN, colour and
 * skipped images to runs that end in an error. Such an error arrives in the record's error field
 * and not as an exception, so the failing cases read that field.
 */
#include "operations/result/generic/channel_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operations/result/band_fixture.h"
#include "operations/result/generic/channel_stats_masked.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using ::testing::StartsWith;

constexpr const char* kMaskedKey = "generic.masked_input_image_statistics";
constexpr const char* kWholeKey = "generic.input_image_statistics_no_mask";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

ResultRecord masked_run(const CaptureSet& c) {
  return MaskedInputImageStatistics().run(c, nullptr, {});
}
ResultRecord whole_run(const CaptureSet& c) {
  return UnmaskedInputImageStatistics().run(c, nullptr, {});
}

// Keeps the sequence in which metrics_of yields the metrics, so comparing the returned list checks
// their order as well as their names.
std::vector<std::string> keys_of(const ResultRecord& r) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : test::metrics_of(r)) keys.push_back(k);
  return keys;
}

TEST(InputImageStatistics, WholeImageAndMaskedAverages) {
  const Image image = test::u16({{1, 2}, {3, 4}});
  const auto capture = test::band_capture({{"CLR", {{"Red", image}}}});
  const ResultRecord whole = whole_run(*capture);
  EXPECT_EQ(test::metric(whole, std::string(kWholeKey) + ".CLR.Red.average"), 2.5);
  // The deviation divides by the full pixel count: the squared distances 2.25, 0.25, 0.25 and 2.25
  // sum to 5, 5 / 4 is 1.25, and its root 1.11803 is reported to three decimals.
  EXPECT_EQ(test::metric(whole, std::string(kWholeKey) + ".CLR.Red.std"), 1.118);

  // apply_mask zeroes the second row: the masked twin counts the first row
  // only, the whole-image twin counts the zeros.
  const auto masked = capture->apply_mask(test::image_of(DType::Bool, {{1, 1}, {0, 0}}));
  const ResultRecord m = masked_run(*masked);
  EXPECT_EQ(test::metric(m, std::string(kMaskedKey) + ".CLR.Red.average"), 1.5);
  EXPECT_EQ(test::metric(m, std::string(kMaskedKey) + ".CLR.Red.std"), 0.5);
  // The two zeroed pixels take part here: (1 + 2 + 0 + 0) / 4 is 0.75.
  EXPECT_EQ(test::metric(whole_run(*masked), std::string(kWholeKey) + ".CLR.Red.average"), 0.75);

  // A mask without a set pixel counts every pixel.
  const auto unset = capture->apply_mask(Image::zeros(2, 2, DType::Bool));
  EXPECT_EQ(test::metric(masked_run(*unset), std::string(kMaskedKey) + ".CLR.Red.average"),
            test::metric(whole_run(*unset), std::string(kWholeKey) + ".CLR.Red.average"));
}

TEST(InputImageStatistics, NaNValuesAndPooledChannels) {
  // SPC stands before CLR and NIR before Blank, neither in alphabetical order, so the key list at
  // the end can tell capture order from sorting.
  const auto capture = test::band_capture(
      {{"SPC",
        {{"NIR", test::image_of(DType::Float32, {{1, kNaN, 3}})},
         {"Blank", test::image_of(DType::Float64, {{kNaN, kNaN}})}}},
       {"CLR",
        {{"RGB", Image(cv::Mat(1, 2, CV_32FC3, cv::Scalar(0.0f, 1.0f, 2.0f)), DType::Float32)}}}});
  const ResultRecord r = whole_run(*capture);
  const std::string p = std::string(kWholeKey);
  // NaN is left out of both the sum and the count: 1 and 3 give a mean of 2 and a deviation of 1,
  // while dividing by all three pixels would give 1.33.
  EXPECT_EQ(test::metric(r, p + ".SPC.NIR.average"), 2.0);
  EXPECT_EQ(test::metric(r, p + ".SPC.NIR.std"), 1.0);
  // With no number left the metrics are still written, as NaN. They need isnan because NaN
  // compares unequal even to itself.
  EXPECT_TRUE(std::isnan(test::metric(r, p + ".SPC.Blank.average")));
  EXPECT_TRUE(std::isnan(test::metric(r, p + ".SPC.Blank.std")));
  // One pair for the colour picture, its channels pooled.
  EXPECT_EQ(test::metric(r, p + ".CLR.RGB.average"), 1.0);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{p + ".SPC.NIR.average", p + ".SPC.NIR.std",
                                                  p + ".SPC.Blank.average", p + ".SPC.Blank.std",
                                                  p + ".CLR.RGB.average", p + ".CLR.RGB.std"}));
}

TEST(InputImageStatistics, CurvePicturesAndEmptyImagesPassedOver) {
  const Image picture = Image::zeros(4, 4, DType::UInt8, 3);
  // A curve picture is recognised by the word "visualisation" in its image name, at the start or
  // the end and in upper, lower or mixed case. Fm is passed over for another reason, being empty,
  // and leaves a warning.
  const auto capture = test::band_capture(
      {{"PSD", {{"Curve VISUALISATION", picture}, {"Fm", Image()}, {"F0", test::u16({{5}})}}},
       {"CHL", {{"visualisation of chl", picture}}}});
  test::LogCapture log;
  const ResultRecord r = whole_run(*capture);
  const std::string p = std::string(kWholeKey);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{p + ".PSD.F0.average", p + ".PSD.F0.std"}));
  EXPECT_TRUE(
      log.has("WARNING", "Image Fm in measurement PSD is None, skipping statistics calculation."));

  const auto only_pictures = test::band_capture({{"CHL", {{"Visualisation", picture}}}});
  const ResultRecord empty = whole_run(*only_pictures);
  // Skipping every image is no error: the metrics are present but empty. The ASSERT has to come
  // first because the next line dereferences them.
  ASSERT_TRUE(empty.metrics);
  EXPECT_TRUE(empty.metrics->empty());
}

TEST(InputImageStatistics, Failures) {
  const auto none = test::band_capture({});
  EXPECT_EQ(*whole_run(*none).error, "No measurements found in capture");
  // This capture lacks a mask as well, so the masked run must look for measurements before it
  // looks for the mask.
  EXPECT_EQ(*masked_run(*none).error, "No measurements found in capture");

  const auto unmasked = test::band_capture({{"CLR", {{"Red", test::u16({{1, 2}})}}}});
  EXPECT_EQ(*masked_run(*unmasked).error, "Mask not found in capture");
  EXPECT_FALSE(whole_run(*unmasked).error);

  // An image of another size than the mask ends the whole masked run.
  Image mask = Image::zeros(20, 20, DType::Bool);
  // The 25 set pixels matter, since a mask without a set pixel would count every pixel.
  mask.mutable_mat()(cv::Rect(0, 0, 5, 5)).setTo(1);
  const Image small = Image::zeros(10, 10, DType::UInt16);
  auto masked = test::band_capture({{"CLR", {{"Red", Image::zeros(20, 20, DType::UInt16)}}}})
                    ->apply_mask(mask);
  // The masked copy (its own measurement) gets an image of another size.
  const_cast<Measurement&>(*masked->get_measurement("CLR")).images()["Small"] = small;
  const ResultRecord failed = masked_run(*masked);
  EXPECT_THAT(failed.error.value_or(""),
              StartsWith("Failed to calculate input image statistics: "));
  // Red fits the mask, yet its figures are not handed back either: a failed run returns no partial
  // metrics.
  EXPECT_FALSE(failed.metrics);
  const auto mixed = test::band_capture(
      {{"CLR", {{"Red", Image::zeros(20, 20, DType::UInt16)}, {"Small", small}}}});
  // Without a mask there is no common size to keep, so 20 x 20 and 10 x 10 images can share a
  // measurement.
  const ResultRecord whole = whole_run(*mixed);
  EXPECT_EQ(test::metric(whole, std::string(kWholeKey) + ".CLR.Small.average"), 0.0);
}

TEST(InputImageStatistics, ClassAttributes) {
  const OperationClass& masked = operation_class_of<MaskedInputImageStatistics>();
  const OperationClass& whole = operation_class_of<UnmaskedInputImageStatistics>();
  EXPECT_EQ(masked.attributes()._requires_mask_operation,
            std::optional<std::vector<std::string>>({"*"}));
  // An absent value differs from a list here: the masked twin declares one entry, while this one
  // declares nothing.
  EXPECT_FALSE(whole.attributes()._requires_mask_operation);
  EXPECT_FALSE(masked.attributes()._required_measurements);
  EXPECT_TRUE(masked.get_parameters().empty());
  EXPECT_EQ(whole.attributes()._display_name,
            std::optional<std::string>("Input Image Statistics (Unmasked)"));
}

}  // namespace
}  // namespace vx

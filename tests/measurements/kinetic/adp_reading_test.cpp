/*
 * Fluorescence series of constant frames are loaded as ADPMeasurement, and the metadata and curve
 * picture are checked against values computed by hand. The fixture writes the frames to disk
 * through KineticTest::write() and builds the measurement from the resulting header and frame
 * file. Further tests mask or crop the loaded series and compare the redrawn picture with one
 * drawn directly from the expected means. Metadata describes the whole frames and stays as loaded
 * under a mask, while the picture follows the mask.
 */
#include "measurements/kinetic/adp_reading.h"

#include <gtest/gtest.h>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "support/fake_measurements.h"

namespace vx {
namespace {

using Strings = std::vector<std::string>;

// Constant frames of the given values.
std::vector<cv::Mat> frames_of(const std::vector<int>& values, int rows = 2, int cols = 2) {
  // Since a frame is constant, its mean equals the listed value exactly, and the tests can compare
  // doubles without a tolerance.
  std::vector<cv::Mat> out;
  for (int v : values) out.push_back(test::constant_frame(rows, cols, v));
  return out;
}

class AdpReading : public test::kinetic::KineticTest {
 protected:
  // An empty list is allowed: write() then uses its default frame size for the header. No extra
  // header lines are passed, as these tests need none.
  std::unique_ptr<ADPMeasurement> load(std::vector<cv::Mat> frames) {
    const auto cap = write("ADP", {}, std::move(frames));
    return std::make_unique<ADPMeasurement>(cap.frame_path, cap.header, &logger);
  }
};

void expect_picture(const Measurement& m) {
  // ASSERT_EQ leaves only this helper on failure, not the calling test; it guards the lookup
  // below.
  ASSERT_EQ(m.images().size(), 1u);
  const Image& picture = m.images().at("Curve visualisation");
  EXPECT_EQ(picture.dtype(), DType::UInt8);
  EXPECT_EQ(picture.shape_text(), "(600, 900, 3)");
}

TEST_F(AdpReading, SeriesMetadata) {
  struct Case {
    std::vector<int> values;
    int64_t peak_index;
    double auc;
  };
  // AUC is the trapezoid sum with a step of 1 between frames: for 5, 9, 3, 9 it is (5+9)/2 +
  // (9+3)/2 + (3+9)/2 = 19. The peak index is that of the first maximum, so 1 and not 3. A single
  // frame has no interval, hence 0.0.
  const Case cases[] = {
      {{5, 9, 3, 9}, 1, 7.0 + 6.0 + 6.0},  // the first of two peaks
      {{10, 20}, 1, 15.0},
      {{42}, 0, 0.0},
  };
  for (const Case& c : cases) {
    auto m = load(frames_of(c.values));
    const ValueMap& md = m->metadata();
    EXPECT_EQ(test::kinetic::metadata_keys(md),
              (Strings{"Number of frames", "Mean fluorescences", "Initial mean", "Final mean",
                       "Peak frame index", "Peak mean", "AUC"}));
    ValueList means;
    for (int v : c.values) means.emplace_back(static_cast<double>(v));
    EXPECT_EQ(md.at("Number of frames"), Value(static_cast<int64_t>(c.values.size())));
    EXPECT_EQ(md.at("Mean fluorescences"), Value(means));
    EXPECT_EQ(md.at("Initial mean"), Value(static_cast<double>(c.values.front())));
    EXPECT_EQ(md.at("Final mean"), Value(static_cast<double>(c.values.back())));
    EXPECT_EQ(md.at("Peak frame index"), Value(c.peak_index));
    EXPECT_EQ(md.at("Peak mean"), Value(static_cast<double>(c.values[c.peak_index])));
    EXPECT_EQ(md.at("AUC"), Value(c.auc));
    // The whole series is kept, with no frame set aside as a base frame.
    EXPECT_EQ(m->all_frames()->size(), c.values.size());
    expect_picture(*m);
  }
  // load() clears the logs while writing, so these lines belong to the last case, the one with a
  // single frame.
  EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Loaded 1 raw frames from disk"));
  EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Processing 1 frames"));
  EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement initialized with type: ADP"));
}

TEST_F(AdpReading, NoFramesStillDrawsThePicture) {
  auto m = load({});
  const ValueMap& md = m->metadata();
  EXPECT_EQ(md.at("Number of frames"), Value(0));
  EXPECT_EQ(md.at("Mean fluorescences"), Value(ValueList{}));
  // With no frames these values are null, not zero. AUC differs here from a single frame, where it
  // is 0.0.
  for (const char* key : {"Initial mean", "Final mean", "Peak frame index", "Peak mean", "AUC"})
    EXPECT_TRUE(md.at(key).is_null()) << key;
  EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Loaded 0 raw frames from disk"));
  EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Processing 0 frames"));
  expect_picture(*m);
}

// The fuzzer's switch: the series without its picture, the same metadata.
TEST_F(AdpReading, ThePictureCanBeLeftOut) {
  const auto with_picture = load(frames_of({5, 9, 3}));
  // The switch is static and affects measurements built afterwards. It has to be turned on again,
  // or later tests in the same process would find no picture.
  ADPMeasurement::set_curve_picture_for_testing(false);
  const auto without = load(frames_of({5, 9, 3}));
  ADPMeasurement::set_curve_picture_for_testing(true);
  EXPECT_TRUE(without->images().empty());
  EXPECT_EQ(Value(without->metadata()), Value(with_picture->metadata()));
  // A fresh load confirms that the picture is back after the switch is restored.
  expect_picture(*load(frames_of({5, 9, 3})));
}

TEST_F(AdpReading, MaskRedrawsThePictureFromMaskedMeans) {
  // Frame k: 10 k in the top-left pixel, 1000 elsewhere.
  std::vector<cv::Mat> frames = frames_of({1000, 1000, 1000});
  // The whole-frame means become 750, 752.5 and 755, far from the masked 0, 10 and 20, so a
  // picture drawn from the wrong means would differ.
  for (int k = 0; k < 3; ++k) frames[k].at<uint16_t>(0, 0) = static_cast<uint16_t>(10 * k);
  const auto whole = load(frames);
  const ValueMap metadata = whole->metadata();
  const Image whole_picture = whole->images().at("Curve visualisation");

  struct Case {
    Image mask;
    std::vector<double> means;
  };
  // The first mask picks just the top-left pixel. The second picks none, and the curve is then
  // drawn with 0.0 in place of the NaN that an empty mean would give.
  const Case cases[] = {
      {test::bool_image({{1, 0}, {0, 0}}), {0.0, 10.0, 20.0}},
      {test::bool_image({{0, 0}, {0, 0}}), {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    // Masking changes the measurement, so each case works on its own clone and the original stays
    // unmasked for the next one.
    auto m = whole->clone();
    logs_.clear();
    m->apply_mask_operation(c.mask, "threshold");
    EXPECT_TRUE(m->images()
                    .at("Curve visualisation")
                    .equals(ADPMeasurement::_generate_adp_plot_image(c.means)));
    EXPECT_FALSE(m->images().at("Curve visualisation").equals(whole_picture));
    // The metadata still holds the means of the whole frames; masking redraws only the picture.
    EXPECT_EQ(m->metadata(), metadata);
    EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Processing 3 frames with mask"));
    EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Regenerating curve with mask mean computation"));
    EXPECT_TRUE(logs_.has("INFO", "ADPMeasurement: Regenerated 1 curve visualisation(s)"));
  }

  // Skipped drawing keeps the picture and writes nothing of this class.
  auto skipped = whole->clone();
  logs_.clear();
  // The last argument skips the drawing.
  skipped->apply_mask_operation(cases[0].mask, "threshold", std::nullopt, true);
  EXPECT_TRUE(skipped->images().at("Curve visualisation").equals(whole_picture));
  EXPECT_FALSE(logs_.contains("ADPMeasurement"));

  // A mask of another shape fails the masking.
  auto wrong = whole->clone();
  EXPECT_THROW(wrong->apply_mask_operation(test::bool_image({{1, 1, 1}}), "x"), Error);

  auto bare = whole->clone();
  // Dropping the frames on the clone leaves nothing to average; the call below then warns and
  // returns.
  bare->all_frames().reset();
  logs_.clear();
  // clone() returns the base type, and the cast by reference throws if the copy is not an
  // ADPMeasurement.
  dynamic_cast<ADPMeasurement&>(*bare).generate_curve_visualizations();
  EXPECT_TRUE(logs_.has("WARNING", "ADPMeasurement: Cannot regenerate - all_frames not available"));
}

TEST_F(AdpReading, CropCutsTheFramesAndMaskingUsesThem) {
  std::vector<cv::Mat> frames = frames_of({4, 4}, 3, 3);
  // Only the bottom-right pixel of the second frame differs, so the crop and the mask must both
  // hit it to give 40.
  frames[1].at<uint16_t>(2, 2) = 40;
  CaptureSet::Measurements ms;
  ms["ADP"] = std::shared_ptr<const Measurement>(load(frames));
  const CaptureSet source("A1", nullptr, ms);
  // The crop starts at (1, 1), which moves the pixel at (2, 2) to (1, 1) in the cut frames.
  auto cut = source.crop({{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}});
  const Measurement* m = cut->get_measurement("ADP");
  ASSERT_EQ(m->all_frames()->size(), 2u);
  EXPECT_EQ((*m->all_frames())[1].shape_text(), "(2, 2)");

  // The mask has the size of the cropped frames and selects their pixel (1, 1), giving means 4 and
  // 40. The uncropped 3 x 3 frames would not fit this mask.
  auto masked = cut->apply_mask(test::bool_image({{0, 0}, {0, 1}}));
  EXPECT_TRUE(masked->get_measurement("ADP")
                  ->images()
                  .at("Curve visualisation")
                  .equals(ADPMeasurement::_generate_adp_plot_image({4.0, 40.0})));
}

}  // namespace
}  // namespace vx

/*
 * Writes small captures with a header into a temporary folder, builds the four band measurements
 * from them and compares images, metadata and log records with tables of expected values. Most
 * frames are filled with one value of their own, so an expected mean also tells which frame an
 * image came from. write_capture returns the frame path and header that the constructors take, and
 * the TempDir has to live until the construction is done. Metadata keys are compared as ordered
 * lists, so their order counts as much as their names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "capture/capture_reader.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "measurements/imaging/chl_reading.h"
#include "measurements/imaging/gfp_reading.h"
#include "measurements/imaging/imaging_fixtures.h"
#include "measurements/imaging/rfp_reading.h"
#include "measurements/imaging/spc_reading.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::constant_frame;
using test::image_keys;
using test::metadata_keys;
using test::write_capture;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Each frame holds one value in all its pixels, so its mean is that value: frames({1, 2, 3}) gives
// the means 1, 2 and 3.
std::vector<cv::Mat> frames(std::initializer_list<int> values, int rows = 2, int cols = 3) {
  std::vector<cv::Mat> out;
  for (int v : values) out.push_back(constant_frame(rows, cols, v));
  return out;
}

using Build = std::function<std::unique_ptr<Measurement>(const test::WrittenCapture&)>;

// The factory's result type is the same for each T, so one table can hold the constructors of
// different measurement types. Nothing is constructed until the factory is called with a written
// capture.
template <class T>
Build build() {
  return [](const test::WrittenCapture& w) {
    return std::unique_ptr<Measurement>(std::make_unique<T>(w.frame_path, w.header, &logger));
  };
}

// Images and keys are listed in the order the measurement stores them. The last key must be the
// mean of the last image, because the test looks up keys.back() for it.
struct KeyCase {
  std::string type;
  Build make;
  // For GFP this counts the auto frame too, although the constructor can do without it.
  int frames_needed;
  std::vector<std::string> images;
  std::vector<std::string> keys;
};

TEST(BandReading, ImagesAndMetadataKeysPerType) {
  const std::vector<KeyCase> cases = {
      {"SPC",
       build<SPCMeasurement>(),
       3,
       {"Anthocyanin", "RedEdge", "NIR"},
       {"Shutter Anth", "Shutter FarRed", "Shutter Nir", "Gain Anth", "Gain FarRed", "Gain Nir",
        "Measure power", "Mask level", "Mean Anth", "Mean FarRed", "Mean Nir"}},
      {"GFP",
       build<GFPMeasurement>(),
       3,
       {"FBase", "GFP", "auto"},
       {"Shutter", "Gain", "Measurement Power", "Mask Level", "Calib Factor", "Dark Comp On",
        "Gfp2  Module Added", "FBase Mean", "GFP Mean", "Auto Mean"}},
      {"RFP",
       build<RFPMeasurement>(),
       2,
       {"FBase", "RFP"},
       {"Shutter", "Gain", "MeasPower", "MaskLevel", "RFP_Mean"}},
      {"CHL",
       build<CHLMeasurement>(),
       2,
       {"FBase", "Chlfl"},
       {"Shutter", "Gain", "Measurement Power", "Mask Level", "FBase Mean", "Chlfl Mean"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.type);
    test::TempDir dir;
    std::vector<cv::Mat> fs;
    // SPC gets frames of 100, 200 and 300 and a surplus one of 400, which would show in an image
    // or a mean if it were used.
    for (int i = 0; i < c.frames_needed + 1; ++i) fs.push_back(constant_frame(2, 3, 100 * (i + 1)));
    // One frame more than needed: ignored.
    const auto w = write_capture(dir.path(), c.type, fs);
    // Capturing has to begin before the constructor runs, since the records are compared as a
    // whole list from the first debug line on.
    test::LogCapture logs;
    const auto m = c.make(w);
    EXPECT_EQ(m->type(), c.type);
    EXPECT_EQ(image_keys(*m), c.images);
    EXPECT_EQ(metadata_keys(m->metadata()), c.keys);
    int i = 0;
    // Images come in frame order, so the counter expects 100, 200, 300. It is raised inside the
    // check itself, once per image.
    for (const auto& [name, img] : m->images()) {
      EXPECT_EQ(img.dtype(), DType::UInt16) << name;
      EXPECT_EQ(img.at(1, 2), 100.0 * (++i)) << name;
    }
    // Without header sources: header entries None, means numbers.
    for (const auto& [key, value] : m->metadata()) {
      // The search needs the whole of "Mean": "Measure power" and "MeasPower" do not contain it,
      // so their values must be null.
      const bool mean = key.find("Mean") != std::string::npos;
      EXPECT_EQ(mean, value.is_real()) << key;
      EXPECT_EQ(!mean, value.is_null()) << key;
    }
    // The last image comes from the last frame used: 300 for the three images of SPC, 200 for the
    // two of RFP.
    EXPECT_EQ(m->metadata().at(c.keys.back()), Value(100.0 * c.images.size()));
    const std::string cls = c.type + "Measurement";
    const std::vector<std::string> expected_logs = {
        "DEBUG: Initializing new measurement",
        "INFO: Loaded images for " + cls + ": " + text::text_list(c.images),
        "INFO: " + cls + " initialized with type: " + c.type};
    EXPECT_EQ(logs.records(), expected_logs);
  }
}

// A band's name replaces its label in the shutter, gain and mean keys alike. The third band has no
// name here and keeps "Nir".
TEST(BandReading, SpcLabelsFromTheHeader) {
  test::TempDir dir;
  const auto w = write_capture(dir.path(), "SPC", frames({1, 2, 3}),
                               {{"SpcName1", "550"},
                                {"SpcName2", "550.5"},
                                {"SpcShutter1", "10"},
                                {"SpcGain2", "1.5"},
                                {"SpcMeasPower", "high"}});
  const SPCMeasurement m(w.frame_path, w.header, logger);
  EXPECT_EQ(metadata_keys(m.metadata()),
            (std::vector<std::string>{"Shutter 550", "Shutter 550.5", "Shutter Nir", "Gain 550",
                                      "Gain 550.5", "Gain Nir", "Measure power", "Mask level",
                                      "Mean 550", "Mean 550.5", "Mean Nir"}));
  // Header texts that read as numbers are stored as numbers ("10", "1.5"), while "high" stays a
  // text.
  EXPECT_EQ(m.metadata().at("Shutter 550"), Value(10));
  EXPECT_EQ(m.metadata().at("Gain 550.5"), Value(1.5));
  EXPECT_EQ(m.metadata().at("Measure power"), Value("high"));
  EXPECT_EQ(m.metadata().at("Mean 550.5"), Value(2.0));
}

// Two bands named X write to the same keys. The second write replaces the value but not the
// position: shutter 5 becomes 7, mean 1 becomes 2, and eight of the usual eleven keys remain.
TEST(BandReading, SharedLabelsKeepTheFirstPlaceAndTheLaterValue) {
  test::TempDir dir;
  const auto w = write_capture(
      dir.path(), "SPC", frames({1, 2, 3}),
      {{"SpcName1", "X"}, {"SpcName2", "X"}, {"SpcShutter1", "5"}, {"SpcShutter2", "7"}});
  const SPCMeasurement m(w.frame_path, w.header, logger);
  EXPECT_EQ(metadata_keys(m.metadata()),
            (std::vector<std::string>{"Shutter X", "Shutter Nir", "Gain X", "Gain Nir",
                                      "Measure power", "Mask level", "Mean X", "Mean Nir"}));
  EXPECT_EQ(m.metadata().at("Shutter X"), Value(7));
  EXPECT_EQ(m.metadata().at("Mean X"), Value(2.0));
}

TEST(BandReading, FirstSourceThatIsSetWins) {
  struct Case {
    std::string type;
    Lines lines;
    std::string key;
    Value expected;
  };
  // An empty or zero source is passed over for the next one, but the last source counts as it
  // stands. So SpcShutter1 = 0 alone gives null, while SpcShutterFrames1 = 0 gives 0.
  const std::vector<Case> cases = {
      {"SPC", {{"SpcShutter1", "0"}, {"SpcShutterFrames1", "12"}}, "Shutter Anth", Value(12)},
      {"SPC", {{"SpcShutter1", "0"}}, "Shutter Anth", Value()},
      {"SPC", {{"SpcShutterFrames1", "0"}}, "Shutter Anth", Value(0)},
      {"SPC", {{"SpcGain3", "0.0"}, {"SpcGainFrames3", "2.5"}}, "Gain Nir", Value(2.5)},
      {"CHL", {{"ChlShutter1", "0"}, {"ChlShutterFrames1", "5"}}, "Shutter", Value(5)},
      {"CHL", {{"ChlShutter", "3"}, {"ChlShutter1", "4"}}, "Shutter", Value(3)},
      {"CHL", {{"ChlGain1", "2"}, {"ChlGainFrames1", "9"}}, "Gain", Value(2)},
      {"GFP", {{"GfpShutter", ""}, {"GfpShutterFrames", "8"}}, "Shutter", Value(8)},
      {"GFP", {{"GfpGfp2ModuleAdded", "1"}}, "Gfp2  Module Added", Value(1)},
      {"GFP", {{"GfpCalibFactor", "1.25"}}, "Calib Factor", Value(1.25)},
      {"RFP", {{"RfpGainFrames", "4"}}, "Gain", Value(4)},
      {"RFP", {{"RfpMeasPower", "30"}}, "MeasPower", Value(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.key);
    test::TempDir dir;
    const auto w = write_capture(dir.path(), c.type, frames({1, 2, 3}), c.lines);
    std::unique_ptr<Measurement> m;
    // A type added to the table needs its own line here; without one, m stays null and the lookup
    // below dereferences it.
    if (c.type == "SPC") m = build<SPCMeasurement>()(w);
    if (c.type == "CHL") m = build<CHLMeasurement>()(w);
    if (c.type == "GFP") m = build<GFPMeasurement>()(w);
    if (c.type == "RFP") m = build<RFPMeasurement>()(w);
    EXPECT_EQ(m->metadata().at(c.key), c.expected);
  }
}

TEST(BandReading, GfpWithoutTheAutoFrameUsesZeros) {
  test::TempDir dir;
  // The size differs from the 2 x 3 default of frames(), so a zero plane of that default size
  // would fail the checks below.
  const auto w = write_capture(dir.path(), "GFP", frames({100, 200}, 4, 5), {}, 4, 5);
  test::LogCapture logs;
  const GFPMeasurement m(w.frame_path, w.header, logger);
  const Image& autofl = m.images().at("auto");
  EXPECT_EQ(autofl.dtype(), DType::UInt16);
  EXPECT_EQ(autofl.rows(), 4);
  EXPECT_EQ(autofl.cols(), 5);
  EXPECT_EQ(cv::countNonZero(autofl.mat()), 0);
  // The mean is taken over the substituted zeros, so it is the number 0.0 and not null.
  EXPECT_EQ(m.metadata().at("Auto Mean"), Value(0.0));
  EXPECT_EQ(m.metadata().at("GFP Mean"), Value(200.0));
  const std::vector<std::string> expected = {
      "DEBUG: Initializing new measurement",
      "WARNING: GFPMeasurement: Auto channel not found in DAT file, using zeros as fallback",
      "INFO: Loaded images for GFPMeasurement: ['FBase', 'GFP', 'auto']",
      "INFO: GFPMeasurement initialized with type: GFP"};
  EXPECT_EQ(logs.records(), expected);
}

TEST(BandReading, TooFewFramesFailTheConstructor) {
  struct Case {
    std::string type;
    Build make;
    std::vector<cv::Mat> frames;
  };
  // Each capture is one frame short of what its type needs, and the last one has no frames at all.
  // GFP needs two, because zeros replace a missing auto frame but not a missing GFP frame.
  const std::vector<Case> cases = {
      {"GFP", build<GFPMeasurement>(), frames({1})},
      {"RFP", build<RFPMeasurement>(), frames({1})},
      {"CHL", build<CHLMeasurement>(), frames({1})},
      {"SPC", build<SPCMeasurement>(), frames({1, 2})},
      {"CHL", build<CHLMeasurement>(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.frames.size()));
    test::TempDir dir;
    const auto w = write_capture(dir.path(), c.type, c.frames);
    EXPECT_THROW(c.make(w), IndexError);
  }
}

TEST(BandReading, MeansOverAMask) {
  test::TempDir dir;
  const auto w = write_capture(
      dir.path(), "CHL",
      {test::frame(2, 3, [](int r, int c) { return 10 * (3 * r + c); }), constant_frame(2, 3, 7)});
  const CHLMeasurement m(w.frame_path, w.header, logger);
  EXPECT_EQ(m.metadata().at("FBase Mean"), Value(25.0));  // 0, 10, ..., 50

  // The mask selects two of the six pixels, those holding 10 and 50.
  Image mask = Image::zeros(2, 3, DType::Bool);
  mask.mutable_mat().at<uint8_t>(0, 1) = 1;
  mask.mutable_mat().at<uint8_t>(1, 2) = 1;
  const auto [images, masked] = m._load_images(mask);
  EXPECT_EQ(masked.at("FBase Mean"), Value(30.0));  // (10 + 50) / 2
  EXPECT_EQ(masked.at("Chlfl Mean"), Value(7.0));
  // The mask narrows the means but leaves the returned images whole.
  EXPECT_TRUE(images.at("FBase").equals(m.images().at("FBase")));

  // A mask that selects nothing leaves no pixels to average: the means become NaN, not 0, and
  // nothing is thrown.
  const auto [unused, none] = m._load_images(Image::zeros(2, 3, DType::Bool));
  EXPECT_TRUE(std::isnan(none.at("FBase Mean").as_real()));
  EXPECT_TRUE(std::isnan(none.at("Chlfl Mean").as_real()));
  // Metadata is never recomputed by masking.
  std::unique_ptr<Measurement> copy = m.clone();
  copy->apply_mask_operation(mask, "box");
  // Still 150 / 6 over all six pixels, not the 30 of the two selected ones.
  EXPECT_EQ(copy->metadata().at("FBase Mean"), Value(25.0));
  EXPECT_EQ(copy->images().at("FBase").at(0, 0), 0.0);
  // This pixel lies inside the mask and keeps its count.
  EXPECT_EQ(copy->images().at("FBase").at(1, 2), 50.0);
}

}  // namespace
}  // namespace vx

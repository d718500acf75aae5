/*
 * Checks the colour measurement in two ways: the static conversion of 16-bit channels to hue,
 * saturation and value is called directly, and the whole reading is built from a capture written
 * to a temporary folder. For the second way the fixture writes the header and frame file, empties
 * the log and constructs the measurement, and the tests then compare its images, metadata and log
 * records. Key lists are compared in stored order, so a reordering of images or metadata fails
 * here just as a missing entry does.
 */
#include "measurements/imaging/clr_reading.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "measurements/imaging/imaging_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::constant_frame;
using test::image_keys;
using test::metadata_keys;
using test::u16;
using test::write_capture;

// Compared with image_keys, which walks the image map in its own order, so this list fixes the
// order as well as the names.
const std::vector<std::string> kImageNames = {"Red",   "Green", "Blue", "Hue", "Saturation",
                                              "Value", "L",     "A",    "B",   "RGB"};

// One flat frame for each value. The order of the values is the channel order: red, green, blue.
std::vector<cv::Mat> uniform(std::initializer_list<int> values, int rows = 2, int cols = 3) {
  std::vector<cv::Mat> out;
  for (int v : values) out.push_back(constant_frame(rows, cols, v));
  return out;
}

TEST(ClrHsvClassic, SinglePixels) {
  struct Case {
    uint16_t r, g, b;
    float hue, saturation;
  };
  // Worked hues: (800, 400, 0) gives 60 * 400 / 800 = 30, (0, 400, 800) gives 240 - 60 * 400 / 800
  // = 210, and (4095, 0, 1) gives 360 - 60 / 4095 = 359.985, just below the wrap to 0. Grey and
  // black have no hue or saturation and must give 0 for both.
  const std::vector<Case> cases = {
      {4095, 0, 0, 0.0f, 1.0f},      {0, 4095, 0, 120.0f, 1.0f},    {0, 0, 4095, 240.0f, 1.0f},
      {4095, 4095, 0, 60.0f, 1.0f},  {4095, 0, 4095, 300.0f, 1.0f}, {800, 400, 0, 30.0f, 1.0f},
      {0, 400, 800, 210.0f, 1.0f},   {500, 500, 500, 0.0f, 0.0f},   {0, 0, 0, 0.0f, 0.0f},
      {0, 4095, 4095, 180.0f, 1.0f}, {4095, 0, 1, 359.985f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
    const auto [h, s, v] =
        CLRMeasurement::rgb16_to_hsv_classic(u16({{c.r}}), u16({{c.g}}), u16({{c.b}}));
    ASSERT_EQ(h.dtype(), DType::Float32);
    EXPECT_NEAR(h.at(0, 0), c.hue, 1e-3);
    EXPECT_FLOAT_EQ(static_cast<float>(s.at(0, 0)), c.saturation);
    const float top = static_cast<float>(std::max({c.r, c.g, c.b}));
    // Value is taken over 65535 unless the caller gives another full scale, so a 12-bit maximum of
    // 4095 comes out near 0.0625 and not 1.
    EXPECT_EQ(static_cast<float>(v.at(0, 0)), top / 65535.0f);
  }
}

TEST(ClrHsvClassic, FactorsScaleTheChannels) {
  // Red weighted down to below green: green becomes the largest channel.
  const auto [h, s, v] = CLRMeasurement::rgb16_to_hsv_classic(
      u16({{1000}}), u16({{600}}), u16({{0}}), 0.5, 1.0, 1.0, 4095.0, 1.0);
  EXPECT_FLOAT_EQ(static_cast<float>(v.at(0, 0)), 600.0f / 4095.0f);
  // Red counts as 1000 * 0.5 = 500 against green 600 and blue 0, so the hue is 60 * (2 - 500 /
  // 600) = 70 degrees.
  EXPECT_NEAR(h.at(0, 0), 60.0 * (2.0 - 500.0 / 600.0), 1e-3);
  // Channels of different sizes are refused with an exception.
  EXPECT_THROW(CLRMeasurement::rgb16_to_hsv_classic(u16({{1, 2}}), u16({{1}}), u16({{1}})),
               ValueError);
}

class ClrReading : public ::testing::Test {
 protected:
  // The sizes go into the header and are not taken from the frames, so a test with frames other
  // than 2 x 3 must pass rows and cols too.
  std::unique_ptr<CLRMeasurement> load(std::vector<cv::Mat> frames,
                                       std::vector<std::pair<std::string, std::string>> lines = {},
                                       int rows = 2, int cols = 3) {
    const auto w =
        write_capture(dir_.path(), "CLR", std::move(frames), std::move(lines), rows, cols);
    // Emptied after the files are written and before construction, so that tests can compare the
    // complete list of records the constructor makes.
    logs_.clear();
    return std::make_unique<CLRMeasurement>(w.frame_path, w.header, logger);
  }
  test::TempDir dir_;
  test::LogCapture logs_;
};

TEST_F(ClrReading, FullScaleFrames) {
  const auto m = load(uniform({4095, 4095, 4095}));
  EXPECT_EQ(m->type(), "CLR");
  EXPECT_EQ(image_keys(*m), kImageNames);
  const Image& rgb = m->images().at("RGB");
  ASSERT_EQ(rgb.dtype(), DType::Float32);
  ASSERT_EQ(rgb.channels(), 3);
  // A flat frame gives half of its value over 4095 in the composite, so full scale gives 0.5.
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(rgb.at(1, 2, ch), 0.5, 1e-6);
  EXPECT_EQ(m->images().at("L").dtype(), DType::UInt8);
  // L reaches 255 while the composite holds 0.5, so L does not come from the composite values as
  // they stand.
  EXPECT_EQ(m->images().at("L").at(0, 0), 255.0);
  // 128 is the neutral point of the 8-bit A and B images; grey, white and black all sit there.
  EXPECT_EQ(m->images().at("A").at(1, 1), 128.0);
  EXPECT_EQ(m->images().at("B").at(1, 1), 128.0);
  EXPECT_EQ(m->images().at("Hue").at(0, 0), 0.0);
  EXPECT_EQ(m->images().at("Saturation").at(0, 0), 0.0);
  EXPECT_EQ(m->images().at("Red").dtype(), DType::UInt16);
  EXPECT_EQ(m->metadata().at("Mean Red"), Value(4095.0));
  const std::vector<std::string> expected = {
      "DEBUG: Initializing new measurement",
      "INFO: Loaded raw images for CLRMeasurement: [(2, 3), (2, 3), (2, 3)]",
      "INFO: Loaded images for CLRMeasurement: ['Red', 'Green', 'Blue', 'Hue', 'Saturation', "
      "'Value', 'L', 'A', 'B', 'RGB']",
      "INFO: CLRMeasurement initialized with type: CLR"};
  EXPECT_EQ(logs_.records(), expected);
}

TEST_F(ClrReading, ZeroFrames) {
  const auto m = load(uniform({0, 0, 0}));
  const Image& rgb = m->images().at("RGB");
  // NaN equals nothing, so this also fails if a zero pixel over zero surroundings is divided
  // without a guard.
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(rgb.at(0, 0, ch), 0.0);
  EXPECT_EQ(m->images().at("L").at(0, 0), 0.0);
  EXPECT_EQ(m->images().at("A").at(0, 0), 128.0);
  EXPECT_EQ(m->images().at("B").at(0, 0), 128.0);
  for (const char* name : {"Hue", "Saturation", "Value"}) {
    EXPECT_EQ(cv::countNonZero(m->images().at(name).mat()), 0) << name;
  }
  for (const char* key : {"Mean Red", "Mean Green", "Mean Blue"}) {
    EXPECT_EQ(m->metadata().at(key), Value(0.0)) << key;
  }
}

TEST_F(ClrReading, OneFrameFillsTheMissingChannelsWithZeros) {
  // A single frame becomes Red. The zeros in it cover the pixel where red is missing as well.
  const auto m = load({u16({{0, 100, 4095}, {7, 0, 1}}).mat()});
  EXPECT_EQ(image_keys(*m), kImageNames);
  for (const char* name : {"Green", "Blue"}) {
    const Image& img = m->images().at(name);
    EXPECT_EQ(img.dtype(), DType::UInt16) << name;
    EXPECT_EQ(img.rows(), 2);
    EXPECT_EQ(img.cols(), 3);
    EXPECT_EQ(cv::countNonZero(img.mat()), 0) << name;
  }
  EXPECT_TRUE(logs_.has("WARNING",
                        "CLRMeasurement: expected 3 channels, got 1 - missing channels filled "
                        "with zeros"));
  const Image& hue = m->images().at("Hue");
  const Image& sat = m->images().at("Saturation");
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(hue.at(r, c), 0.0);
      // With green and blue at zero, a positive red is fully saturated whatever its size, and a
      // zero red is black with saturation 0.
      EXPECT_EQ(sat.at(r, c), m->images().at("Red").at(r, c) > 0 ? 1.0 : 0.0);
    }
  }
  // Three shutters, three gains, power, mask level and three means: the keys are there although
  // the header sets none of them.
  EXPECT_EQ(metadata_keys(m->metadata()).size(), 11u);
  EXPECT_EQ(m->metadata().at("Mean Green"), Value(0.0));
  // The mean counts the zero pixels too: 4203 / 6 = 700.5.
  EXPECT_EQ(m->metadata().at("Mean Red"), Value((100.0 + 4095.0 + 7.0 + 1.0) / 6.0));
}

TEST_F(ClrReading, FourthFrameIsIgnored) {
  const auto m = load(uniform({10, 20, 30, 40}));
  EXPECT_EQ(m->images().at("Blue").at(0, 0), 30.0);
  // The warning about the channel count belongs to too few frames; a surplus one is passed over
  // without it.
  EXPECT_FALSE(logs_.contains("expected 3 channels"));
}

TEST_F(ClrReading, EmptyFrameFile) {
  // A capture without frames does not throw. The object is built with empty maps, and the error
  // record is what tells the reader.
  const auto m = load({});
  EXPECT_TRUE(m->images().empty());
  EXPECT_TRUE(m->metadata().empty());
  const std::vector<std::string> expected = {
      "DEBUG: Initializing new measurement", "INFO: Loaded raw images for CLRMeasurement: []",
      "ERROR: CLRMeasurement: no images loaded from DAT file",
      "INFO: CLRMeasurement initialized with type: CLR"};
  EXPECT_EQ(logs_.records(), expected);
}

TEST_F(ClrReading, MetadataFromTheHeader) {
  const auto m = load(uniform({1, 2, 3}), {{"ClrShutter1", "550"},
                                           {"ClrShutter3", "550.5"},
                                           {"ClrGain2", "2"},
                                           {"ClrMeasPower", "40"},
                                           {"ClrMaskLevel", "low"}});
  EXPECT_EQ(metadata_keys(m->metadata()),
            (std::vector<std::string>{"Shutter Red", "Shutter Green", "Shutter Blue", "Gain Red",
                                      "Gain Green", "Gain Blue", "Measure power", "Mask level",
                                      "Mean Red", "Mean Green", "Mean Blue"}));
  const ValueMap& md = m->metadata();
  EXPECT_EQ(md.at("Shutter Red"), Value(550));
  // A key the header lacks is stored as null and not left out, so the key list does not depend on
  // the header.
  EXPECT_TRUE(md.at("Shutter Green").is_null());
  EXPECT_EQ(md.at("Shutter Blue"), Value(550.5));
  EXPECT_EQ(md.at("Gain Green"), Value(2));
  EXPECT_EQ(md.at("Measure power"), Value(40));
  EXPECT_EQ(md.at("Mask level"), Value("low"));
  EXPECT_EQ(md.at("Mean Blue"), Value(3.0));
}

TEST_F(ClrReading, ChannelNamesFromTheHeader) {
  const auto m = load(uniform({1, 2, 3}), {{"ClrName1", "Vis"},
                                           {"ClrName2", "Vis"},
                                           {"ClrName3", "470.5"},
                                           {"ClrShutter1", "5"},
                                           {"ClrShutter2", "6"}});
  EXPECT_EQ(metadata_keys(m->metadata()),
            (std::vector<std::string>{"Shutter Vis", "Shutter 470.5", "Gain Vis", "Gain 470.5",
                                      "Measure power", "Mask level", "Mean Vis", "Mean 470.5"}));
  // Channels 1 and 2 share a name and therefore a key. The later channel overwrites the earlier, 6
  // over 5 and mean 2 over 1, while the key keeps its first place, which leaves eight keys.
  EXPECT_EQ(m->metadata().at("Shutter Vis"), Value(6));
  EXPECT_EQ(m->metadata().at("Mean Vis"), Value(2.0));
}

TEST_F(ClrReading, DisplayCompositeFollowsTheSurroundings) {
  std::vector<cv::Mat> frames = uniform({1000, 1000, 1000}, 31, 31);
  for (cv::Mat& f : frames) f.at<uint16_t>(15, 15) = 4000;
  const auto m = load(frames, {}, 31, 31);
  const Image& rgb = m->images().at("RGB");
  // A pixel brighter than its surroundings gets a ratio above one half, a
  // flat area far from it about one half.
  EXPECT_GT(rgb.at(15, 15, 0), 0.5 * 4000.0 / 4095.0);
  // The ratio stays below one, so the pixel cannot reach its plain value over full scale.
  EXPECT_LT(rgb.at(15, 15, 0), 4000.0 / 4095.0);
  EXPECT_NEAR(rgb.at(0, 0, 1), 0.5 * 1000.0 / 4095.0, 2e-3);
  // The neighbour of the bright pixel has brighter surroundings than itself, so its ratio falls
  // below one half.
  EXPECT_LT(rgb.at(15, 14, 2), 0.5 * 1000.0 / 4095.0);
}

TEST_F(ClrReading, CopiesAndMasksKeepTheImageOrder) {
  const auto m = load(uniform({100, 200, 300}));
  std::unique_ptr<Measurement> copy = m->clone();
  // The clone must keep its concrete class and not turn into a plain Measurement.
  EXPECT_NE(dynamic_cast<CLRMeasurement*>(copy.get()), nullptr);
  Image mask = Image::zeros(2, 3, DType::Bool);
  mask.mutable_mat().at<uint8_t>(0, 0) = 1;
  copy->apply_mask_operation(mask, "box");
  EXPECT_EQ(image_keys(*copy), kImageNames);
  EXPECT_EQ(copy->images().at("RGB").at(0, 1, 0), 0.0);
  EXPECT_GT(copy->images().at("RGB").at(0, 0, 0), 0.0);
  // Masking does not bring the zeroed pixels into the mean: over the whole masked frame it would
  // be 100 / 6.
  EXPECT_EQ(copy->metadata().at("Mean Red"), Value(100.0));
  // The mask was applied to the clone; the original must keep its pixels.
  EXPECT_EQ(m->images().at("Red").at(0, 1), 100.0);
}

}  // namespace
}  // namespace vx

/*
 * Runs one set of tests over the dark and the light pulse class, with a PulseCase holding whatever
 * differs between them. A test either writes a small capture and loads it through the fixture, or
 * builds a pulse without a file and hands it images directly. Frame k of a written capture holds
 * the value k + 1, so a pixel or a mean tells which frame it came from. The pulses log through the
 * shared logger, and the fixture's captured log is checked next to images and metadata.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/errors.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "measurements/kinetic/pmd_reading.h"
#include "measurements/kinetic/pml_reading.h"
#include "support/fake_measurements.h"

namespace vx {
namespace {

using test::kinetic::HeaderLines;
using test::kinetic::numbered_frames;
using Strings = std::vector<std::string>;

// What a test needs to know of each pulse type.
struct PulseCase {
  // Serves as the expected type(), the code the capture is written under, the stem of the class
  // name in log lines and the test suffix.
  std::string type;
  std::string prefix;
  // In frame order: key k names frame k, and keys 1 and 2 name the two frames whose means are
  // stored.
  Strings image_keys;
  // In the order the metadata must list them. The two means have to stay last, since the tests
  // reach them with end()[-2] and back().
  Strings metadata_keys;
  // Takes nullopt for a pulse without a file and a null pointer for one without a header.
  std::function<std::unique_ptr<PamPulseMeasurement>(std::optional<std::string>,
                                                     std::shared_ptr<const Header>)>
      make;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints "PMD" or "PML"
// instead of raw bytes.
void PrintTo(const PulseCase& pc, std::ostream* os) { *os << pc.type; }

// Gives both constructors one signature, so that either fits PulseCase::make.
template <class T>
std::unique_ptr<PamPulseMeasurement> make_pulse(std::optional<std::string> path,
                                                std::shared_ptr<const Header> header) {
  return std::make_unique<T>(std::move(path), std::move(header), &logger);
}

const PulseCase kDark{"PMD",
                      "DkPam",
                      {"FBase1", "F0", "Fm", "FBase2"},
                      {"Shutter", "Gain", "Measurement Power", "Saturation Power",
                       "Saturation Delay", "Mask Level", "F0 Mean", "Fm Mean"},
                      make_pulse<PMDMeasurement>};
// The light pulse has one more setting, "Interval", placed before "Mask Level" so that the means
// still end the list.
const PulseCase kLight{"PML",
                       "LtPam",
                       {"FBase1", "Fs_prime", "Fm_prime", "FBase2"},
                       {"Shutter", "Gain", "Measurement Power", "Saturation Power",
                        "Saturation Delay", "Interval", "Mask Level", "Fs' Mean", "Fm' Mean"},
                       make_pulse<PMLMeasurement>};

class PamPulse : public test::kinetic::KineticTest,
                 public ::testing::WithParamInterface<PulseCase> {
 protected:
  // Writes n_frames frames and a header with the given lines, then loads the pulse from them.
  // Without lines the header carries none of the pulse's settings.
  std::unique_ptr<PamPulseMeasurement> load(int n_frames, const HeaderLines& lines = {}) {
    const auto cap = write(GetParam().type, lines, numbered_frames(n_frames));
    return GetParam().make(cap.frame_path, cap.header);
  }
  std::string name() const { return GetParam().type + "Measurement"; }
};

TEST_P(PamPulse, ReadsTheFirstFourFramesOfItsFile) {
  const PulseCase& pc = GetParam();
  // Four frames fit exactly; with six, the last two must change neither the keys nor the means.
  for (int n : {4, 6}) {
    SCOPED_TRACE(n);
    auto m = load(n, {{pc.prefix + "MeasPower", "7"}});
    EXPECT_EQ(m->type(), pc.type);
    ASSERT_EQ(test::kinetic::image_keys(*m), pc.image_keys);
    for (int k = 0; k < 4; ++k) {
      const Image& img = m->images().at(pc.image_keys[static_cast<size_t>(k)]);
      EXPECT_EQ(img.dtype(), DType::UInt16);
      EXPECT_EQ(test::kinetic::frame_value(img), k + 1);
    }
    EXPECT_EQ(test::kinetic::metadata_keys(m->metadata()), pc.metadata_keys);
    // Key 1 is frame 1, which holds 2, and key 2 is frame 2, which holds 3.
    EXPECT_EQ(m->metadata().at(pc.metadata_keys.end()[-2]), Value(2.0));
    EXPECT_EQ(m->metadata().at(pc.metadata_keys.back()), Value(3.0));
    // The header's text "7" comes back as a number, not as a string.
    EXPECT_EQ(m->metadata().at("Measurement Power"), Value(7));
    EXPECT_TRUE(logs_.has("INFO", "Loaded images for " + name() + ": ['" + pc.image_keys[0] +
                                      "', '" + pc.image_keys[1] + "', '" + pc.image_keys[2] +
                                      "', '" + pc.image_keys[3] + "']"));
    EXPECT_TRUE(logs_.has("INFO", name() + " initialized with type: " + pc.type));
  }

  // A file one frame short is an IndexError, whereas set_images() reports a wrong count as a
  // ValueError.
  EXPECT_THROW(load(3), IndexError);
  EXPECT_FALSE(logs_.contains("Loaded images for"));
  // The file has its four frames, so only the null header can cause this error.
  EXPECT_THROW(GetParam().make(write(pc.type, {}, numbered_frames(4)).frame_path, nullptr),
               ValueError);  // no header: no frame size
}

TEST_P(PamPulse, BuiltWithoutAFileAndFilledThroughSetImages) {
  const PulseCase& pc = GetParam();
  // Written for its header alone: no pulse below is given the path, so one frame is enough.
  const auto cap = write(pc.type, {}, numbered_frames(1));
  auto m = pc.make(std::nullopt, nullptr);
  EXPECT_TRUE(m->images().empty());
  EXPECT_TRUE(m->metadata().empty());
  Strings info;
  // Debug lines are skipped; what remains must be exactly the one initialization line, without
  // warnings or a "Loaded images" line.
  for (const std::string& r : logs_.records())
    if (r.rfind("DEBUG", 0) != 0) info.push_back(r);
  EXPECT_EQ(info, (Strings{"INFO: " + name() + " initialized with type: " + pc.type}));

  std::vector<Image> frames;
  for (const cv::Mat& f : numbered_frames(5)) frames.emplace_back(f, DType::UInt16);
  // Without a header the images change and the metadata stays.
  m->set_images(std::span(frames).subspan(0, 4));
  EXPECT_EQ(test::kinetic::image_keys(*m), pc.image_keys);
  // The pulse keeps the image it was handed, sharing its pixels instead of copying them.
  EXPECT_TRUE(m->images().at(pc.image_keys[1]).shares_buffer_with(frames[1]));
  EXPECT_TRUE(m->metadata().empty());

  // Unlike a file, which may hold surplus frames, set_images() refuses five images as well as
  // three.
  for (size_t n : {3u, 5u}) {
    try {
      m->set_images(std::span(frames).subspan(0, n));
      ADD_FAILURE() << "no error for " << n << " frames";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), name() + ".set_images() requires 4 images.");
    }
    // A refused call must not empty the set that an earlier call filled.
    EXPECT_TRUE(m->images().at(pc.image_keys[0]).shares_buffer_with(frames[0]));
  }

  // With a header the metadata follows each call; the last call wins.
  auto held = pc.make(std::nullopt, cap.header);
  held->set_images(std::span(frames).subspan(0, 4));
  // Passes the frames holding 2 to 5, so the first image reads 2 and the means become 3 and 4.
  held->set_images(std::span(frames).subspan(1, 4));
  EXPECT_EQ(test::kinetic::frame_value(held->images().at(pc.image_keys[0])), 2);
  EXPECT_EQ(held->metadata().at(pc.metadata_keys.end()[-2]), Value(3.0));
  EXPECT_EQ(held->metadata().at(pc.metadata_keys.back()), Value(4.0));
  // The header was written without settings, so their keys exist but hold null.
  for (const std::string& key : pc.metadata_keys) {
    if (key.find("Mean") == std::string::npos) {
      EXPECT_TRUE(held->metadata().at(key).is_null()) << key;
    }
  }

  // The copy must still be a pulse, not just the base class clone() is called for.
  auto copy = held->clone();
  EXPECT_NE(dynamic_cast<PamPulseMeasurement*>(copy.get()), nullptr);
  EXPECT_EQ(copy->type(), pc.type);
}

TEST_P(PamPulse, SettingsFallBackWhenZeroOrMissing) {
  const PulseCase& pc = GetParam();
  const std::string& p = pc.prefix;
  struct Case {
    HeaderLines lines;
    Value shutter;
    Value gain;
  };
  // A zero counts as missing: the "Frames" key then supplies the value, 40 in the first row, and
  // without one the setting is null, not 0. A nonzero value wins over its "Frames" key, as 30 does
  // over 40, and text such as "high" is kept as it stands.
  const Case cases[] = {
      {{{p + "Shutter", "0"}, {p + "ShutterFrames", "40"}, {p + "Gain", "2.5"}}, 40, 2.5},
      {{{p + "Shutter", "0"}, {p + "Gain", "0"}}, Value(), Value()},
      {{{p + "ShutterFrames", "40"}, {p + "GainFrames", "6"}}, 40, 6},
      {{{p + "Shutter", "30"}, {p + "ShutterFrames", "40"}, {p + "Gain", "high"}}, 30, "high"},
  };
  for (const Case& c : cases) {
    auto m = load(4, c.lines);
    EXPECT_EQ(m->metadata().at("Shutter"), c.shutter);
    EXPECT_EQ(m->metadata().at("Gain"), c.gain);
  }
  // "Interval" belongs to the light pulse only, whatever the header holds.
  auto m = load(4, {{p + "Interval", "15"}, {"DkPamInterval", "15"}});
  // The header holds the dark key too, yet the dark pulse must not even list "Interval".
  EXPECT_EQ(m->metadata().count("Interval"), pc.type == "PML" ? 1u : 0u);
  // Another section's keys are not read.
  m = load(4, {{pc.type == "PMD" ? "LtPamMeasPower" : "DkPamMeasPower", "5"}});
  EXPECT_TRUE(m->metadata().at("Measurement Power").is_null());
}

TEST_P(PamPulse, MaskedMeans) {
  const PulseCase& pc = GetParam();
  auto m = pc.make(std::nullopt, nullptr);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN between 1 and 5 shows whether a mean skips such pixels.
  cv::Mat a(1, 3, CV_32F);
  a.at<float>(0) = 1.0f;
  a.at<float>(1) = static_cast<float>(nan);
  a.at<float>(2) = 5.0f;
  ImageSet images;
  // Only the two averaged images are supplied; the FBase images are not needed for the metadata.
  images[pc.image_keys[1]] = Image(a, DType::Float32);
  images[pc.image_keys[2]] = Image(cv::Mat(1, 3, CV_32F, cv::Scalar(2.0)), DType::Float32);

  ValueMap md = m->_compute_metadata(images);
  // Without a mask the NaN spreads into the mean.
  EXPECT_TRUE(std::isnan(md.at(pc.metadata_keys.end()[-2]).as_real()));
  EXPECT_EQ(md.at(pc.metadata_keys.back()), Value(2.0));
  md = m->_compute_metadata(images, test::bool_image({{1, 1, 1}}));
  // Under a mask the NaN pixel is left out: (1 + 5) / 2 = 3.
  EXPECT_EQ(md.at(pc.metadata_keys.end()[-2]), Value(3.0));
  md = m->_compute_metadata(images, test::bool_image({{0, 0, 0}}));
  // A mask that selects no pixel gives NaN, neither zero nor an error.
  EXPECT_TRUE(std::isnan(md.at(pc.metadata_keys.back()).as_real()));
  // The mask is 1 by 2 and the images 1 by 3.
  EXPECT_THROW(m->_compute_metadata(images, test::bool_image({{1, 1}})), IndexError);
  images.erase(pc.image_keys[2]);
  EXPECT_THROW(m->_compute_metadata(images), KeyError);
}

// Names each instance after its type, so a test can be filtered by "PMD" or "PML".
INSTANTIATE_TEST_SUITE_P(Kinds, PamPulse, ::testing::Values(kDark, kLight),
                         [](const auto& info) { return info.param.type; });

}  // namespace
}  // namespace vx

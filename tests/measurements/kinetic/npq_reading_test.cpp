/*
 * Loads six-frame NPQ captures and checks how frames are named, which header section supplies the
 * settings, and what masking changes. The fixture writes numbered frames, where frame k has the
 * constant value k + 1, so a pixel or a mean tells which file frame it came from. The header
 * prefix is chosen from the completion keys, and the settings in the metadata are then read under
 * that prefix, partly with a fallback to the other one.
 */
#include "measurements/kinetic/npq_reading.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "support/fake_measurements.h"

namespace vx {
namespace {

using test::kinetic::HeaderLines;
using test::kinetic::numbered_frames;
using Strings = std::vector<std::string>;

class NpqReading : public test::kinetic::KineticTest {
 protected:
  std::unique_ptr<NPQMeasurement> load(const HeaderLines& lines, int n_frames = 6) {
    const auto cap = write("NPQ", lines, numbered_frames(n_frames));
    return std::make_unique<NPQMeasurement>(cap.frame_path, cap.header, &logger);
  }
};

TEST_F(NpqReading, SixNamedFrames) {
  // Six frames are the minimum and further ones are ignored: with eight, the images and means are
  // the same.
  for (int n : {6, 8}) {
    SCOPED_TRACE(n);
    auto m = load({}, n);
    EXPECT_EQ(test::kinetic::image_keys(*m),
              (Strings{"FBase_1", "F0", "Fm", "FBase_2", "Fs_prime", "Fm_prime"}));
    int k = 0;
    for (const auto& [key, image] : m->images()) {
      EXPECT_EQ(image.dtype(), DType::UInt16);
      // The images are iterated in file order, so the counter matches the value of each frame,
      // from 1 for FBase_1 to 6 for Fm_prime.
      EXPECT_EQ(test::kinetic::frame_value(image), ++k);
    }
    EXPECT_EQ(test::kinetic::metadata_keys(m->metadata()),
              (Strings{"Shutter", "Gain", "Measurement Power", "Fmax Time", "Interval",
                       "Mask Level", "F0 Mean", "Fm Mean", "Fs Prime Mean", "Fm Prime Mean"}));
    // F0, Fm, Fs' and Fm' are file frames 1, 2, 4 and 5, hence the means 2, 3, 5 and 6. The two
    // base frames get no mean in the metadata.
    EXPECT_EQ(m->metadata().at("F0 Mean"), Value(2.0));
    EXPECT_EQ(m->metadata().at("Fm Mean"), Value(3.0));
    EXPECT_EQ(m->metadata().at("Fs Prime Mean"), Value(5.0));
    EXPECT_EQ(m->metadata().at("Fm Prime Mean"), Value(6.0));
    EXPECT_TRUE(logs_.has("INFO",
                          "Loaded images for NPQMeasurement: ['FBase_1', 'F0', 'Fm', 'FBase_2', "
                          "'Fs_prime', 'Fm_prime']"));
    EXPECT_TRUE(logs_.has("INFO", "NPQMeasurement initialized with type: NPQ"));
  }
  // A file with fewer than six frames fails the load, and an empty one fails in the same way.
  EXPECT_THROW(load({}, 5), IndexError);
  EXPECT_THROW(load({}, 0), IndexError);
}

TEST_F(NpqReading, PrefixChosenByTheCompletionKeys) {
  struct Case {
    HeaderLines lines;
    std::string prefix;
    Value shutter, gain, power;
  };
  // Value() is the expected null. In the first case NpqOjipShutter = 7 beats NpqShutter = 5, and
  // the gain is null because no gain key is given. In the second, the zero NpqShutter is replaced
  // by 7 and the missing gain by 2, while the power stays null despite NpqOjipMeasPower = 3. In
  // the last, the fallback does not work the other way: NpqShutter = 5 is ignored and the 0 is
  // kept.
  const Case cases[] = {
      // Both sections marked: the first prefix wins.
      {{{"NpqMeasDone", "1"},
        {"NpqOjipMeasDone", "1"},
        {"NpqShutter", "5"},
        {"NpqOjipShutter", "7"},
        {"NpqOjipMeasPower", "3"}},
       "NpqOjip",
       7,
       Value(),
       3},
      // Only "Npq", even when marked 0; a zero or missing Npq setting falls
      // back to the NpqOjip one, the power does not.
      {{{"NpqMeasDone", "0"},
        {"NpqShutter", "0"},
        {"NpqOjipShutter", "7"},
        {"NpqOjipGain", "2"},
        {"NpqOjipMeasPower", "3"}},
       "Npq",
       7,
       2,
       Value()},
      {{{"NpqMeasDone", "1"}, {"NpqGain", "4"}, {"NpqMeasPower", "9"}}, "Npq", Value(), 4, 9},
      // Neither: NpqOjip, and its zero stays zero.
      {{{"NpqShutter", "5"}, {"NpqOjipShutter", "0"}}, "NpqOjip", 0, Value(), Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto m = load(c.lines);
    EXPECT_EQ(m->header_prefix(), c.prefix);
    EXPECT_EQ(m->metadata().at("Shutter"), c.shutter);
    EXPECT_EQ(m->metadata().at("Gain"), c.gain);
    EXPECT_EQ(m->metadata().at("Measurement Power"), c.power);
  }
  // Header text becomes a floating-point number, an integer or a string depending on its form; a
  // mask level of "auto" is kept as text.
  auto m = load({{"NpqMeasDone", "1"},
                 {"NpqFmaxTime", "800.5"},
                 {"NpqInterval", "20"},
                 {"NpqMaskLevel", "auto"}});
  EXPECT_EQ(m->metadata().at("Fmax Time"), Value(800.5));
  EXPECT_EQ(m->metadata().at("Interval"), Value(20));
  EXPECT_EQ(m->metadata().at("Mask Level"), Value("auto"));
}

TEST_F(NpqReading, MaskingChangesImagesNotMetadata) {
  // The frames are written as 2 x 2 to match the mask used below.
  const auto cap = write("NPQ", {}, numbered_frames(6, 2, 2));
  NPQMeasurement m(cap.frame_path, cap.header, &logger);
  const ValueMap before = m.metadata();
  m.apply_mask_operation(test::bool_image({{1, 0}, {0, 1}}), "threshold");
  // Fm_prime is constant 6, so a selected pixel keeps 6 and an unselected one becomes 0, with the
  // sample type unchanged.
  EXPECT_EQ(m.images().at("Fm_prime").at(0, 0), 6.0);
  EXPECT_EQ(m.images().at("Fm_prime").at(0, 1), 0.0);
  EXPECT_EQ(m.images().at("Fm_prime").dtype(), DType::UInt16);
  // The means in the metadata remain those of the whole frames.
  EXPECT_EQ(m.metadata(), before);
  // clone() returns the base type; the cast shows that the copy is still an NPQMeasurement.
  EXPECT_NE(dynamic_cast<NPQMeasurement*>(m.clone().get()), nullptr);
}

}  // namespace
}  // namespace vx

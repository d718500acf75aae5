/*
 * Checks how PMTMeasurement cuts one file into pulses of four frames, as sized by two counts in
 * its header. The first dark pulse comes first, then the light pulses, then the remaining dark
 * ones, and a frame left after them supplies F0_prime. The measurement offers the frames twice: as
 * lists of pulse objects under "PMD" and "PML", and as a flat image set with prefixed keys that
 * shares the pulses' buffers. The tests follow both views through loading, refused counts,
 * metadata, masking, cropping and saving, using frames whose value is their index plus one.
 */
#include "measurements/kinetic/pmt_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "measurements/kinetic/pmd_reading.h"
#include "measurements/kinetic/pml_reading.h"
#include "support/fake_measurements.h"

namespace vx {
namespace {

using test::kinetic::frame_value;
using test::kinetic::HeaderLines;
using test::kinetic::numbered_frames;
using Strings = std::vector<std::string>;

// The two load() overloads differ in what they fix: one takes raw header lines, for missing or
// malformed counts, the other takes plain numbers and writes the two count lines itself.
class PmtReading : public test::kinetic::KineticTest {
 protected:
  std::unique_ptr<PMTMeasurement> load(int n_frames, const HeaderLines& lines) {
    const auto cap = write("PMT", lines, numbered_frames(n_frames));
    return std::make_unique<PMTMeasurement>(cap.frame_path, cap.header, &logger);
  }
  std::unique_ptr<PMTMeasurement> load(int dark, int light, int n_frames) {
    // TmPamMeasFvfm counts the dark pulses, the first one included, and TmPamMeasFqfm the light
    // ones.
    return load(n_frames, {{"TmPamMeasFvfm", std::to_string(dark)},
                           {"TmPamMeasFqfm", std::to_string(light)}});
  }
};

// The first frame of each pulse, in list order.
std::vector<int> first_frames(const PMTMeasurement::PulseList& pulses, const std::string& key) {
  std::vector<int> out;
  // Frame k holds k + 1, so subtracting one turns the pixel value back into a frame index.
  for (const auto& p : pulses) out.push_back(frame_value(p->images().at(key)) - 1);
  return out;
}

// The flat set shows at most three pulses: the first dark one as DarkAdapted, the last light one
// as LightAdapted and the last dark one, if there is a second, as DarkRecovery. Pulses between
// them are reachable only through measurements().
const Strings kDarkAdapted = {"DarkAdapted_FBase1", "DarkAdapted_F0", "DarkAdapted_Fm",
                              "DarkAdapted_FBase2"};
const Strings kLightAdapted = {"LightAdapted_FBase1", "LightAdapted_Fs_prime",
                               "LightAdapted_Fm_prime", "LightAdapted_FBase2"};
const Strings kDarkRecovery = {"DarkRecovery_FBase1", "DarkRecovery_F0", "DarkRecovery_Fm",
                               "DarkRecovery_FBase2"};

// Keeps the order of the parts, which matters because the flat keys are compared as a sequence.
Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(PmtReading, FrameLayout) {
  struct Case {
    int dark, light, frames;
    // Index of the first frame of each pulse, counted from 0 in the file.
    std::vector<int> dark_starts, light_starts;
    int f0_prime;  // frame number, -1: no F0_prime
    Strings flat_keys;
  };
  // With 3 dark and 2 light pulses, the dark one at frame 0 is followed by light ones at 4 and 8
  // and dark ones at 12 and 16, 20 frames in all. With 21 frames F0_prime is frame 20; with 25 it
  // is frame 24, so the last frame of the file is taken, not the one right after the pulses.
  const Case cases[] = {
      {1, 0, 5, {0}, {}, 4, concat({{"F0_prime"}, kDarkAdapted})},
      {3,
       2,
       21,
       {0, 12, 16},
       {4, 8},
       20,
       concat({{"F0_prime"}, kDarkAdapted, kLightAdapted, kDarkRecovery})},
      {3,
       2,
       25,
       {0, 12, 16},
       {4, 8},
       24,
       concat({{"F0_prime"}, kDarkAdapted, kLightAdapted, kDarkRecovery})},
      // No frame after the last pulse: no measured F0'.
      {3, 2, 20, {0, 12, 16}, {4, 8}, -1, concat({kDarkAdapted, kLightAdapted, kDarkRecovery})},
      {1, 2, 12, {0}, {4, 8}, -1, concat({kDarkAdapted, kLightAdapted})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dark << "/" << c.light << "/" << c.frames);
    auto m = load(c.dark, c.light, c.frames);
    EXPECT_EQ(test::kinetic::image_keys(*m), c.flat_keys);
    // Both lists exist even when the header asks for no light pulse; the "PML" list is then empty.
    ASSERT_EQ(m->measurements().size(), 2u);
    EXPECT_EQ(m->measurements().begin()->first, "PMD");
    const auto& dark = m->measurements().at("PMD");
    const auto& light = m->measurements().at("PML");
    EXPECT_EQ(first_frames(dark, "FBase1"), c.dark_starts);
    EXPECT_EQ(first_frames(light, "FBase1"), c.light_starts);
    for (const auto& p : dark) {
      EXPECT_NE(dynamic_cast<const PMDMeasurement*>(p.get()), nullptr);
      // Each dark pulse holds the protocol's own header, which is how it can look up its settings
      // there.
      EXPECT_EQ(p->header(), m->header());
    }
    for (const auto& p : light) EXPECT_NE(dynamic_cast<const PMLMeasurement*>(p.get()), nullptr);

    // The flat images are the pulses' frames themselves.
    const ImageSet& flat = m->images();
    // DarkAdapted is the first dark pulse, while the light and recovery images below come from the
    // back of their lists.
    EXPECT_TRUE(flat.at("DarkAdapted_Fm").shares_buffer_with(dark.front()->images().at("Fm")));
    // Without a light pulse the list is empty and back() must not be called.
    if (c.light > 0) {
      EXPECT_TRUE(flat.at("LightAdapted_Fs_prime")
                      .shares_buffer_with(light.back()->images().at("Fs_prime")));
    }
    // With a single dark pulse, back() would be the dark-adapted one, and no recovery keys exist.
    if (c.dark > 1) {
      EXPECT_TRUE(
          flat.at("DarkRecovery_FBase2").shares_buffer_with(dark.back()->images().at("FBase2")));
    }
    if (c.f0_prime >= 0) {
      EXPECT_EQ(frame_value(flat.at("F0_prime")), c.f0_prime + 1);
      EXPECT_FALSE(logs_.contains("F0_prime left out"));
    } else {
      EXPECT_EQ(flat.count("F0_prime"), 0u);
      // A missing F0' frame is only a warning: the pulses are complete and the load succeeds.
      EXPECT_TRUE(logs_.has("WARNING", "PMTMeasurement: No F0' frame after the last pulse (" +
                                           std::to_string(c.frames) + " frames for " +
                                           std::to_string(c.dark + c.light) +
                                           " pulses) - F0_prime left out"));
    }
    // The stored number leaves out the dark-adapted pulse, so a header count of 3 is reported as
    // 2. The light count is stored unchanged.
    EXPECT_EQ(m->metadata().at("Num PMD Measurements"), Value(c.dark - 1));
    EXPECT_EQ(m->metadata().at("Num PML Measurements"), Value(c.light));
  }
}

// The first short pulse's class, then what the header's counts ask of the
// file and what the file holds.
TEST_F(PmtReading, TooFewFramesNameTheFirstShortPulseTheCountsAndTheFramesFound) {
  struct Case {
    int dark, light, frames;
    std::string message;
  };
  // The class named is that of the first pulse lacking frames. With 19 frames four pulses are full
  // and the fifth, a dark one, has 3; with 10 frames the third pulse, a light one, has 2. The
  // largest int plus one dark pulse makes 2147483648 pulses, so the totals need more than 32 bits.
  const Case cases[] = {
      {3, 2, 19,
       "PMDMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=3 and "
       "TmPamMeasFqfm=2 call for 5 pulses of 4 frames (20 frames), PMT_E1P1N1.DAT holds 19"},
      {3, 2, 10,
       "PMLMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=3 and "
       "TmPamMeasFqfm=2 call for 5 pulses of 4 frames (20 frames), PMT_E1P1N1.DAT holds 10"},
      {1, 0, 3,
       "PMDMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=1 and "
       "TmPamMeasFqfm=0 call for 1 pulse of 4 frames (4 frames), PMT_E1P1N1.DAT holds 3"},
      {1, 0, 0,
       "PMDMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=1 and "
       "TmPamMeasFqfm=0 call for 1 pulse of 4 frames (4 frames), PMT_E1P1N1.DAT holds 0"},
      {1, std::numeric_limits<int>::max(), 8,
       "PMLMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=1 and "
       "TmPamMeasFqfm=2147483647 call for 2147483648 pulses of 4 frames (8589934592 frames), "
       "PMT_E1P1N1.DAT holds 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    try {
      // The returned pointer is dropped, because the load is expected to throw.
      load(c.dark, c.light, c.frames);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Nothing was built for the pulses.
    EXPECT_FALSE(logs_.contains("initialized with type"));
  }
  // Counts whose frames no whole number holds.
  try {
    // The pulse count itself still fits in 64 bits, but four frames for each would be about
    // 1.6e19, beyond the signed limit of about 9.2e18. The message then gives no total instead of
    // a wrapped one.
    load(8, {{"TmPamMeasFvfm", "1"}, {"TmPamMeasFqfm", "4000000000000000000"}});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "PMLMeasurement.set_images() requires 4 images: the header's TmPamMeasFvfm=1 and "
              "TmPamMeasFqfm=4000000000000000000 call for more frames than any file holds, "
              "PMT_E1P1N1.DAT holds 8");
  }
}

TEST_F(PmtReading, CountsThatCannotSizeTheProtocol) {
  struct Case {
    HeaderLines lines;
    bool type_error;  // else ValueError
    // Left empty where only the kind of error matters.
    std::string message = "";
    std::string recovery = "";  // R as the log line shows it
  };
  // Both counts are present here, so the load must throw rather than come back empty. Whole
  // numbers out of range are a ValueError; a fraction or text is a TypeError, and so is "1.0",
  // although its value is whole. R is the dark count minus one: -2 is logged as -3, and the
  // smallest 64-bit number as a value that no longer fits in 64 bits.
  const Case cases[] = {
      {{{"TmPamMeasFvfm", "0"}, {"TmPamMeasFqfm", "1"}}, false},
      // The smallest whole number: no count below it to take for R.
      {{{"TmPamMeasFvfm", "-9223372036854775808"}, {"TmPamMeasFqfm", "1"}},
       false,
       "PMTMeasurement: TmPamMeasFvfm must be at least 1, got -9223372036854775808",
       "-9223372036854775809"},
      {{{"TmPamMeasFvfm", "-2"}, {"TmPamMeasFqfm", "1"}},
       false,
       "PMTMeasurement: TmPamMeasFvfm must be at least 1, got -2",
       "-3"},
      {{{"TmPamMeasFvfm", "1"}, {"TmPamMeasFqfm", "-1"}}, false},
      // A count far beyond the file is refused before anything is allocated.
      {{{"TmPamMeasFvfm", "1"}, {"TmPamMeasFqfm", "4000000000000000000"}}, false},
      {{{"TmPamMeasFvfm", "4000000000000000000"}, {"TmPamMeasFqfm", "0"}}, false},
      {{{"TmPamMeasFvfm", "2.5"}, {"TmPamMeasFqfm", "1"}}, true},
      {{{"TmPamMeasFvfm", "2"}, {"TmPamMeasFqfm", "1.0"}}, true},
      {{{"TmPamMeasFvfm", "2"}, {"TmPamMeasFqfm", "many"}}, true},
  };
  for (const Case& c : cases) {
    // Relies on each row listing the dark count first and the light count second.
    SCOPED_TRACE(c.lines[0].second + " / " + c.lines[1].second);
    if (c.type_error) {
      // Thirteen frames would be enough for three pulses, so the rows with a count of 2 and 1 fail
      // on the form of the number and not on a short file.
      EXPECT_THROW(load(13, c.lines), TypeError);
    } else {
      EXPECT_THROW(load(13, c.lines), ValueError);
    }
    if (!c.message.empty()) {
      // Loads a second time to read the message. No failure is added after the call, because the
      // check above has already shown that it throws.
      try {
        load(13, c.lines);
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // The counts are logged before they are refused, so the line is there even though the load
      // failed.
      EXPECT_TRUE(
          logs_.has("INFO", "PMTMeasurement Number of PML measurements: " + c.lines[1].second +
                                ", Number of PMD measurements: " + c.recovery));
    }
  }
}

// A missing count is treated as a different kind of capture: the load succeeds, logs two errors
// and leaves images and pulses empty.
TEST_F(PmtReading, HeaderWithoutCountsLoadsEmpty) {
  struct Case {
    HeaderLines lines;
    int64_t num_pmd, num_pml;
  };
  // A count that is present is still reported, with the dark one reduced by one, so 3 becomes 2. A
  // missing one gives 0, not -1. Text in the dark count ends up here, while text in the light
  // count is a TypeError in the test above.
  const Case cases[] = {
      {{{"TmPamMeasFvfm", "3"}}, 2, 0},
      {{}, 0, 0},
      {{{"TmPamMeasFqfm", "2"}}, 0, 2},
      // Text in the dark count: the tolerant reading gives up on both.
      {{{"TmPamMeasFvfm", "three"}, {"TmPamMeasFqfm", "2"}}, 0, 0},
      // So does a dark count with no whole number below it.
      {{{"TmPamMeasFvfm", "-9223372036854775808"}}, 0, 0},
  };
  for (const Case& c : cases) {
    // The nine frames could hold two pulses, yet none is used without both counts.
    auto m = load(9, c.lines);
    EXPECT_TRUE(m->images().empty());
    EXPECT_TRUE(m->measurements().empty());
    // Every metadata key is present even when nothing was loaded, so callers can look one up
    // without checking first.
    EXPECT_EQ(m->metadata().size(), 18u);
    EXPECT_EQ(m->metadata().at("Num PMD Measurements"), Value(c.num_pmd));
    EXPECT_EQ(m->metadata().at("Num PML Measurements"), Value(c.num_pml));
    EXPECT_TRUE(m->metadata().at("Dark Adapted F0 Mean").is_null());
    // Matches only the fixed start of the line; what follows the colon is left open.
    EXPECT_TRUE(
        logs_.contains("ERROR: Unable to read TmPamMeasFqfm or TmPamMeasFvfm from header: "));
    EXPECT_TRUE(logs_.has(
        "ERROR",
        "Only supports PAM Quenching measurements, this looks like a PAM Time measurement."));
    EXPECT_TRUE(logs_.has("INFO", "PMTMeasurement initialized with type: PMT"));
  }
}

TEST_F(PmtReading, MetadataAndLogLines) {
  // Covers the ways a setting is found: a zero shutter replaced by its "Frames" key, a power given
  // only by its "Frames" key, a fraction, and text kept as it is. DkPamShutter belongs to the dark
  // pulses and must not reach the protocol's own metadata.
  auto m = load(21, {{"TmPamMeasFvfm", "3"},
                     {"TmPamMeasFqfm", "2"},
                     {"TmPamShutter", "0"},
                     {"TmPamShutterFrames", "40"},
                     {"TmPamMeasPowerFrames", "12"},
                     {"TmPamActinicPeriod", "60.5"},
                     {"TmPamDarkPeriod", "long"},
                     {"DkPamShutter", "9"}});
  const ValueMap& md = m->metadata();
  EXPECT_EQ(
      test::kinetic::metadata_keys(md),
      (Strings{"Shutter", "Gain", "Measurement Power", "Saturation Power", "Saturation Delay",
               "Mask Level", "Actinic Period (s)", "Dark Adapt Period (s)", "Far Red Period (s)",
               "Dark Period (s)", "Num PMD Measurements", "Num PML Measurements",
               "Dark Adapted F0 Mean", "Dark Adapted Fm Mean", "Light Adapted Fs' Mean",
               "Light Adapted Fm' Mean", "Dark Recovery F0 Mean", "Dark Recovery Fm Mean"}));
  EXPECT_EQ(md.at("Shutter"), Value(40));
  EXPECT_TRUE(md.at("Gain").is_null());
  EXPECT_EQ(md.at("Measurement Power"), Value(12));
  EXPECT_EQ(md.at("Actinic Period (s)"), Value(60.5));
  EXPECT_EQ(md.at("Dark Period (s)"), Value("long"));
  // Frame k holds k + 1: F0 of the first pulse is frame 1, Fm' of the last light pulse frame 10.
  EXPECT_EQ(md.at("Dark Adapted F0 Mean"), Value(2.0));
  EXPECT_EQ(md.at("Dark Adapted Fm Mean"), Value(3.0));
  // The last light pulse starts at frame 8, so its Fs' is frame 9, which holds 10.
  EXPECT_EQ(md.at("Light Adapted Fs' Mean"), Value(10.0));
  EXPECT_EQ(md.at("Light Adapted Fm' Mean"), Value(11.0));
  // The last dark pulse starts at frame 16, so its F0 is frame 17, which holds 18.
  EXPECT_EQ(md.at("Dark Recovery F0 Mean"), Value(18.0));
  EXPECT_EQ(md.at("Dark Recovery Fm Mean"), Value(19.0));

  // The pulses read their own sections, which a protocol header lacks.
  const ValueMap& pulse = m->measurements().at("PMD").front()->metadata();
  // The dark pulse takes 9 from its own DkPam key, while the protocol above reports 40 for the
  // same setting.
  EXPECT_EQ(pulse.at("Shutter"), Value(9));
  EXPECT_TRUE(pulse.at("Gain").is_null());
  EXPECT_EQ(pulse.at("Fm Mean"), Value(3.0));
  // The key exists in a light pulse but is null, since the header has no LtPam lines.
  EXPECT_TRUE(m->measurements().at("PML").back()->metadata().at("Interval").is_null());

  EXPECT_TRUE(logs_.has("INFO", "PMTMeasurement Loaded images: 21 images found in the file."));
  EXPECT_TRUE(logs_.has("INFO", "PMTMeasurement Header values: TmPamMeasFqfm=2, TmPamMeasFvfm=3"));
  // Shows 2 for the dark pulses although the header says 3: the dark-adapted one is not counted.
  EXPECT_TRUE(logs_.has("INFO",
                        "PMTMeasurement Number of PML measurements: 2, Number of PMD "
                        "measurements: 2"));
  EXPECT_TRUE(logs_.has(
      "INFO",
      "Loaded images for PMTMeasurement: ['F0_prime', 'DarkAdapted_FBase1', 'DarkAdapted_F0', "
      "'DarkAdapted_Fm', 'DarkAdapted_FBase2', 'LightAdapted_FBase1', 'LightAdapted_Fs_prime', "
      "'LightAdapted_Fm_prime', 'LightAdapted_FBase2', 'DarkRecovery_FBase1', 'DarkRecovery_F0', "
      "'DarkRecovery_Fm', 'DarkRecovery_FBase2']"));

  // Images that are absent give null means here, where a single pulse throws a KeyError for them.
  const ValueMap none = m->_compute_metadata({});
  for (const char* key :
       {"Dark Adapted F0 Mean", "Light Adapted Fm' Mean", "Dark Recovery Fm Mean"})
    EXPECT_TRUE(none.at(key).is_null());
  // The images are present but the mask selects nothing, which gives NaN. Null and NaN thus tell a
  // missing image from an empty mask. The mask has the 3 by 4 shape of the frames.
  const ValueMap masked = m->_compute_metadata(
      m->images(), test::bool_image({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}));
  EXPECT_TRUE(std::isnan(masked.at("Dark Adapted F0 Mean").as_real()));
}

TEST_F(PmtReading, MaskingAndCroppingReachTheRightImages) {
  auto m = load(3, 2, 21);
  // Taken before the measurement is moved away below; it is compared at the end to show that the
  // source kept its buffer.
  const Image full_f0 = m->images().at("DarkAdapted_F0");
  CaptureSet::Measurements ms;
  ms["PMT"] = std::shared_ptr<const Measurement>(std::move(m));
  // The header is fetched through the map, because m was emptied by the move.
  CaptureSet source("A1", ms.at("PMT")->header(), ms);

  // Masking: the flat images are masked, the pulses keep their frames, the
  // metadata its load-time means.
  const Image mask = test::bool_image({{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  auto masked = source.apply_mask(mask);
  const auto* pmt = dynamic_cast<const PMTMeasurement*>(masked->get_measurement("PMT"));
  ASSERT_NE(pmt, nullptr);
  // Pixel (0, 0) is the only one inside the mask and keeps its value; (1, 1) lies outside and
  // becomes 0.
  EXPECT_EQ(pmt->images().at("DarkAdapted_F0").at(0, 0), 2.0);
  EXPECT_EQ(pmt->images().at("DarkAdapted_F0").at(1, 1), 0.0);
  EXPECT_EQ(pmt->measurements().at("PMD").front()->images().at("F0").at(1, 1), 2.0);
  // A mean recomputed over the whole masked frame would be 2 / 12, so 2.0 shows that the stored
  // value was carried over.
  EXPECT_EQ(pmt->metadata().at("Dark Adapted F0 Mean"), Value(2.0));

  // Cropping cuts the flat images and every pulse's images; the source keeps its own.
  auto cropped = source.crop({{"x", 1}, {"y", 1}, {"width", 2}, {"height", 1}});
  const auto* cut = dynamic_cast<const PMTMeasurement*>(cropped->get_measurement("PMT"));
  ASSERT_NE(cut, nullptr);
  // Shapes read as rows, then columns: a height of 1 and a width of 2.
  EXPECT_EQ(cut->images().at("F0_prime").shape_text(), "(1, 2)");
  // Asserted, not just expected, because front() or back() of a shorter list would be invalid
  // further down.
  ASSERT_EQ(cut->measurements().at("PMD").size(), 3u);
  ASSERT_EQ(cut->measurements().at("PML").size(), 2u);
  for (const char* code : {"PMD", "PML"}) {
    for (const auto& pulse : cut->measurements().at(code)) {
      EXPECT_NE(pulse->clone(), nullptr);
      for (const auto& [key, image] : pulse->images()) EXPECT_EQ(image.shape_text(), "(1, 2)");
    }
  }
  // The last light pulse starts at frame 8, so Fm_prime is frame 10 and still holds 11 after the
  // cut.
  EXPECT_EQ(frame_value(cut->measurements().at("PML").back()->images().at("Fm_prime")), 11);
  EXPECT_NE(dynamic_cast<const PMLMeasurement*>(cut->measurements().at("PML").back().get()),
            nullptr);
  const auto* original = dynamic_cast<const PMTMeasurement*>(source.get_measurement("PMT"));
  // The source's pulses must keep the full 3 by 4 frames, so cropping works on copies.
  EXPECT_EQ(original->measurements().at("PMD").back()->images().at("F0").shape_text(), "(3, 4)");
  EXPECT_TRUE(original->images().at("DarkAdapted_F0").shares_buffer_with(full_f0));
}

TEST_F(PmtReading, SavesPulsesThenFlatImages) {
  // Two dark and three light pulses take 20 frames, and the last frame becomes F0_prime.
  auto m = load(2, 3, 21);
  const auto folder = dir_.path() / "out";
  m->save_images(folder.string());
  // Each pulse gets a folder named after its code and its position in its list, so pulses with
  // equal file names do not overwrite one another.
  for (const char* pulse : {"PMD_0", "PMD_1"})
    for (const char* file : {"FBase1.png", "F0.png", "Fm.png", "FBase2.png"})
      EXPECT_TRUE(std::filesystem::exists(folder / "PMT" / pulse / file)) << pulse << file;
  for (const char* pulse : {"PML_0", "PML_1", "PML_2"})
    for (const char* file : {"FBase1.png", "Fs_prime.png", "Fm_prime.png", "FBase2.png"})
      EXPECT_TRUE(std::filesystem::exists(folder / "PMT" / pulse / file)) << pulse << file;
  // The flat images lie beside the pulse folders, directly in the measurement's folder.
  for (const auto& [key, image] : m->images())
    EXPECT_TRUE(std::filesystem::exists(folder / "PMT" / (key + ".png"))) << key;
  // The line names the first flat key, and the type reads None because save_images() was given no
  // type.
  EXPECT_TRUE(logs_.has(
      "INFO", "Images saved to " + (folder / "PMT").string() + " for F0_prime and type None"));

  // Through the combined writer the folder is its type argument; the number changes nothing.
  m->save_all_images(folder.string(), "masked", 7, false);
  // "masked" takes the place of "PMT" in the path, and the pulse folders below it keep their
  // names.
  EXPECT_TRUE(std::filesystem::exists(folder / "masked" / "PML_2" / "Fm_prime.png"));
  EXPECT_TRUE(std::filesystem::exists(folder / "masked" / "DarkRecovery_Fm.png"));

  try {
    m->save_images("");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Path cannot be None. Please provide a valid path to save images.");
  }

  // A pulse folder that cannot be made: the pulses log it, the flat images
  // still need a folder and fail loudly.
  test::write_file(dir_.path() / "blocked", "x");
  // "blocked" is an ordinary file, so no folder can be created beneath it. The test accepts any
  // error derived from Error.
  EXPECT_THROW(m->save_images((dir_.path() / "blocked").string()), Error);
  EXPECT_TRUE(logs_.contains("ERROR: Error saving images: "));
}

}  // namespace
}  // namespace vx

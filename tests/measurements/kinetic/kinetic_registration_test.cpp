/*
 * Checks that the kinetic measurement types are registered under their codes and header prefixes,
 * and that the capture loader uses this registration to build the right classes. The install hook
 * fills the registry that the lookups and load_capture_group() rely on. The last test writes a
 * full capture, loads it, then repeats this with a PMT file that is too short, which must cost
 * only that one measurement.
 */
#include <gtest/gtest.h>

#include "capture/capture_reader.h"
#include "capture/registry.h"
#include "measurements/kinetic/adp_reading.h"
#include "measurements/kinetic/kinetic_fixture.h"
#include "measurements/kinetic/npq_reading.h"
#include "measurements/kinetic/pmd_reading.h"
#include "measurements/kinetic/pml_reading.h"
#include "measurements/kinetic/pmt_reading.h"
#include "measurements/measurement_registrations.h"
#include "support/test_hooks.h"

// Installs the program's own measurement types, on which the registry lookups and the loader tests
// below depend.
VX_TEST_SETUP_HOOK(install_program_measurement_types) { vx::install_program_measurements(); }

namespace vx {
namespace {

using Strings = std::vector<std::string>;

TEST(KineticRegistration, FiledUnderTypeCodeAndHeaderPrefixes) {
  const MeasurementRegistry& registry = get_measurement_registry();
  const struct {
    const char* code;
    const char* name;
    Strings header_keys;
  } expected[] = {
      {"PMD", "PMDMeasurement", {"DkPam"}}, {"PML", "PMLMeasurement", {"LtPam"}},
      {"PMT", "PMTMeasurement", {"TmPam"}}, {"NPQ", "NPQMeasurement", {"NpqOjip", "Npq"}},
      {"ADP", "ADPMeasurement", {}},
  };
  for (const auto& e : expected) {
    // The assertion comes first so that a missing code ends the test with its name, before at() is
    // called on it.
    ASSERT_EQ(registry.count(e.code), 1u) << e.code;
    EXPECT_EQ(registry.at(e.code).name, e.name);
    EXPECT_EQ(registry.at(e.code).header_keys, e.header_keys);
  }
  // The reverse lookup, from header prefix to type code. NPQ is reached through two prefixes; ADP
  // has none and so does not appear.
  const HeaderKeyMap& keys = get_header_key_map();
  for (const auto& [prefix, code] :
       std::vector<std::pair<std::string, std::string>>{{"DkPam", "PMD"},
                                                        {"LtPam", "PML"},
                                                        {"TmPam", "PMT"},
                                                        {"NpqOjip", "NPQ"},
                                                        {"Npq", "NPQ"}})
    EXPECT_EQ(keys.at(prefix), code);
}

TEST(KineticRegistration, CompletesTheProgramsTwelveTypes) {
  Strings codes;
  for (const auto& [code, cls] : get_measurement_registry()) codes.push_back(code);
  // The comparison includes the iteration order, which is alphabetical by code. A newly installed
  // type has to be added at its place here.
  EXPECT_EQ(codes, (Strings{"ADP", "CHL", "CLR", "GFP", "NPQ", "PMD", "PML", "PMT", "PSD", "PSL",
                            "RFP", "SPC"}));
  // Prefixes and types do not match one to one: NPQ has two prefixes and ADP none. A type added
  // with prefixes changes this number as well.
  EXPECT_EQ(get_header_key_map().size(), 14u);
}

class KineticCapture : public test::kinetic::KineticTest {};

TEST_F(KineticCapture, LoaderBuildsEveryKineticType) {
  test::SyntheticCapture cap;
  cap.set("TimeStamp", "45292.5").size(3, 4);
  for (const char* done : {"TmPamMeasDone", "DkPamMeasDone", "LtPamMeasDone", "NpqMeasDone"})
    cap.set(done, "1");
  // These counts ask for 2 + 1 = 3 pulses of 4 frames, so 12 frames; the 13 written below leave
  // one more after them.
  cap.set("TmPamMeasFvfm", "2").set("TmPamMeasFqfm", "1");
  cap.add_frames("PMT", test::kinetic::numbered_frames(13));
  cap.add_frames("PMD", test::kinetic::numbered_frames(4));
  cap.add_frames("PML", test::kinetic::numbered_frames(4));
  cap.add_frames("NPQ", test::kinetic::numbered_frames(6));
  cap.add_frames("ADP",
                 test::kinetic::numbered_frames(7));  // not in the header: loaded all the same
  const auto capture = load_capture_group(cap.write(dir_.path()));

  // A measurement that was not loaded and one of another class both end as a null pointer here, so
  // one check covers both.
  EXPECT_NE(dynamic_cast<const PMTMeasurement*>(capture->get_measurement("PMT")), nullptr);
  EXPECT_NE(dynamic_cast<const PMDMeasurement*>(capture->get_measurement("PMD")), nullptr);
  EXPECT_NE(dynamic_cast<const PMLMeasurement*>(capture->get_measurement("PML")), nullptr);
  EXPECT_NE(dynamic_cast<const NPQMeasurement*>(capture->get_measurement("NPQ")), nullptr);
  const Measurement* adp = capture->get_measurement("ADP");
  ASSERT_NE(dynamic_cast<const ADPMeasurement*>(adp), nullptr);
  EXPECT_EQ(adp->metadata().at("Number of frames"), Value(7));
  // Frame k has the value k + 1, so 13 is the last of the 13 PMT frames and 3 is the third PML
  // frame.
  EXPECT_EQ(capture->get_image("PMT", "F0_prime")->at(0, 0), 13.0);
  EXPECT_EQ(capture->get_image("PML", "Fm_prime")->at(0, 0), 3.0);
  EXPECT_FALSE(logs_.contains("Failed to load"));

  // A protocol file too short for its counts leaves only that measurement out.
  test::SyntheticCapture short_cap = cap;
  // Seven PMT frames are fewer than the 12 that the header counts call for.
  short_cap.files = {{"PMT", test::kinetic::numbered_frames(7), ""},
                     {"NPQ", test::kinetic::numbered_frames(6), ""}};
  // Entries are removed by position, so this line depends on the order in which the header was
  // filled above.
  short_cap.header.erase(short_cap.header.begin() + 4, short_cap.header.begin() + 6);
  // A fresh directory keeps the frame files of the first capture out of this load; the ADP file,
  // for one, is picked up without any header entry.
  test::TempDir other;
  const auto partial = load_capture_group(short_cap.write(other.path()));
  EXPECT_FALSE(partial->has_measurement("PMT"));
  EXPECT_TRUE(partial->has_measurement("NPQ"));
  EXPECT_TRUE(logs_.contains(
      "Failed to load PMT measurement: PMLMeasurement.set_images() requires 4 images: the "
      "header's TmPamMeasFvfm=2 and TmPamMeasFqfm=1 call for 3 pulses of 4 frames (12 frames), "
      "PMT_E1P1N1.DAT holds 7"));
}

}  // namespace
}  // namespace vx

// Imaging captures and photographs through the capture loader, with the
// program's measurement registrations.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "capture/capture_reader.h"
#include "capture/registry.h"
#include "core/paths.h"
#include "measurements/imaging/clr_reading.h"
#include "measurements/imaging/rgb_image_reading.h"
#include "measurements/measurement_registrations.h"
#include "support/capture_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

// Installs the program's measurement registrations in this test program, so that the registry the
// tests build holds the imaging types.
VX_TEST_SETUP_HOOK(install_imaging_measurements) { vx::install_program_measurements(); }

namespace vx {
namespace {

using test::constant_frame;

// The colour class for photographs also reports type CLR, yet it stays out of the registry: it is
// skipped with a debug record, and the code CLR leads to the instrument's class.
TEST(ImagingLoader, RegistryFilesTheImagingTypes) {
  test::LogCapture logs;
  const MeasurementRegistry registry = _discover_measurements();
  for (const char* code : {"CHL", "CLR", "GFP", "RFP", "SPC"}) {
    EXPECT_TRUE(registry.count(code)) << code;
  }
  EXPECT_EQ(registry.at("CLR").name, "CLRMeasurement");
  EXPECT_TRUE(logs.has("DEBUG",
                       "MeasurementRegistry: 'ColorImageMeasurement' has no measurement_type - "
                       "skipping"));
  // Maps the prefix of header keys to a type code; the capture test below uses such prefixes in
  // keys like ClrMeasDone.
  const HeaderKeyMap keys = _build_header_key_map(registry);
  EXPECT_EQ(keys.at("Clr"), "CLR");
  EXPECT_EQ(keys.at("Spc"), "SPC");
  EXPECT_EQ(keys.at("Gfp"), "GFP");
  EXPECT_EQ(keys.at("Rfp"), "RFP");
  EXPECT_EQ(keys.at("Chl"), "CHL");
}

TEST(ImagingLoader, InstrumentCaptureWithABrokenMeasurement) {
  test::TempDir dir;
  test::SyntheticCapture cap;
  cap.set("TimeStamp", "45292.5").size(2, 3);
  // Marks the three types as measured, GFP included, so its absence below comes from the failed
  // load and not from the header.
  for (const char* prefix : {"Clr", "Spc", "Gfp"}) cap.set(std::string(prefix) + "MeasDone", "1");
  cap.add_frames("CLR",
                 {constant_frame(2, 3, 4095), constant_frame(2, 3, 0), constant_frame(2, 3, 0)});
  cap.add_frames("SPC",
                 {constant_frame(2, 3, 1), constant_frame(2, 3, 2), constant_frame(2, 3, 3)});
  cap.add_frames("GFP", {constant_frame(2, 3, 5)});  // too few frames
  test::LogCapture logs;
  const auto capture = load_capture_group(cap.write(dir.path()));
  EXPECT_TRUE(capture->has_measurement("CLR"));
  EXPECT_TRUE(capture->has_measurement("SPC"));
  // One failing measurement is left out and named in a warning, and the others of the capture
  // still load.
  EXPECT_FALSE(capture->has_measurement("GFP"));
  EXPECT_TRUE(logs.contains("Failed to load GFP measurement: "));
  EXPECT_TRUE(logs.has("WARNING", "Failed to load some measurements: ['GFP']"));
  // The frames of SPC hold 1, 2 and 3, so the value 3 shows that NIR is the third of them. The
  // value 4095 below shows that Red comes from the first CLR frame.
  EXPECT_EQ(capture->get_band("NIR").at(0, 0), 3.0);
  EXPECT_EQ(capture->get_band("Red").at(0, 0), 4095.0);
  EXPECT_EQ(capture->get_image("CLR", "Hue")->at(0, 0), 0.0);
  EXPECT_NE(dynamic_cast<const CLRMeasurement*>(capture->get_measurement("CLR")), nullptr);
}

TEST(ImagingLoader, PhotographIsAOneMeasurementColourCapture) {
  test::TempDir dir;
  const auto file = dir / "leaf.png";
  // OpenCV writes channels as blue, green, red, so this scalar is pure red.
  ASSERT_TRUE(cv::imwrite(path_text(file), cv::Mat(4, 5, CV_8UC3, cv::Scalar(0, 0, 255))));
  test::LogCapture logs;
  const auto capture = load_capture_from_image(file);
  EXPECT_EQ(capture->name(), "leaf");
  EXPECT_EQ(capture->header(), nullptr);
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"CLR"}));
  EXPECT_NE(dynamic_cast<const ColorImageMeasurement*>(capture->get_measurement("CLR")), nullptr);
  // The shape is rows first, then columns.
  EXPECT_EQ(capture->get_shape(), std::make_pair(4, 5));
  // Eight-bit values are spread over 16 bits: 255 * 257 = 65535.
  EXPECT_EQ(capture->get_band("Red").at(3, 4), 65535.0);
  EXPECT_EQ(capture->get_image("CLR", "Hue")->at(0, 0), 0.0);
  EXPECT_TRUE(logs.has("INFO", "Successfully created capture set 'leaf' from image file"));

  // A cropped and a masked copy keep the photograph's class and images.
  const auto masked = capture->apply_mask(capture->empty_mask(), "none");
  EXPECT_NE(dynamic_cast<const ColorImageMeasurement*>(masked->get_measurement("CLR")), nullptr);
  // The empty mask selects no pixel, so full red turns to 0.
  EXPECT_EQ(masked->get_band("Red").at(0, 0), 0.0);

  // A signature with nothing after it: loading throws and also leaves a log record, so the failure
  // is seen even where the exception is caught.
  test::write_file(dir / "empty.gif", "GIF89a");
  EXPECT_THROW(load_capture_from_image(dir / "empty.gif"), std::exception);
  EXPECT_TRUE(logs.contains("Failed to load capture from image "));
}

}  // namespace
}  // namespace vx

/*
 * Synthetic PSL captures with known pixel values are written to a temporary directory, loaded as
 * PSLMeasurement, and compared with means, curve values and log lines worked out by hand. A
 * PslCaptureLayout describes the capture, test::psl_capture() turns it into an InductionCapture
 * whose header can still be edited, and the fixture's load() writes and reads it. Two ways of
 * loading run through the tests: one record per induction frame, or only the named frames Fs' and
 * Fm', where the header can supply the means. Later tests apply masks to a loaded measurement and
 * check which values are recomputed and which stay.
 */
#include "measurements/induction/psl_reading.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/header_parser.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "support/induction_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::InductionCapture;
using test::PslCaptureLayout;

class PslReading : public ::testing::Test {
 protected:
  // Writes the capture, parses the header just written and builds the measurement from both. The
  // logs are cleared after writing and before construction, so log checks see only what the latest
  // load produced. Repeated calls in one test write into the same directory.
  std::unique_ptr<PSLMeasurement> load(const InductionCapture& cap) {
    auto header = std::make_shared<const Header>(cap.write(dir_.path()));
    logs_.clear();
    return std::make_unique<PSLMeasurement>(cap.frame_path(dir_.path()).string(), header, &logger);
  }
  test::TempDir dir_;
  test::LogCapture logs_;
};

std::vector<std::string> image_keys(const Measurement& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.images()) keys.push_back(k);
  return keys;
}

// The optional is passed on unopened, so a test can tell a missing mean from a NaN one.
std::optional<double> mean_at(const PSLMeasurement& m, int64_t idx) {
  return m.frame_maps().frames_by_idx.at(idx)->mean;
}

TEST_F(PslReading, AllFramesLayout) {
  PslCaptureLayout s;
  s.fsp = 1;
  s.fmp = 4;
  s.time_points_us = {0, 100, 200, 300, 400, 500};
  s.frame_rate = "20";
  auto m = load(test::psl_capture(s));
  EXPECT_EQ(m->type(), "PSL");
  EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase", "Fs_prime", "Fm_prime",
                                                      "OJIP Curve visualisation"}));
  EXPECT_TRUE(m->images().at("Fm_prime").equals((*m->all_frames())[5]));
  // Frame k is constant 3000 + 200 k: record i holds frame i + 1.
  EXPECT_EQ(mean_at(*m, 0), 3200.0);
  // The name map and the index map must lead to the same record: with fmp = 4, "Fm_prime" is
  // record 4, which holds file frame 5.
  const PSLMeasurement::FrameMaps maps = m->frame_maps();
  EXPECT_EQ(maps.frames_by_name.at("Fm_prime"), maps.frames_by_idx.at(4));
  const ValueMap& md = m->metadata();
  std::vector<std::string> keys;
  for (const auto& [k, v] : md) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "frames_by_idx", "frames_by_name", "Shutter", "Gain", "Measurement Power",
                "Fmp Time (ms)", "Interval (ms)", "Actinic Power Channel 1", "fps", "fs_prime_mean",
                "fm_prime_mean", "fq_fm", "ojip_slope", "ojip_slope_per_ms", "area"}));
  // The header's frame rate of 20 is used here, although the time points lie 100 us apart and
  // would give 10000.
  EXPECT_EQ(md.at("fps"), Value(20.0));
  // Fs' is record 1, so file frame 2: 3000 + 200 * 2 = 3400. Fm' is record 4, so file frame 5:
  // 3000 + 200 * 5 = 4000.
  EXPECT_EQ(md.at("fs_prime_mean"), Value(3400.0));
  EXPECT_EQ(md.at("fm_prime_mean"), Value(4000.0));
  EXPECT_EQ(md.at("fq_fm"), Value((4000.0 - 3400.0) / 4000.0));
  EXPECT_EQ(md.at("ojip_slope"), Value(2.0));  // (3400 - 3200) / 100
  // The time points are in microseconds, so the slope per millisecond is 1000 times the plain one.
  EXPECT_EQ(md.at("ojip_slope_per_ms"), Value(2000.0));
  // Sums the gap between Fm' and the means of records 0 to 3 (3200, 3400, 3600, 3800), then
  // divides by fps: 2000 / 20 = 100.
  EXPECT_EQ(md.at("area"), Value((800.0 + 600.0 + 400.0 + 200.0) / 20.0));
  // A record is listed as time point, mean, image name and short label; 400 is the time point at
  // index 4.
  EXPECT_EQ(md.at("frames_by_name").at("Fm_prime"),
            Value(ValueList{Value(400), Value(4000.0), Value("Fm_prime"), Value("Fm")}));
  EXPECT_TRUE(md.at("Shutter").is_null());
  EXPECT_TRUE(logs_.has("INFO",
                        "PSLMeasurement Header values: SaveAllFrames=1, LtOjipFrameFsp=1, "
                        "LtOjipFrameFmp=4, LtOjipFrames=6"));
  EXPECT_TRUE(logs_.has("INFO", "PSLMeasurement area=100.0000 (fmpNo=4, fps=20.00)"));
  EXPECT_TRUE(logs_.has("INFO",
                        "PSLMeasurement Image dictionary created with keys: ['FBase', "
                        "'Fs_prime', 'Fm_prime', 'OJIP Curve visualisation']"));
}

TEST_F(PslReading, PixelsStrictlyAboveTheMaskLevel) {
  // Frame values 2999, 3000, 3001 and 5000 in each induction frame.
  PslCaptureLayout s;
  s.rows = 2;
  s.cols = 2;
  s.induction_frames = 2;
  s.fsp = 0;
  s.fmp = 1;
  // Frame 0 is the base frame, so f == 1 is record 0 and f == 2 is record 1.
  s.pixel = [](int f, int r, int c) -> uint16_t {
    if (f == 2) return 100;  // nothing above the level
    const uint16_t v[2][2] = {{2999, 3000}, {3001, 5000}};
    return v[r][c];
  };
  auto m = load(test::psl_capture(s));
  // Only 3001 and 5000 count, as 3000 equals the level and is left out: 8001 / 2 = 4000.5.
  EXPECT_EQ(mean_at(*m, 0), 4000.5);
  EXPECT_TRUE(std::isnan(*mean_at(*m, 1)));  // NaN, not none
  EXPECT_TRUE(logs_.contains("valid_mean=2,"));

  // Named frames without header means: the same rule, none instead of NaN.
  s.save_all_frames = 0;
  m = load(test::psl_capture(s));
  EXPECT_EQ(m->frame_maps().frames_by_name.at("Fs_prime")->mean, 4000.5);
  EXPECT_FALSE(m->frame_maps().frames_by_name.at("Fm_prime")->mean);
  // The ratio needs both means, so a missing Fm' mean makes it null instead of raising an error.
  EXPECT_TRUE(m->metadata().at("fq_fm").is_null());

  // Another level from the header.
  s.save_all_frames = 1;
  s.mask_level = "2999";
  m = load(test::psl_capture(s));
  // Lowering the level to 2999 lets the 3000 pixel in while 2999 itself stays out: 11001 / 3 =
  // 3667.
  EXPECT_EQ(mean_at(*m, 0), double(float((3000.0 + 3001.0 + 5000.0) / 3.0)));
  // A level that is not a number fails the load instead of falling back to a default.
  s.mask_level = "high";
  EXPECT_THROW(load(test::psl_capture(s)), ValueError);
}

TEST_F(PslReading, HeaderPrefixesAndLayouts) {
  {
    PslCaptureLayout s;
    s.prefix = "FqFm";
    auto cap = test::psl_capture(s);
    // With the shutter at 0, the metadata takes the 12 from the ShutterFrames key.
    cap.set("FqFmShutter", "0").set("FqFmShutterFrames", "12").set("FqFmGain", "3");
    auto m = load(cap);
    EXPECT_TRUE(logs_.contains("FqFmFrameFsp=1, FqFmFrameFmp=4, FqFmFrames=6"));
    EXPECT_EQ(m->metadata().at("Shutter"), Value(12));
    EXPECT_EQ(m->metadata().at("Gain"), Value(3));
  }
  {
    PslCaptureLayout s;
    auto cap = test::psl_capture(s);
    // An index missing under the main prefix is taken from its FqFm counterpart, but the log still
    // reports it under the LtOjip name.
    cap.erase("LtOjipFrameFmp").set("FqFmFrameFmp", "3");
    auto m = load(cap);
    const PSLMeasurement::FrameMaps maps = m->frame_maps();
    EXPECT_EQ(index_of_record(maps.frames_by_idx, maps.frames_by_name.at("Fm_prime")), 3);
    EXPECT_TRUE(logs_.contains("LtOjipFrameFmp=3, LtOjipFrames=6"));
  }
  // The values 0 and 2 both lead to the named-frames layout.
  for (int layout : {0, 2}) {
    SCOPED_TRACE(layout);
    PslCaptureLayout s;
    s.save_all_frames = layout;
    s.fsp = 5;
    s.fmp = 120;
    s.induction_frames = 2;
    s.frame_rate = "10";
    // Time points and means are indexed by Fs' and Fm' (5 and 120), not by position in the file,
    // which holds just two induction frames. Only those two entries are filled in, so reading a
    // wrong index would give a zero time or no mean.
    std::vector<int64_t> t(121, 0);
    std::vector<std::optional<double>> means(121);
    t[5] = 50;
    means[5] = 1000.0;
    t[120] = 2000;
    means[120] = 1500.0;
    s.time_points_us = t;
    s.time_point_means = means;
    auto cap = test::psl_capture(s);
    cap.set("LtOjipFrames", "121");  // the header lists every time point
    auto m = load(cap);
    EXPECT_EQ(m->frame_maps().frames_by_idx.size(), 2u);
    // The rise from 1000 to 1500 is divided by the 2000 us time point of Fm', giving 0.25.
    EXPECT_EQ(m->metadata().at("ojip_slope"), Value(500.0 / 2000.0));
    // Only the Fs' record lies below Fm', so the sum is the single gap of 500.
    EXPECT_EQ(m->metadata().at("area"), Value(500.0 / 10.0));
    EXPECT_TRUE(
        logs_.has("INFO", "PSLMeasurement: SaveAllFrames is not set, loading only named frames."));
  }
  {
    // Fs' -1: only Fm', taking file frame 1.
    PslCaptureLayout s;
    s.save_all_frames = 0;
    s.fsp = -1;
    s.fmp = 3;
    s.induction_frames = 1;
    auto m = load(test::psl_capture(s));
    EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase", "Fm_prime"}));
    // File frame 1 has the value 3000 + 200 = 3200. It is used although fmp is 3, because the file
    // holds only the named frames that exist.
    EXPECT_EQ(m->frame_maps().frames_by_name.at("Fm_prime")->mean, 3200.0);
    EXPECT_TRUE(m->metadata().at("fs_prime_mean").is_null());
    EXPECT_TRUE(m->metadata().at("fq_fm").is_null());
  }
  {
    // Equal indices in the all-frames layout: the record is named Fm'.
    PslCaptureLayout s;
    s.fsp = 2;
    s.fmp = 2;
    auto m = load(test::psl_capture(s));
    // One record can carry only one name, so Fs' is missing from the name map while both images
    // are still there. Without an Fs' record the ratio is null.
    EXPECT_FALSE(m->frame_maps().frames_by_name.contains("Fs_prime"));
    EXPECT_TRUE(m->images().contains("Fs_prime"));
    EXPECT_TRUE(m->images().contains("Fm_prime"));
    EXPECT_TRUE(m->metadata().at("fq_fm").is_null());
  }
  {
    PslCaptureLayout s;
    auto cap = test::psl_capture(s);
    cap.erase("LtOjipFrameFsp");
    // No other prefix supplies the Fs' index here, so the load fails.
    EXPECT_THROW(load(cap), KeyError);
  }
}

TEST_F(PslReading, NamedFramesUseHeaderMeansUnlessMasked) {
  PslCaptureLayout s;
  s.save_all_frames = 0;
  s.fsp = 0;
  s.fmp = 1;
  s.induction_frames = 2;
  s.time_points_us = {0, 100};
  s.time_point_means = {1200.0, 2400.0};
  s.pixel = [](int f, int, int c) -> uint16_t { return f == 0 ? 0 : (c < 2 ? 3500 : 4500); };
  auto m = load(test::psl_capture(s));
  // The pixels would average 4100 over the five columns (two of 3500, three of 4500); getting 1200
  // shows that the header mean wins.
  EXPECT_EQ(m->metadata().at("fs_prime_mean"), Value(1200.0));
  EXPECT_EQ(m->metadata().at("fq_fm"), Value(0.5));
  EXPECT_EQ(m->metadata().at("ojip_slope"), Value(12.0));
  EXPECT_EQ(m->metadata().at("fps"), Value(10000.0));  // one interval over 100 us

  cv::Mat mask(4, 5, CV_8UC1, cv::Scalar(0));
  mask.colRange(0, 2).setTo(1);
  // With a mask the means come from the pixels, here 3500 in the two selected columns, while the
  // time point still comes from the header.
  const auto masked = m->_load_images(Image(mask, DType::Bool));
  EXPECT_EQ(masked.frames_by_name.at("Fs_prime")->mean, 3500.0);
  EXPECT_EQ(masked.frames_by_name.at("Fs_prime")->timestamp_us, 0);
  const auto empty = m->_load_images(Image(cv::Mat(4, 5, CV_8UC1, cv::Scalar(0)), DType::Bool));
  // An empty selection gives no mean; it does not fall back to the header's 1200.
  EXPECT_FALSE(empty.frames_by_name.at("Fs_prime")->mean);

  // Only the base frame in the file: the header means stay.
  InductionCapture cap = test::psl_capture(s);
  cap.n_frames = 1;
  m = load(cap);
  EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase", "OJIP Curve visualisation"}));
  EXPECT_EQ(m->metadata().at("fm_prime_mean"), Value(2400.0));
}

TEST_F(PslReading, MaskRegenerationMergesMetadata) {
  PslCaptureLayout s;
  s.time_points_us = {0, 100, 200, 300, 400, 500};
  s.pixel = [](int f, int, int c) -> uint16_t {
    return f == 0 ? 0 : static_cast<uint16_t>((c < 2 ? 5000 : 3500) + 100 * f);
  };
  auto m = load(test::psl_capture(s));
  const Image pic = m->images().at("OJIP Curve visualisation");
  const Value area_before = m->metadata().at("area");

  cv::Mat mask(4, 5, CV_8UC1, cv::Scalar(0));
  // Selects 2 columns of 4 rows, the 8 pixels named in the log line below. They hold 5000 + 100 f,
  // the rest 3500 + 100 f.
  mask.colRange(0, 2).setTo(1);
  const Image mask_img(mask, DType::Bool);
  m->_on_mask_applied(mask_img, true);
  EXPECT_EQ(m->metadata().at("area"), area_before);

  logs_.clear();
  m->apply_mask_operation(mask_img, "threshold");
  EXPECT_TRUE(logs_.has("INFO", "PSLMeasurement: Regenerating curves with mask mean computation"));
  EXPECT_TRUE(logs_.has("INFO", "PSLMeasurement: Computing masked means for 6 frames (8 pixels)"));
  EXPECT_TRUE(logs_.has("INFO", "PSLMeasurement: Regenerated 1 curve visualizations"));
  // Record 0 is file frame 1, hence 5100; Fm' is file frame 5, hence 5500.
  EXPECT_EQ(m->frame_maps().frames_by_idx.at(0)->mean, 5100.0);
  EXPECT_EQ(m->metadata().at("fm_prime_mean"), Value(5500.0));
  EXPECT_EQ(m->metadata().at("frames_by_idx").at("0").as_list()[1], Value(5100.0));
  EXPECT_FALSE(m->images().at("OJIP Curve visualisation").equals(pic));
  // Regeneration overwrites the existing keys: the count is still the 15 listed in
  // AllFramesLayout.
  EXPECT_EQ(m->metadata().size(), 15u);

  // An empty mask: all-frames means are 0.0.
  m->generate_curve_visualizations(Image(cv::Mat(4, 5, CV_8UC1, cv::Scalar(0)), DType::Bool));
  EXPECT_EQ(m->frame_maps().frames_by_idx.at(3)->mean, 0.0);
  // Fm' is now 0.0 and cannot serve as a divisor, so the ratio becomes null.
  EXPECT_TRUE(m->metadata().at("fq_fm").is_null());

  // Without the kept frames there is nothing to average; the call logs a warning and does not
  // throw.
  m->all_frames().reset();
  logs_.clear();
  m->generate_curve_visualizations();
  EXPECT_TRUE(logs_.has("WARNING", "PSLMeasurement: Cannot regenerate - all_frames not available"));
}

TEST_F(PslReading, Registration) {
  // A local module list is used, so the test does not depend on what the program's own registry
  // holds.
  MeasurementModules modules;
  register_psl_reading(modules);
  ASSERT_EQ(modules.modules().size(), 1u);
  EXPECT_EQ(modules.modules()[0].name, "psl_reading");
  const auto classes = modules.modules()[0].classes();
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].name, "PSLMeasurement");
  EXPECT_EQ(classes[0].measurement_type, "PSL");
  EXPECT_EQ(classes[0].header_keys, (std::vector<std::string>{"LtOjip", "FqFm"}));
}

}  // namespace
}  // namespace vx

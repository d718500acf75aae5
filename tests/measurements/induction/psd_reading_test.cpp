/*
 * Tests how a PSD induction capture becomes a measurement: which frames get names, where their
 * means and times come from, and which derived values, fits and curve pictures follow. A test
 * describes a capture as a layout, may edit its header keys or frame count, writes it to a
 * temporary directory, builds the measurement and compares images, records, metadata and log
 * lines. Two numberings meet here: induction frames count from 0, but the file starts with the
 * base frame, so with all frames saved induction frame n is file frame n + 1. The closing tests
 * cover PSL captures too, for frame counts that disagree with the header.
 */
#include "measurements/induction/psd_reading.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "capture/header_parser.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "measurements/induction/psl_reading.h"
#include "support/induction_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::InductionCapture;
using test::PsdCaptureLayout;

// Each load() in a test writes into the same dir_ and clears logs_, so log checks speak of the
// latest load, or of what came after a later clear.
class PsdReading : public ::testing::Test {
 protected:
  // Writes the capture to disk as a side effect; the measurement built afterwards reads its frames
  // from there.
  std::shared_ptr<const Header> header_of(const InductionCapture& cap) {
    return std::make_shared<const Header>(cap.write(dir_.path()));
  }
  // Header read before the logs are captured, so only the measurement's lines count.
  std::unique_ptr<PSDMeasurement> load(const InductionCapture& cap,
                                       PsdSwitches switches = PSDMeasurement::default_switches) {
    auto header = header_of(cap);
    logs_.clear();
    return std::make_unique<PSDMeasurement>(cap.frame_path(dir_.path()).string(), header, &logger,
                                            switches);
  }
  std::vector<std::string> psd_records() const {
    std::vector<std::string> out;
    for (const std::string& r : logs_.records())
      if (r.find("PSDMeasurement") != std::string::npos || r.find("TimePoint") != std::string::npos)
        out.push_back(r);
    return out;
  }

  test::TempDir dir_;
  test::LogCapture logs_;
};

// Keeps the map's own order, so a test that compares the whole list also pins the order of the
// images.
std::vector<std::string> image_keys(const Measurement& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.images()) keys.push_back(k);
  return keys;
}

std::vector<std::string> metadata_keys(const ValueMap& md) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : md) keys.push_back(k);
  return keys;
}

// Index of the record named `name`, or -1.
int64_t index_named(const PSDMeasurement& m, const std::string& name) {
  // -1 means the name is absent. -2 means the name has a record, but that very record is not in
  // frames_by_idx, so a broken link between the two maps is not mistaken for a missing name.
  auto it = m.frames_by_name.find(name);
  if (it == m.frames_by_name.end()) return -1;
  return index_of_record(m.frames_by_idx, it->second).value_or(-2);
}

Image all_true(int rows, int cols) {
  return Image(cv::Mat(rows, cols, CV_8UC1, cv::Scalar(1)), DType::Bool);
}

TEST_F(PsdReading, AllFramesLayoutNamesFramesAndBuildsTheSequence) {
  PsdCaptureLayout s;
  s.rows = 2;
  s.cols = 2;
  s.f0 = 0;
  s.fj = 2;
  s.fi = 30;
  s.fm = 120;
  s.induction_frames = 125;
  // File frame k has the value k * 10 in each pixel, so a mean tells which file frame it came
  // from: 1210 can only be frame 121.
  s.frame_value = [](int k) { return static_cast<uint16_t>(k * 10); };
  for (int i = 0; i < 125; ++i) s.time_points_us.push_back(10 + 100 * i);
  auto m = load(test::psd_capture(s));

  EXPECT_EQ(m->type(), "PSD");
  EXPECT_EQ(m->all_frames()->size(), 126u);
  EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase", "F0", "Fj", "Fi", "Fm",
                                                      "OJIP all-frames log visualisation"}));
  // Named frames are the frames of all_frames at file position number + 1;
  // all_frames leaves them in the file.
  EXPECT_TRUE(m->all_frames()->in_file());
  const struct {
    const char* name;
    int file_frame;
    const char* marker;
  } named[] = {{"F0", 1, "O"}, {"Fj", 3, "J"}, {"Fi", 31, "I"}, {"Fm", 121, "P"}};
  for (const auto& n : named) {
    SCOPED_TRACE(n.name);
    EXPECT_TRUE(m->images().at(n.name).equals((*m->all_frames())[n.file_frame]));
    EXPECT_EQ(index_named(*m, n.name), n.file_frame - 1);
    const OjipRecord& rec = m->frames_by_name.at(n.name);
    EXPECT_EQ(rec->ojip_marker, n.marker);
    EXPECT_EQ(rec->mean, n.file_frame * 10.0);
    EXPECT_EQ(rec->timestamp_us, 10 + 100 * (n.file_frame - 1));
  }
  EXPECT_TRUE(m->images().at("FBase").equals((*m->all_frames())[0]));
  EXPECT_EQ(m->frames_by_idx.size(), 125u);
  EXPECT_FALSE(m->frames_by_idx.at(1)->name);
  EXPECT_FALSE(m->named_frame_means_from_header);

  EXPECT_EQ(metadata_keys(m->metadata()),
            (std::vector<std::string>{"ojip_slope_per_ms", "m0", "f0_mean", "fj_mean", "fi_mean",
                                      "fm_mean", "fps", "area", "TFm", "TFm_calculated", "tau_ms",
                                      "tau_r_squared", "tau_fm_from_curve", "tau_n_frames"}));
  // Fm is induction frame 120. Its image is file frame 121, hence 1210, and its time is 10 + 100 *
  // 120 = 12010 us.
  EXPECT_EQ(m->metadata().at("fm_mean"), Value(1210.0));
  EXPECT_EQ(m->metadata().at("TFm"), Value(12.01));  // 12010 us
  // 125 time stamps span 124 intervals and 12400 us, which makes 10000 frames per second. The
  // layout sets no frame rate, so the time stamps have to give it.
  EXPECT_EQ(m->metadata().at("fps"), Value(124 / (12400 / 1e6)));
  EXPECT_EQ(m->metadata().at("tau_n_frames"), Value(125));
  EXPECT_TRUE(m->metadata().at("TFm_calculated").is_null());
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement: Loaded 126 raw frames from disk"));
  EXPECT_TRUE(logs_.has("INFO",
                        "PSDMeasurement OJIP frame summary (SaveAllFrames=1): total=125, "
                        "valid_timestamp=125, valid_mean=125, plottable=125 "
                        "(timestamps_and_means length=125)"));
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement initialized with type: PSD"));
}

TEST_F(PsdReading, HeaderKeysFallBackOneByOne) {
  // The fallback works key by key: a missing or unreadable DkOjip value is replaced by its FvFm
  // counterpart while the other DkOjip values stay in use. With "abc" for Fj, the FvFm value 1 is
  // taken, yet record 0 keeps the DkOjip time 5.
  struct Case {
    const char* what;
    std::function<void(InductionCapture&)> edit;
    int64_t fj_index;
    int64_t first_time;  // time stamp of record 0: tells which prefix gave them
  } cases[] = {
      {"only FvFm keys",
       [](InductionCapture& c) {
         // This edit removes frame keys and leaves the time points alone, yet record 0 is expected
         // at 7, the first FvFm time. The choice of prefix for the times thus depends on the frame
         // keys, not on which time points exist.
         for (const char* k : {"FrameF0", "FrameFj", "FrameFi", "FrameFm", "Frames"})
           c.erase(std::string("DkOjip") + k);
         c.set("FvFmFrameF0", "0").set("FvFmFrameFj", "2").set("FvFmFrameFi", "4");
         c.set("FvFmFrameFm", "6").set("FvFmFrames", "8");
       },
       2, 7},
      {"Fj only under FvFm",
       [](InductionCapture& c) { c.erase("DkOjipFrameFj").set("FvFmFrameFj", "3"); }, 3, 5},
      {"Fj not a number under DkOjip",
       [](InductionCapture& c) { c.set("DkOjipFrameFj", "abc").set("FvFmFrameFj", "1"); }, 1, 5},
      {"real frame number cut toward zero",
       [](InductionCapture& c) { c.set("DkOjipFrameFj", "3.9"); }, 3, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PsdCaptureLayout s;
    s.time_points_us = {5, 10, 20, 40, 80, 160, 320, 640};
    InductionCapture cap = test::psd_capture(s);
    test::set_time_points(cap, "FvFm", {7, 14, 28, 56, 112, 224, 448, 896});
    cap.set("FvFmFrames", "8");
    // Runs after both sets of time points and the FvFm frame count are in place, so that an edit
    // can override them.
    k.edit(cap);
    auto m = load(cap);
    EXPECT_EQ(index_named(*m, "Fj"), k.fj_index);
    EXPECT_EQ(m->frames_by_idx.at(0)->timestamp_us, k.first_time);
    // The log labels read DkOjip whatever key gave the values.
    EXPECT_TRUE(
        logs_.contains("PSDMeasurement Header values: SaveAllFrames=1, DkOjipFrameF0=0, "
                       "DkOjipFrameFj=" +
                       std::to_string(k.fj_index)));
  }

  PsdCaptureLayout s;
  InductionCapture cap = test::psd_capture(s);
  // This part of the test sets no FvFm counterpart to fall back on, so the missing key is an
  // error. The capture is rebuilt before each of the next checks, which keeps them to one broken
  // key at a time.
  cap.erase("DkOjipFrameF0");
  EXPECT_THROW(load(cap), KeyError);
  cap = test::psd_capture(s);
  cap.erase("SaveAllFrames");
  EXPECT_THROW(load(cap), KeyError);
  cap = test::psd_capture(s);
  // An unreadable count with nothing to fall back on is reported like a missing key, not taken as
  // 0 frames.
  cap.set("DkOjipFrames", "many");
  EXPECT_THROW(load(cap), KeyError);
}

TEST_F(PsdReading, OnlyLayoutOneReadsAllFrames) {
  // Layout 2 is expected to behave like 0: a value other than 1 does not count as "all frames"
  // merely because it is not zero.
  for (int layout : {0, 1, 2}) {
    SCOPED_TRACE(layout);
    PsdCaptureLayout s;
    s.save_all_frames = layout;
    s.fj = 1;
    s.fi = 2;
    s.fm = 3;
    // With all frames saved the file holds the whole series of 8; otherwise it holds one frame for
    // each of the four names.
    s.induction_frames = layout == 1 ? 8 : 4;
    auto m = load(test::psd_capture(s));
    if (layout == 1) {
      EXPECT_EQ(m->frames_by_idx.size(), 8u);
      EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement: SaveAllFrames is set, loading all frames."));
    } else {
      // Named frames only: F0, Fj, Fi, Fm are file frames 1 to 4.
      EXPECT_EQ(m->frames_by_idx.size(), 4u);
      // The text says SaveAllFrames=0 for layout 2 as well.
      EXPECT_TRUE(logs_.has("INFO",
                            "PSDMeasurement: SaveAllFrames=0, no header TimePoints found - "
                            "loading named frames only."));
      EXPECT_EQ(m->frames_by_name.at("Fm")->mean, 900.0);  // frame 4
    }
  }
}

// With Fj missing, the time points are scanned from number 0 and the frame closest to 3000 us
// becomes Fj. In the first case 2900 and 3100 are both 100 away, so number 2 wins; point 5, which
// has the same number as Fi, is not among the five found. In the fourth case "abc" ends the scan,
// so the exact 3000 behind it is not reached and frame 1 at 1000 us is taken.
TEST_F(PsdReading, FjPatchFromTimePoints) {
  struct Case {
    const char* what;
    // Header texts for DkOjipTimePoint0, 1 and so on, kept as strings so that "time,mean" pairs
    // and unreadable values can be written as they are.
    std::vector<std::string> points;
    int64_t fj;  // -1: left out
    std::vector<std::pair<std::string, std::string>> lines;
  } cases[] = {
      {"closest to 3000 us, smaller number on a tie",
       {"10", "1000", "2900", "3100", "5000", "6000"},
       2,
       {{"INFO",
         "PSDMeasurement: Found 5 frames with time points for patching: {0: 10.0, 1: 1000.0, "
         "2: 2900.0, 3: 3100.0, 4: 5000.0}"},
        {"WARNING", "PSDMeasurement: Patched Fj frame number as 2 based on timestamp 2900.0 us."}}},
      {"scan ends at the absent key",
       {"10", "1000", "2500"},
       2,
       {{"WARNING", "PSDMeasurement: Patched Fj frame number as 2 based on timestamp 2500.0 us."}}},
      {"time before the comma",
       {"10,500.5", "2990,700.25", "4000,800.0"},
       1,
       {{"WARNING", "PSDMeasurement: Patched Fj frame number as 1 based on timestamp 2990.0 us."}}},
      {"unreadable time ends the scan",
       {"10", "1000", "abc", "3000"},
       1,
       {{"WARNING", "Unable to parse time point from DkOjipTimePoint2: abc"},
        {"WARNING", "PSDMeasurement: Patched Fj frame number as 1 based on timestamp 1000.0 us."}}},
      {"no time points: Fj left out",
       {},
       -1,
       {{"INFO", "PSDMeasurement: Found 0 frames with time points for patching: {}"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PsdCaptureLayout s;
    s.fj = -1;
    s.fi = 5;
    s.fm = 7;
    InductionCapture cap = test::psd_capture(s);
    for (size_t n = 0; n < k.points.size(); ++n)
      cap.set("DkOjipTimePoint" + std::to_string(n), k.points[n]);
    auto m = load(cap);
    EXPECT_TRUE(logs_.has("INFO",
                          "PSDMeasurement: Attempting to patch missing Fj frame number using "
                          "timestamp heuristics."));
    // The header values are logged as read, so -1 appears here even in the cases where the patch
    // then finds a frame.
    EXPECT_TRUE(logs_.contains("DkOjipFrameFj=-1,"));
    EXPECT_EQ(index_named(*m, "Fj"), k.fj);
    EXPECT_EQ(m->images().contains("Fj"), k.fj >= 0);
    for (const auto& [level, text] : k.lines) EXPECT_TRUE(logs_.has(level, text)) << text;
  }

  // Named-frames layout: no patch.
  PsdCaptureLayout s;
  s.save_all_frames = 0;
  s.fj = -1;
  // Base, F0, Fi and Fm: with no Fj in the file, Fi moves up to file frame 2, which is why its
  // mean below is 700.
  s.induction_frames = 3;
  auto m = load(test::psd_capture(s));
  EXPECT_TRUE(logs_.has("WARNING",
                        "PSDMeasurement: Cannot patch missing Fj frame number because "
                        "SaveAllFrames is not set."));
  EXPECT_FALSE(m->frames_by_name.contains("Fj"));
  EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase", "F0", "Fi", "Fm"}));
  EXPECT_EQ(m->frames_by_name.at("Fi")->mean, 700.0);  // file frame 2
}

TEST_F(PsdReading, CoincidingFramesAreDropped) {
  PsdCaptureLayout s;
  // A frame number carries one name, and the earlier in the order F0, Fj, Fi, Fm keeps it. Fi and
  // Fm are both 4 here, so Fm loses its image and its mean in the metadata, and record 4 is called
  // Fi.
  s.fj = 2;
  s.fi = 4;
  s.fm = 4;
  auto m = load(test::psd_capture(s));
  EXPECT_EQ(image_keys(*m)[3], "Fi");
  EXPECT_FALSE(m->images().contains("Fm"));
  EXPECT_FALSE(m->metadata().contains("fm_mean"));
  EXPECT_EQ(m->frames_by_idx.at(4)->name, "Fi");

  // Three names now point at number 2, and Fj, the first of them, is the one that stays.
  s.fi = 2;
  s.fm = 2;
  m = load(test::psd_capture(s));
  EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase", "F0", "Fj"}));
  EXPECT_EQ(m->frames_by_idx.at(2)->name, "Fj");
}

TEST_F(PsdReading, NamedFramesLayoutTakesHeaderMeansFirst) {
  PsdCaptureLayout s;
  s.save_all_frames = 0;
  s.f0 = 0;
  s.fj = 2;
  s.fi = 4;
  s.fm = 6;
  s.induction_frames = 4;
  s.time_points_us = {10, 100, 1000, 5000, 20000, 100000, 300000};
  // These means differ from those of the images, so a mean shows its source: Fm is 2000 here,
  // while file frame 4 averages 900 in the layout test above.
  s.time_point_means = {400.0, 450.0, 900.0, 1000.0, 1500.0, 1700.0, 2000.0};
  // The header counts every induction frame; the file holds the named ones.
  auto capture = [&] { return test::psd_capture(s).set("DkOjipFrames", "7"); };
  auto m = load(capture());
  EXPECT_TRUE(m->named_frame_means_from_header);
  // One record for each header entry, though the file has four induction frames. Fi therefore
  // keeps its number 4 in the sequence while its image is the third named frame.
  EXPECT_EQ(m->frames_by_idx.size(), 7u);
  EXPECT_EQ(m->frames_by_name.at("Fm")->mean, 2000.0);
  EXPECT_EQ(index_named(*m, "Fi"), 4);
  EXPECT_EQ(m->metadata().at("TFm"), Value(300.0));
  EXPECT_TRUE(logs_.has("INFO",
                        "PSDMeasurement: SaveAllFrames=0, building OJIP curve from 7 header "
                        "TimePoint entries."));
  // A masked reload keeps the header means.
  const auto masked = m->_load_images(all_true(4, 5));
  EXPECT_EQ(masked.frames_by_name.at("Fm")->mean, 2000.0);

  // One named frame without a header mean takes its image's mean.
  s.time_point_means[4] = std::nullopt;
  m = load(capture());
  // A single named frame without a header mean is enough to make this false, although the others
  // still use theirs.
  EXPECT_FALSE(m->named_frame_means_from_header);
  EXPECT_EQ(m->frames_by_name.at("Fi")->mean, 800.0);  // third kept entry: file frame 3
  EXPECT_EQ(m->frames_by_name.at("Fi")->timestamp_us, 20000);
  // Name and number lead to the same record, so the mean filled in from the image is seen through
  // both maps.
  EXPECT_EQ(m->frames_by_name.at("Fi"), m->frames_by_idx.at(4));
}

// The layouts differ for a mask that keeps no pixel: with all frames saved the records get a mean
// of 0.0, with named frames they get none. Code that reads masked records has to cope with both.
TEST_F(PsdReading, EmptyMaskMeans) {
  const Image none(cv::Mat(4, 5, CV_8UC1, cv::Scalar(0)), DType::Bool);
  PsdCaptureLayout s;
  s.time_points_us = {10, 20, 40, 80, 160, 320, 640, 1280};
  auto m = load(test::psd_capture(s));
  const auto all = m->_load_images(none);
  for (const auto& [idx, rec] : all.frames_by_idx) EXPECT_EQ(rec->mean, 0.0);

  s.save_all_frames = 0;
  // With the times cleared there is no header curve to build, and the means have to come from the
  // named images.
  s.time_points_us.clear();
  s.induction_frames = 4;
  m = load(test::psd_capture(s));
  const auto named = m->_load_images(none);
  for (const auto& [idx, rec] : named.frames_by_idx) EXPECT_FALSE(rec->mean);

  // The frames are 4 by 5. A mask of another size is refused with an error, not cropped or scaled.
  const Image wrong(cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), DType::Bool);
  EXPECT_THROW(m->_load_images(wrong), ValueError);
}

// The frames stay in their file; means over a mask are read from there and
// equal the means of the frames as images, for masks along the edges of
// frames of odd sizes, and for the mask that keeps every pixel.
TEST_F(PsdReading, MaskedMeansEqualThoseOfTheFramesAsImages) {
  PsdCaptureLayout s;
  s.rows = 7;
  s.cols = 5;
  s.time_points_us = {10, 20, 40, 80, 160, 320, 640, 1280};
  // Every pixel of a frame has its own value: a column step adds at most 20, less than one row
  // step of 37. Within a frame the values spread by 6 * 37 + 4 * 5 = 242, less than the 1000
  // between frames. Reading the wrong pixel or the wrong frame therefore shows in the mean.
  s.pixel = [](int f, int r, int c) { return static_cast<uint16_t>(f * 1000 + r * 37 + c * 5); };
  auto m = load(test::psd_capture(s));
  ASSERT_TRUE(m->all_frames()->in_file());

  cv::Mat last_row(7, 5, CV_8UC1, cv::Scalar(0));
  last_row.row(6).setTo(1);
  cv::Mat first_column(7, 5, CV_8UC1, cv::Scalar(0));
  first_column.col(0).setTo(1);
  cv::Mat corner(7, 5, CV_8UC1, cv::Scalar(0));
  corner.at<uint8_t>(0, 4) = 1;
  for (const cv::Mat& mask : {last_row, first_column, corner, all_true(7, 5).mat()}) {
    const Image mask_img(mask, DType::Bool);
    const auto masked = m->_load_images(mask_img);
    ASSERT_EQ(masked.frames_by_idx.size(), 8u);
    for (const auto& [idx, rec] : masked.frames_by_idx) {
      // The + 1 steps over the base frame, which is in all_frames but has no record in the
      // sequence.
      const Image frame = (*m->all_frames())[static_cast<size_t>(idx) + 1];
      EXPECT_EQ(rec->mean, masked_frame_mean(frame, mask_img)) << idx;
    }
  }
  // Without a mask, from the sums taken while reading: the single-precision
  // means of the frames.
  for (const auto& [idx, rec] : m->frames_by_idx) {
    EXPECT_EQ(rec->mean, frame_mean((*m->all_frames())[static_cast<size_t>(idx) + 1])) << idx;
  }
}

TEST_F(PsdReading, FrameFileEdges) {
  PsdCaptureLayout s;
  // The file gets the base frame and three induction frames, while the header count is raised to 5
  // below. The mismatch is a warning and loading goes on.
  s.induction_frames = 3;
  InductionCapture cap = test::psd_capture(s);
  cap.set("DkOjipFrames", "5");
  auto m = load(cap);
  EXPECT_TRUE(logs_.has("WARNING",
                        "PSDMeasurement: Number of frames in header (5) does not match number of "
                        "frames loaded (3). OJIP curve may be inaccurate."));
  EXPECT_FALSE(m->images().contains("Fm"));  // frame 7 is not in the file

  // Frame numbers far past the file, up to the largest whole number, name no frame.
  for (const char* fm : {"4", "2147483647", "9223372036854775806", "9223372036854775807"}) {
    SCOPED_TRACE(fm);
    cap = test::psd_capture(s);
    // Induction number n is looked up at file frame n + 1. For 4 that is frame 5 of a file that
    // ends at frame 3. For the largest value the sum would overflow a 64-bit integer, so the range
    // has to be tested without relying on it.
    cap.set("DkOjipFrameFm", fm);
    m = load(cap);
    EXPECT_FALSE(m->images().contains("Fm"));
    EXPECT_TRUE(m->images().contains("F0"));
  }

  // Only the base frame: an empty series, not a failure.
  cap = test::psd_capture(s);
  // n_frames includes the base frame. Setting it here changes how many frames are written after
  // the capture was laid out.
  cap.n_frames = 1;
  m = load(cap);
  EXPECT_TRUE(m->frames_by_idx.empty());
  EXPECT_EQ(image_keys(*m), (std::vector<std::string>{"FBase"}));
  EXPECT_EQ(m->metadata().at("tau_n_frames"), Value(0));

  cap.n_frames = 0;
  // Without even a base frame the construction fails; the test leaves the type of the exception
  // open.
  EXPECT_ANY_THROW(load(cap));
}

// The blocks load one capture under different switches. The last block clears the time stamps in s
// itself, so a block that needs them has to come before it.
TEST_F(PsdReading, SwitchesChooseFitsAndPictures) {
  PsdCaptureLayout s;
  s.induction_frames = 12;
  s.fj = 2;
  s.fi = 6;
  s.fm = 9;
  s.time_points_us = {20, 100, 300, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 300000, 1000000};
  // A saturating rise, then a small decline.
  s.frame_value = [](int k) {
    if (k == 0) return uint16_t(50);
    // The same times as in s.time_points_us, to be kept in step with them. File frame k uses t[k -
    // 1] because the base frame has no time.
    const double t[] = {20, 100, 300, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 300000, 1e6};
    double v = 500 + 2000 * (1 - std::exp(-t[k - 1] / 8000.0));
    // Frames 11 and 12 fall to 2200. That leaves file frame 10, at 100000 us, as the single peak:
    // it rounds to 2500, while the frame before it reaches 2496.
    if (k > 10) v -= 300;
    return static_cast<uint16_t>(std::lround(v));
  };
  {
    auto m = load(test::psd_capture(s));
    const auto keys = image_keys(*m);
    EXPECT_EQ(keys.back(), "OJIP all-frames log visualisation");
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                            [](const std::string& k) { return k.find("visualisation") != k.npos; }),
              1);
    EXPECT_TRUE(m->metadata().at("tau_ms").is_real());
    EXPECT_EQ(m->metadata().at("tau_n_frames"), Value(12));
    EXPECT_TRUE(logs_.contains("pre_fm_only=False, weighted=False"));
    EXPECT_FALSE(logs_.contains("pre_fm_only=True"));
    const Image& pic = m->images().at("OJIP all-frames log visualisation");
    EXPECT_EQ(pic.rows(), 600);
    EXPECT_EQ(pic.cols(), 900);
    EXPECT_EQ(pic.channels(), 3);
  }
  {
    PsdSwitches sw;
    // Turning DEV_MODE off stores the curve under another key and also skips the tau fit, though
    // TAU_ENABLED is left as it was.
    sw.DEV_MODE = false;
    auto m = load(test::psd_capture(s), sw);
    EXPECT_EQ(image_keys(*m).back(), "OJIP Curve visualisation");
    EXPECT_FALSE(m->images().contains("OJIP all-frames log visualisation"));
    EXPECT_TRUE(m->metadata().at("tau_ms").is_null());
    // Null says that no fit was made. A fit that was asked for but had no usable frame gives 0
    // instead, as the last block shows.
    EXPECT_TRUE(m->metadata().at("tau_n_frames").is_null());
    EXPECT_FALSE(logs_.contains("tau_ms="));
  }
  {
    PsdSwitches sw;
    sw.PLOT_PREFM_LOG = true;
    sw.PLOT_WGT_LINEAR = true;
    sw.CALC_TFM_FROM_CURVE = true;
    auto m = load(test::psd_capture(s), sw);
    EXPECT_TRUE(m->images().contains("OJIP pre-Fm log visualisation"));
    EXPECT_TRUE(m->images().contains("OJIP weighted linear visualisation"));
    EXPECT_TRUE(logs_.contains("pre_fm_only=False, weighted=True"));
    // The metadata holds the pre-Fm fit.
    std::string prefm_line;
    // More than one fit is logged in this run. The loop ends with the last pre-Fm line, whose tau,
    // printed with four decimals, must be the value stored in the metadata.
    for (const auto& r : logs_.records())
      if (r.find("pre_fm_only=True") != r.npos) prefm_line = r;
    ASSERT_FALSE(prefm_line.empty());
    EXPECT_NE(prefm_line.find("tau_ms=" + text::fixed(m->metadata().at("tau_ms").as_real(), 4)),
              std::string::npos);
    // The peak of the curve, 2500 at 100000 us, falls on the frame labelled Fm, so the calculated
    // and the labelled time are both 100 ms.
    EXPECT_EQ(m->metadata().at("TFm_calculated"), Value(100.0));
    EXPECT_TRUE(logs_.has("INFO",
                          "PSDMeasurement TFm_calculated=100.000 ms (peak_mean=2500.0, labeled "
                          "TFm=100.0)"));
  }
  {
    PsdSwitches sw;
    sw.TAU_ENABLED = false;
    auto m = load(test::psd_capture(s), sw);
    // Drawing does not depend on the fit: the picture is there while the tau values are null.
    EXPECT_TRUE(m->images().contains("OJIP all-frames log visualisation"));
    EXPECT_TRUE(m->metadata().at("tau_ms").is_null());
    EXPECT_TRUE(m->metadata().at("tau_n_frames").is_null());
  }
  {
    // No header time stamps: nothing to plot or fit.
    s.time_points_us.clear();
    auto m = load(test::psd_capture(s));
    EXPECT_FALSE(m->images().contains("OJIP all-frames log visualisation"));
    EXPECT_TRUE(m->metadata().at("tau_ms").is_null());
    EXPECT_EQ(m->metadata().at("tau_n_frames"), Value(0));
    // With neither a frame rate in the layout nor time stamps, there is nothing to derive fps
    // from.
    EXPECT_TRUE(m->metadata().at("fps").is_null());
  }
}

TEST_F(PsdReading, DerivedValuesOfACapture) {
  PsdCaptureLayout s;
  s.induction_frames = 4;
  s.fj = 1;
  s.fi = 2;
  s.fm = 3;
  // The header's frame rate goes before the time stamps. Those would give 3 intervals in 0.29998
  // s, about 10.001, and not the exact 10.0 expected below.
  s.frame_rate = "10";
  s.time_points_us = {20, 2020, 5000, 300000};
  s.frame_value = [](int k) {
    return uint16_t(k == 0 ? 0 : std::array{500, 1500, 2000, 2500}[k - 1]);
  };
  auto m = load(test::psd_capture(s));
  const ValueMap& md = m->metadata();
  // The rise from F0 to Fj as a share of the rise from F0 to Fm, per millisecond: (1500 - 500) /
  // (2500 - 500) = 0.5 over 2000 us gives 0.25. m0 uses the first two frames, which are F0 and Fj
  // here, so it comes out the same.
  EXPECT_EQ(md.at("ojip_slope_per_ms"), Value(0.25));
  EXPECT_EQ(md.at("m0"), Value(0.25));
  EXPECT_EQ(md.at("fps"), Value(10.0));
  // Sums the gaps below Fm for frames 0 to 2, 2500 - 500, 2500 - 1500 and 2500 - 2000, each with a
  // width of 1 / fps. The uneven time stamps play no part.
  EXPECT_EQ(md.at("area"), Value((2000.0 + 1000.0 + 500.0) / 10.0));
  EXPECT_EQ(md.at("TFm"), Value(300.0));
  EXPECT_EQ(md.at("f0_mean"), Value(500.0));
  EXPECT_TRUE(logs_.has("INFO",
                        "PSDMeasurement ojip_slope_per_ms=0.250000 [normalized (Fj=2nd frame)], "
                        "m0=0.250000 (frame[0] -> frame[1])"));
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement fps=10.00"));
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement area=350.0000 (fmNo=3, fps=10.00)"));
}

TEST_F(PsdReading, MaskRedrawsOnlyTheCurvePictures) {
  PsdCaptureLayout s;
  s.time_points_us = {20, 100, 300, 1000, 3000, 10000, 30000, 100000};
  // Left half bright, right half dim; the mask keeps the right half.
  s.pixel = [](int f, int, int c) {
    // A whole frame averages 2800 + 50 * f and its masked part 1000 + 50 * f, so the two curves
    // have different means at every frame.
    return static_cast<uint16_t>(f == 0 ? 10 : (c < 3 ? 4000 : 1000) + 50 * f);
  };
  auto m = load(test::psd_capture(s));
  const ValueMap md_before = m->metadata();
  // Holds on to the records from before the mask, so that the check below can tell untouched
  // records from equal new ones.
  const OjipFrameMap seq_before = m->frames_by_idx;
  const Image pic_before = m->images().at("OJIP all-frames log visualisation");

  cv::Mat mask(4, 5, CV_8UC1, cv::Scalar(0));
  // colRange leaves out its end column, so columns 3 and 4 in four rows make the 8 pixels of the
  // log line below.
  mask.colRange(3, 5).setTo(1);
  const Image mask_img(mask, DType::Bool);

  // With the skip flag set, applying the mask leaves the existing picture as it is; the full mask
  // operation below redraws it.
  m->_on_mask_applied(mask_img, /*skip_visualization=*/true);
  EXPECT_TRUE(m->images().at("OJIP all-frames log visualisation").equals(pic_before));

  logs_.clear();
  m->apply_mask_operation(mask_img, "threshold");
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement: Regenerating curves with mask mean computation"));
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement: Computing masked means for 8 frames (8 pixels)"));
  EXPECT_TRUE(logs_.has("INFO", "PSDMeasurement: Regenerated 1 curve visualizations"));
  const Image& pic_after = m->images().at("OJIP all-frames log visualisation");
  EXPECT_FALSE(pic_after.equals(pic_before));
  EXPECT_EQ(image_keys(*m).back(), "OJIP all-frames log visualisation");
  // The mask affects how the curve is drawn, while the derived values go on describing the whole
  // frames.
  EXPECT_EQ(m->metadata(), md_before);
  EXPECT_EQ(m->frames_by_idx.at(0), seq_before.at(0));  // the very records

  logs_.clear();
  m->generate_curve_visualizations();
  EXPECT_TRUE(
      logs_.has("INFO", "PSDMeasurement: Regenerating curves with default mean computation"));

  // Masked means are computed from the stack. Once it is gone, a redraw logs a warning and gives
  // up without throwing.
  m->all_frames().reset();
  logs_.clear();
  m->generate_curve_visualizations(mask_img);
  EXPECT_TRUE(logs_.has("WARNING", "PSDMeasurement: Cannot regenerate - all_frames not available"));
}

TEST_F(PsdReading, Registration) {
  MeasurementModules modules;
  register_psd_reading(modules);
  ASSERT_EQ(modules.modules().size(), 1u);
  EXPECT_EQ(modules.modules()[0].name, "psd_reading");
  const auto classes = modules.modules()[0].classes();
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].name, "PSDMeasurement");
  EXPECT_EQ(classes[0].measurement_type, "PSD");
  // Both prefixes lead to this class, which matches the key fallback tested above: a header whose
  // frame keys are all FvFm still describes a PSD capture.
  EXPECT_EQ(classes[0].header_keys, (std::vector<std::string>{"DkOjip", "FvFm"}));

  MeasurementRegistry reg;
  reg["PSD"] = classes[0];
  EXPECT_EQ(_build_header_key_map(reg), (HeaderKeyMap{{"DkOjip", "PSD"}, {"FvFm", "PSD"}}));

  const InductionCapture cap = test::psd_capture(PsdCaptureLayout{});
  auto header = header_of(cap);
  auto built = classes[0].factory(cap.frame_path(dir_.path()).string(), header, logger);
  EXPECT_EQ(built->type(), "PSD");
  auto copy = built->clone();
  // Checks the type behind the pointer: a copy of a PSD measurement must itself be a
  // PSDMeasurement.
  EXPECT_NE(dynamic_cast<PSDMeasurement*>(copy.get()), nullptr);
}

// A header whose frame size is far too small for its frame file (one pixel
// per frame makes two million frames of a 4 MB file) is refused before the
// frames are allocated, with the frame-count warning first; a file with a
// few frames more or less than the header says still loads.
// A header count far larger than the file is a mismatch, not a refusal: also
// counts near the largest whole number (their bound once overflowed).
TEST(InductionFrameCount, HugeHeaderCountsStillLoad) {
  for (const std::string type : {"PSD", "PSL"}) {
    for (const std::string count : {"100000000000", "2305843009213693951", "9223372036854775807"}) {
      SCOPED_TRACE(type + " " + count);
      test::TempDir dir;
      InductionCapture cap =
          type == "PSD" ? test::psd_capture(PsdCaptureLayout{}) : test::psl_capture({});
      // The count in the header is replaced, while the frame file keeps its cap.n_frames frames.
      // Those are what all_frames must hold, whatever the header claims.
      cap.set(type == "PSD" ? "DkOjipFrames" : "LtOjipFrames", count);
      auto header = std::make_shared<const Header>(cap.write(dir.path()));
      const std::string path = cap.frame_path(dir.path()).string();
      std::unique_ptr<Measurement> m;
      if (type == "PSD") {
        m = std::make_unique<PSDMeasurement>(path, header, logger);
      } else {
        m = std::make_unique<PSLMeasurement>(path, header, logger);
      }
      EXPECT_EQ(m->all_frames()->size(), static_cast<size_t>(cap.n_frames));
      // The base frame is counted too, held to the largest whole number.
      const int64_t n = std::stoll(count);
      ASSERT_TRUE(m->frame_count());
      // The largest value is singled out before the addition, since n + 1 would overflow there.
      // For the first count the expected number is 100000000001.
      EXPECT_EQ(m->frame_count()->described, n == INT64_MAX ? INT64_MAX : n + 1);
    }
  }
}

// The frames the file holds and those its header describes are kept, so
// that a short frame file can be told to the user at load.
TEST(InductionFrameCount, TheFramesFoundAndTheFramesDescribedAreKept) {
  struct Case {
    std::string type;
    int save_all_frames;
    int frames_in_file;  // base frame included
    // Includes the base frame as well. For PSD with all frames saved it is 8 + 1 = 9; in the
    // named-frames layout it is the base frame plus F0, Fj, Fi and Fm, 5, however many the file
    // really has.
    int64_t described;
  };
  const std::vector<Case> cases = {
      {"PSD", 1, 9, 9}, {"PSD", 1, 4, 9}, {"PSD", 0, 5, 5}, {"PSD", 0, 3, 5},
      {"PSL", 1, 7, 7}, {"PSL", 1, 3, 7}, {"PSL", 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.save_all_frames) + " " +
                 std::to_string(c.frames_in_file));
    test::TempDir dir;
    InductionCapture cap;
    if (c.type == "PSD") {
      PsdCaptureLayout layout;
      layout.save_all_frames = c.save_all_frames;
      cap = test::psd_capture(layout);
    } else {
      test::PslCaptureLayout layout;
      layout.save_all_frames = c.save_all_frames;
      cap = test::psl_capture(layout);
    }
    // Changes the length of the frame file after the layout has set the header, which is how the
    // two come to disagree.
    cap.n_frames = c.frames_in_file;
    auto header = std::make_shared<const Header>(cap.write(dir.path()));
    const std::string path = cap.frame_path(dir.path()).string();
    std::unique_ptr<Measurement> m;
    if (c.type == "PSD") {
      m = std::make_unique<PSDMeasurement>(path, header, logger);
    } else {
      m = std::make_unique<PSLMeasurement>(path, header, logger);
    }
    const Measurement::FrameCount expected{c.frames_in_file, c.described};
    EXPECT_EQ(m->frame_count(), expected);
    // The clone has to carry the count along, so a copy can still report a short file.
    EXPECT_EQ(m->clone()->frame_count(), expected);
  }
}

TEST(InductionFrameCount, FarMoreFramesThanTheHeaderDescribesIsAnError) {
  struct Case {
    std::string type;
    int rows, cols;
    int frames_in_file;  // base frame included
    bool loads;
  };
  // A surplus is refused when it is out of all proportion, not whenever the counts differ: 12 or
  // 29 PSD frames against 9 described still load, and 2,000,000 do not.
  const std::vector<Case> cases = {
      {"PSD", 1, 1, 2'000'000, false}, {"PSL", 1, 1, 2'000'000, false}, {"PSD", 1, 1, 12, true},
      {"PSL", 1, 1, 5, true},          {"PSD", 4, 5, 9 + 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.frames_in_file));
    test::TempDir dir;
    InductionCapture cap;
    if (c.type == "PSD") {
      PsdCaptureLayout layout;
      layout.rows = c.rows;
      layout.cols = c.cols;
      cap = test::psd_capture(layout);
    } else {
      test::PslCaptureLayout layout;
      layout.rows = c.rows;
      layout.cols = c.cols;
      cap = test::psl_capture(layout);
    }
    // Taken before n_frames is replaced, while it still matches the header. The base frame is
    // subtracted because the warning counts induction frames on both sides.
    const int header_frames = cap.n_frames - 1;
    cap.n_frames = c.frames_in_file;
    auto header = std::make_shared<const Header>(cap.write(dir.path()));
    // Starts after the header has been read, so the records below come from building the
    // measurement.
    test::LogCapture logs;
    const std::string path = cap.frame_path(dir.path()).string();
    const std::string owner = c.type + "Measurement";
    const std::string warning =
        "WARNING: " + owner + ": Number of frames in header (" + std::to_string(header_frames) +
        ") does not match number of frames loaded (" + std::to_string(c.frames_in_file - 1) +
        "). OJIP curve may be inaccurate.";
    auto build = [&] {
      if (c.type == "PSD")
        return std::unique_ptr<Measurement>(new PSDMeasurement(path, header, logger));
      return std::unique_ptr<Measurement>(new PSLMeasurement(path, header, logger));
    };
    if (c.loads) {
      std::unique_ptr<Measurement> m = build();
      EXPECT_EQ(m->all_frames()->size(), static_cast<size_t>(c.frames_in_file));
      continue;
    }
    try {
      build();
      // Reached when nothing was thrown. An exception other than ValueError is not caught here and
      // fails the test too.
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(owner + ": the frame file holds 2000000 frames, far "
                                                   "more than the "),
                std::string::npos)
          << e.what();
    }
    std::vector<std::string> problems;
    for (const std::string& r : logs.records()) {
      if (r.rfind("WARNING", 0) == 0 || r.rfind("ERROR", 0) == 0) problems.push_back(r);
    }
    ASSERT_FALSE(problems.empty());
    // The first warning or error must be the frame-count mismatch, so it has to be logged before
    // the refusal is thrown; checking the size first would lose it.
    EXPECT_EQ(problems.front(), warning);
  }
}

}  // namespace
}  // namespace vx

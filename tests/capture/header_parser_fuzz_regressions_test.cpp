// Header files found by fuzzing that hung or crashed the parser's queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/header_parser.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::LogCapture;
using test::make_header;
using test::TempDir;

// "DkOjipFrames=1000000000000" once looped a million million times.
TEST(HeaderFuzzRegressions, FrameCountFarBeyondTheKeys) {
  TempDir dir;
  auto h = make_header(dir.path(), {{"DkOjipFrames", "1000000000000"},
                                    {"DkOjipTimePoint0", "0,100.5"},
                                    {"DkOjipTimePoint3", "300"},
                                    {"DkOjipTimePoint999999999999", "7,1.5"},
                                    {"DkOjipTimePoint1000000000000", "8"},
                                    {"DkOjipTimePoint007", "9"},
                                    {"DkOjipTimePoint3", "301"}});
  auto empty = make_header(dir.path(), {{"FvFmFrames", "9223372036854775807"}});
  auto edge = make_header(dir.path(), {{"LtOjipFrames", "101"}, {"LtOjipTimePoint100", "5"}});
  LogCapture log;
  const auto points = h->get_mean_values_for_ojip_frames("DkOjip");
  ASSERT_TRUE(points.has_value());
  EXPECT_EQ(*points, (std::vector<Header::TimePoint>{{0, 100.5}, {301, std::nullopt}, {7, 1.5}}));
  // A short run of missing keys is logged key by key, a long one in one line.
  EXPECT_EQ(
      log.records(),
      (std::vector<std::string>{
          "WARNING: Key DkOjipTimePoint1 not found in header.",
          "WARNING: Key DkOjipTimePoint2 not found in header.",
          "WARNING: Keys DkOjipTimePoint4 to DkOjipTimePoint999999999998 not found in header.",
      }));

  log.clear();
  EXPECT_TRUE(empty->get_mean_values_for_ojip_frames("FvFm")->empty());
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{"WARNING: Keys FvFmTimePoint0 to "
                                      "FvFmTimePoint9223372036854775806 not found in header."}));

  log.clear();
  EXPECT_EQ(*edge->get_mean_values_for_ojip_frames("LtOjip"),
            (std::vector<Header::TimePoint>{{5, std::nullopt}}));
  EXPECT_EQ(log.records().size(), 100u);
  EXPECT_TRUE(log.has("WARNING", "Key LtOjipTimePoint99 not found in header."));
}

// A monitor-time key with 100,000 digits once overflowed the stack of the
// regex matcher.
TEST(HeaderFuzzRegressions, MonitorTimeKeyWithAVeryLongItemNumber) {
  TempDir dir;
  const std::string huge(100000, '9');
  auto h = make_header(dir.path(), {{"TmPamMonitorTime" + huge, "300"},
                                    {"TmPamMonitorTime2", "200"},
                                    {"TmPamMonitorTime" + std::string(100000, 'x'), "1"},
                                    {huge, "1"},
                                    {"TmPamMonitorTime01", "100"}});
  EXPECT_EQ(h->get_monitor_times(), (std::vector<double>{0.0001, 0.0002, 0.0003}));
}

// The field stays a pattern; the item number is the digits after its match.
TEST(HeaderFuzzRegressions, MonitorTimeFieldIsAPattern) {
  TempDir dir;
  auto h = make_header(dir.path(), {{"Meas21", "100"},
                                    {"Meas2", "5"},
                                    {"TmPamMeasTime3", "300"},
                                    {"TmPamMonitorTime1", "200"},
                                    {"TmPamXTime", "7"}});
  EXPECT_EQ(h->get_monitor_times("Meas2"), (std::vector<double>{0.0001}));
  EXPECT_EQ(h->get_monitor_times("TmPam(Meas|Monitor)Time"), (std::vector<double>{0.0002, 0.0003}));
  EXPECT_EQ(h->get_monitor_times("Meas\\d"), (std::vector<double>{0.0001}));
}

}  // namespace
}  // namespace vx

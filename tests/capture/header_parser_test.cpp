/*
 * Pins down how the bytes of a header file become ordered keys with typed values, and what the
 * queries on them answer or raise. Tests about bytes, line ends and encodings go through
 * parse_text, which writes the text as given; tests about single keys use make_header, which takes
 * key and value pairs and supplies a usable TimeStamp when a test names none. Construction already
 * works out the capture date, so a header with a bad one throws there, before a query can run. A
 * test that checks warnings from construction must create its LogCapture before the header.
 */
#include "capture/header_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/errors.h"
#include "core/paths.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::LogCapture;
using test::make_header;
using test::TempDir;
namespace fs = std::filesystem;

// Writes raw header text and parses it.
Header parse_text(const TempDir& dir, const std::string& text) {
  // Each call replaces the same file, so one test can parse several texts in turn. The expected
  // messages quote this fixed name.
  test::write_file(dir / "HDR_E1P1N1.INF", text);
  return Header(dir / "HDR_E1P1N1.INF");
}

// A real needs a decimal point, so "2.5e2" is 250.0 while "1e3" stays text. An underscore counts
// only between two digits: "1_000" is 1000, but "1__0", "_1", "1_" and "1._5" are text. A decimal
// comma makes text as well.
TEST(HeaderValueTyping, WholeRealOrText) {
  struct Case {
    const char* text;
    Value expected;
  };
  // The rows near the end are the limits: -9223372036854775808 is the smallest int64_t and still
  // whole, 9223372036854775808 is one past the largest and falls back to text instead of wrapping,
  // and a real too large for a double becomes infinity.
  const Case cases[] = {
      {"1", Value(1)},
      {"1.0", Value(1.0)},
      {"007", Value(7)},
      {".5", Value(0.5)},
      {"2.5e2", Value(250.0)},
      {"1_000", Value(1000)},
      {"1e3", Value("1e3")},
      {"1,5", Value("1,5")},
      {"12.5,30.2", Value("12.5,30.2")},
      {"1.2.3", Value("1.2.3")},
      {"", Value("")},
      {"-3", Value(-3)},
      {"+4", Value(4)},
      {"5.", Value(5.0)},
      {"-1.e2", Value(-100.0)},
      {"1_0.2_5", Value(10.25)},
      {".", Value(".")},
      {"1__0", Value("1__0")},
      {"_1", Value("_1")},
      {"1_", Value("1_")},
      {"1._5", Value("1._5")},
      {"inf", Value("inf")},
      {"1.5e", Value("1.5e")},
      {"abc.def", Value("abc.def")},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", Value("9223372036854775808")},
      {"1.0e999", Value(std::numeric_limits<double>::infinity())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Header::_parse_value(c.text), c.expected) << "'" << c.text << "'";
  }
  // A real without a fraction keeps its ".0", so the text still shows whether the value was real
  // or whole.
  EXPECT_EQ(Header::value_text(Value(10.0)), "10.0");
  EXPECT_EQ(Header::value_text(Value(1500.5)), "1500.5");
  EXPECT_EQ(Header::value_text(Value(7)), "7");
  EXPECT_EQ(Header::value_text(Value("a b")), "a b");
}

// The text mixes "\r\n", "\n" and a lone "\r" as line ends, and its last line has none. A line
// splits at its first "=", with white space trimmed on both sides; "[Capture]" and "just text"
// have no "=" and give no key. "#" starts no comment, and "=orphan" is stored under the empty key.
TEST(HeaderFile, LinesKeysAndLastValueWins) {
  TempDir dir;
  LogCapture log;
  // The repeat warning comes from the constructor, so the log above has to be listening by now.
  const Header h = parse_text(dir,
                              "[Capture]\r\n"
                              "TimeStamp=45292.5\r\n"
                              "\r\n"
                              "  Device  =  Fluor Cam = 7 \r\n"
                              "ExperimentNo=\n"
                              "ImageNo=007\r"
                              "#Note=1\n"
                              "=orphan\n"
                              "Plant No=1\n"
                              "just text\n"
                              "ImageNo=8\n"
                              "Plant No=2\n"
                              "ImageNo=9");
  // A repeated key is listed once, at its first line, and says so once.
  EXPECT_EQ(h.get_keys(), (std::vector<std::string>{"TimeStamp", "Device", "ExperimentNo",
                                                    "ImageNo", "#Note", "", "Plant No"}));
  // ImageNo is 007, then 8, then 9: the last line wins, though the key keeps the place of its
  // first line in get_keys().
  EXPECT_EQ(h.get_value("ImageNo"), Value(9));
  const std::vector<std::string> repeats = log.records();
  EXPECT_EQ(
      std::count_if(repeats.begin(), repeats.end(),
                    [](const std::string& r) { return r.find("repeat") != std::string::npos; }),
      1);
  // The three repeats are ImageNo=8, Plant No=2 and ImageNo=9. They share one warning, which names
  // the key of the first.
  EXPECT_TRUE(log.has("WARNING", "Header " + path_text(dir / "HDR_E1P1N1.INF") +
                                     ": 3 line(s) repeat the key of an earlier line (the first: "
                                     "'ImageNo'); each key keeps the value of its last line"));
  EXPECT_EQ(h.get_value("Device"), Value("Fluor Cam = 7"));
  EXPECT_EQ(h.get_value("ExperimentNo"), Value(""));
  EXPECT_EQ(h.get_value("#Note"), Value(1));
  EXPECT_EQ(h.get_value(""), Value("orphan"));
  EXPECT_EQ(h.get_value("Plant No"), Value(2));
  // The space inside "Plant No" belongs to the key, so "PlantNo" is a different, absent key and
  // yields the empty Value or the caller's default.
  EXPECT_FALSE(h.has_key("PlantNo"));
  EXPECT_EQ(h.get_value("PlantNo"), Value());
  EXPECT_EQ(h.get_value("PlantNo", Value(3)), Value(3));
}

// The display list has an order and names of its own: TimeStamp stands late in the text but its
// date comes seventh, and ImageCols and ImageRows appear as ImageWidth and ImageHeight.
TEST(HeaderFile, DisplayMetadataInOrder) {
  TempDir dir;
  const Header h = parse_text(dir,
                              "Device=FC800\nDeviceCode=D01\nExperimentNo=12\nPlantNo=3\n"
                              "ImageNo=45\nMeasurementInfo=leaf 1\nBinningMode=2\n"
                              "ImageCols=640\nImageRows=480\nFrameRate=20.0\n"
                              "TimeStamp=1.5\nDkOjipMeasDone=1\nFvFmMeasDone=1\nClrMeasDone=1.0\n");
  std::vector<std::string> names;
  for (const auto& [k, v] : h.metadata()) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Device", "DeviceCode", "ExperimentNo", "PlantNo", "ImageNo",
                                      "Info Message set at capture", "Capture Date and Time",
                                      "BinningMode", "ImageWidth", "ImageHeight", "FrameRate",
                                      "SaveAllFrames", "AllCompletedMeasurements"}));
  const ValueMap& m = h.metadata();
  EXPECT_EQ(m.at("Info Message set at capture"), Value("leaf 1"));
  // The stamp counts days from midnight of December 30, 1899, so 1.5 is noon of the next day.
  EXPECT_EQ(m.at("Capture Date and Time"), Value("Sunday, December 31, 1899 12:00:00"));
  EXPECT_EQ(m.at("ImageWidth"), Value(640));
  EXPECT_EQ(m.at("ImageHeight"), Value(480));
  EXPECT_EQ(m.at("FrameRate"), Value(20.0));
  // The text has no such key, yet the entry is listed, with an empty Value.
  EXPECT_EQ(m.at("SaveAllFrames"), Value());
  // DkOjip and FvFm both map to PSD. The list follows the keys in the file and keeps the
  // duplicate.
  EXPECT_EQ(m.at("AllCompletedMeasurements"), Value("PSD,PSD,CLR"));
}

// Bytes that are valid UTF-8 are taken as such, others as Windows-1252: a lone 0xE9 is no UTF-8,
// so it becomes an accented e and 0x80 the euro sign, both stored as UTF-8.
TEST(HeaderFile, TextIsUtf8OrWindows1252) {
  TempDir dir;
  EXPECT_EQ(parse_text(dir, "TimeStamp=1.5\nDevice=Fluor\xc3\xa9\n").get_value("Device"),
            Value("Fluor\xc3\xa9"));
  EXPECT_EQ(parse_text(dir, "TimeStamp=1.5\nDevice=Fluor\xe9 \x80\n").get_value("Device"),
            Value("Fluor\xc3\xa9 \xe2\x82\xac"));
  // A UTF-8 byte-order mark must go before the keys are split, or the first key would not equal
  // "TimeStamp" and the date lookup would fail.
  EXPECT_EQ(parse_text(dir, "\xef\xbb\xbfTimeStamp=1.5\n").get_keys()[0], "TimeStamp");
  // A no-break space is white space around a value.
  EXPECT_EQ(parse_text(dir, "TimeStamp=1.5\nImageRows=480\xa0\n").get_value("ImageRows"),
            Value(480));
  // 0x81 cannot start a UTF-8 character and has no character in Windows-1252, so neither reading
  // works and the file is refused.
  EXPECT_THROW(parse_text(dir, "TimeStamp=1.5\nDevice=\x81\xe9\n"), ValueError);
  EXPECT_THROW(Header(dir / "HDR_none.INF"), FileNotFoundError);
}

// The text of `utf8` (ASCII here) as UTF-16, little or big end first.
std::string utf16(const std::string& utf8, bool little) {
  std::string out;
  // The braces build a string of exactly two characters, zero byte included; parentheses would be
  // read as a count and a fill character.
  for (char c : utf8) out += little ? std::string{c, '\0'} : std::string{'\0', c};
  return out;
}

// A header saved as UTF-16 would read as keys of single bytes, none of
// them "TimeStamp": it is refused as UTF-16 text, naming the file.
TEST(HeaderFile, Utf16TextIsRefusedAsSuch) {
  TempDir dir;
  const std::string path = (dir / "HDR_E1P1N1.INF").string();
  const std::string text = "TimeStamp=1.5\r\nDevice=FC-800\r\n";
  // Both byte orders come with and without their byte-order mark, so detection cannot rest on the
  // mark alone.
  for (const std::string& bytes : {"\xFF\xFE" + utf16(text, true), "\xFE\xFF" + utf16(text, false),
                                   utf16(text, true), utf16(text, false)}) {
    try {
      parse_text(dir, bytes);
      // ADD_FAILURE records the miss and lets the remaining encodings run, where FAIL would leave
      // the test.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot decode header file " + path +
                    ": it is UTF-16 text, and a header is read as UTF-8 or Windows-1252 text");
    }
  }
  // Zero bytes inside a value are no UTF-16 text.
  EXPECT_EQ(parse_text(dir, std::string("TimeStamp=1.5\nDevice=Cam\0era\n", 29)).get_keys(),
            (std::vector<std::string>{"TimeStamp", "Device"}));
}

// Reading must be refused for paths that would stall or never end: opening a FIFO for reading
// normally waits for a writer, and /dev/zero has no end of file. Symbolic links are followed
// first, so it is the target's type that counts.
TEST(HeaderFile, OnlyRegularFilesOfHeaderSizeAreRead) {
  TempDir dir;
  const fs::path good = dir / "HDR_good.INF";
  test::write_file(good, "TimeStamp=1.5\nDevice=FC800\n");
  const fs::path fifo = dir / "HDR_fifo.INF";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir / "HDR_zero.INF";
  fs::create_symlink("/dev/zero", zero);
  const fs::path big = dir / "HDR_big.INF";
  {
    std::ofstream(big) << "TimeStamp=1.5\n";
    // 16 << 20 is 16777216 bytes, the largest size allowed; one more byte gives the 16777217 of
    // the expected message. The stream above is a temporary, closed before the resize.
    fs::resize_file(big, (uintmax_t{16} << 20) + 1);  // sparse: costs no disk
  }
  const fs::path link = dir / "HDR_link.INF";
  fs::create_symlink(good, link);
  const fs::path folder = dir / "HDR_folder.INF";
  fs::create_directory(folder);

  struct Case {
    fs::path path;
    const char* kind;  // "" when read
    std::string message;
  };
  const Case cases[] = {
      {good, "", ""},
      {link, "", ""},  // a link to a header is read
      {fifo, "RuntimeError", "Not a regular file: '" + fifo.string() + "'"},
      {zero, "RuntimeError", "Not a regular file: '" + zero.string() + "'"},
      {big, "RuntimeError",
       "Header file too large: '" + big.string() +
           "' holds 16777217 bytes (a header holds at most 16 MiB)"},
      {folder, "RuntimeError", "Is a directory: '" + folder.string() + "'"},
      {dir / "HDR_none.INF", "FileNotFoundError",
       "No such file or directory: '" + (dir / "HDR_none.INF").string() + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      const Header h(c.path);
      // Reached only when construction succeeded, so a case that expects an error fails here
      // because its kind is not empty.
      EXPECT_STREQ(c.kind, "");
      EXPECT_EQ(h.get_value("Device"), Value("FC800"));
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// "1" and "1.0" mark a section as done, "0" and "yes" do not. ClrMeasDoneX is passed over because
// the key has to end in MeasDone. FooMeasDone is done but has no known section name, so it is left
// out with a warning.
TEST(HeaderCompleted, SectionsMarkedDone) {
  TempDir dir;
  LogCapture log;
  auto h = make_header(dir.path(), {{"ClrMeasDone", "1.0"},
                                    {"SpcMeasDone", "0"},
                                    {"GfpMeasDone", "yes"},
                                    {"DkOjipMeasDone", "1"},
                                    {"FooMeasDone", "1"},
                                    {"FvFmMeasDone", "1"},
                                    {"ClrMeasDoneX", "1"}});
  EXPECT_EQ(h->get_completed_measurements(), (std::vector<std::string>{"CLR", "PSD", "PSD"}));
  EXPECT_TRUE(log.has("WARNING", "Unknown measurement type for key: FooMeasDone"));
  EXPECT_EQ(h->metadata().at("AllCompletedMeasurements"), Value("CLR,PSD,PSD"));
}

// Stamps are days from December 30, 1899, with the fraction cut to whole seconds: 0.999999 of a
// day is 86399.9 seconds and shows as 23:59:59, not as the next midnight. A negative stamp counts
// straight back, so -1.25 is 30 hours before the start, December 28 at 18:00. "1e3" works as a
// stamp although value typing leaves it as text.
TEST(HeaderDate, OleAutomationDates) {
  struct Case {
    const char* stamp;
    const char* date;
    const char* time;
    const char* shown;
  };
  const Case cases[] = {
      {"1.5", "18991231", "120000", "Sunday, December 31, 1899 12:00:00"},
      {"1.999999", "18991231", "235959", "Sunday, December 31, 1899 23:59:59"},
      {"45292.5", "20240101", "120000", "Monday, January 01, 2024 12:00:00"},
      {"0", "18991230", "000000", "Saturday, December 30, 1899 00:00:00"},
      {"-1.25", "18991228", "180000", "Thursday, December 28, 1899 18:00:00"},
      {"1e3", "19020926", "000000", "Friday, September 26, 1902 00:00:00"},
      {"2958465.99999999", "99991231", "235959", "Friday, December 31, 9999 23:59:59"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto h = make_header(dir.path(), {{"TimeStamp", c.stamp}});
    // The same moment is checked twice: as the compact date and time pair, and below as the text
    // shown in the metadata.
    EXPECT_EQ(h->get_capture_name_and_time(),
              std::make_pair(std::string(c.date), std::string(c.time)))
        << c.stamp;
    EXPECT_EQ(h->metadata().at("Capture Date and Time"), Value(c.shown)) << c.stamp;
  }
}

// The error kind tells the cause: KeyError for a missing stamp, ValueError for text or NaN,
// OverflowError for a day past the calendar. 2958465 is December 31, 9999, so 2958466.0 is the
// first stamp out of range.
TEST(HeaderDate, UnusableTimeStampsEndTheConstruction) {
  TempDir dir;
  EXPECT_THROW(parse_text(dir, "Device=x\n"), KeyError);
  EXPECT_THROW(make_header(dir.path(), {{"TimeStamp", "12,5"}}), ValueError);
  EXPECT_THROW(make_header(dir.path(), {{"TimeStamp", "2958466.0"}}), OverflowError);
  EXPECT_THROW(make_header(dir.path(), {{"TimeStamp", "1.0e300"}}), OverflowError);
  EXPECT_THROW(make_header(dir.path(), {{"TimeStamp", "nan"}}), ValueError);
}

// Items are ordered by number, where sorting by text would put 10 before 2. Each value is divided
// by a million, so 100.0 becomes 0.0001. Keys with no digits after the field name, such as
// TmPamMonitorTimeX, are ignored.
TEST(HeaderMonitorTimes, SortedByItemNumber) {
  TempDir dir;
  auto h = make_header(dir.path(), {{"TmPamMonitorTime2", "200"},
                                    {"TmPamMonitorTime10", "300"},
                                    {"TmPamMonitorTime1", "100.0"},
                                    {"TmPamMonitorTime", "5"},
                                    {"TmPamMonitorTimeX", "5"},
                                    {"TmPamMeasTime3", "abc"}});
  EXPECT_EQ(h->get_monitor_times(), (std::vector<double>{0.0001, 0.0002, 0.0003}));
  // A matching key with an unreadable value throws and names that key instead of being skipped.
  try {
    h->get_monitor_times("TmPamMeasTime");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid time value for TmPamMeasTime3: abc");
  }
  // A field that matches no key is an error too, not an empty list.
  try {
    h->get_monitor_times("NoSuchTime");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No monitor times found for field NoSuchTime");
  }
}

// A time point reads "time,mean" with the mean optional; fields after the second are ignored, so
// "40,2.5,extra" gives {40, 2.5}. An entry that is missing or unreadable is logged and dropped, so
// the result can be shorter than the frame count and positions in it are not frame numbers.
TEST(HeaderTimePoints, MeansPerFrame) {
  TempDir dir;
  auto h = make_header(dir.path(), {{"DkOjipFrames", "3"},
                                    {"DkOjipTimePoint0", "0,100.5"},
                                    {"DkOjipTimePoint1", "300"},
                                    {"FvFmFrames", "4"},
                                    {"FvFmTimePoint0", "15.5"},
                                    {"FvFmTimePoint1", "x,2"},
                                    {"FvFmTimePoint2", "20,y"},
                                    {"FvFmTimePoint3", "40,2.5,extra"},
                                    {"LtOjipFrames", "2.0"},
                                    {"FqFmFrames", "0"}});
  LogCapture log;
  const auto dk = h->get_mean_values_for_ojip_frames("DkOjip");
  ASSERT_TRUE(dk.has_value());
  EXPECT_EQ(*dk, (std::vector<Header::TimePoint>{{0, 100.5}, {300, std::nullopt}}));
  EXPECT_TRUE(log.has("WARNING", "Key DkOjipTimePoint2 not found in header."));

  const auto fv = h->get_mean_values_for_ojip_frames("FvFm");
  EXPECT_EQ(*fv, (std::vector<Header::TimePoint>{{40, 2.5}}));
  // Times must be whole numbers, so "15.5" is dropped. An entry with a comma gets the mean-value
  // warning even if its time is the unreadable part.
  EXPECT_TRUE(log.has("WARNING", "Unable to parse time value from FvFmTimePoint0: 15.5"));
  EXPECT_TRUE(log.has("WARNING", "Unable to parse mean value from FvFmTimePoint1: x,2"));
  EXPECT_TRUE(log.has("WARNING", "Unable to parse mean value from FvFmTimePoint2: 20,y"));

  // A count of zero gives an empty list, while a missing count key gives no list at all; callers
  // have to tell the two apart.
  EXPECT_TRUE(h->get_mean_values_for_ojip_frames("FqFm")->empty());
  EXPECT_FALSE(h->get_mean_values_for_ojip_frames("Npq").has_value());
  EXPECT_TRUE(log.has("WARNING", "Total frames key NpqFrames not found in header."));
  // "2.0" is typed as a real, and a frame count has to be whole.
  EXPECT_THROW(h->get_mean_values_for_ojip_frames("LtOjip"), TypeError);
}

// The lookup takes two steps: DkOjipFrameFm gives frame 42 from its first field, then the time
// point with that number gives the time. DkOjipTimePoint42 is absent, so FvFmTimePoint42 supplies
// 900.
TEST(HeaderBandTime, NamedFrameTime) {
  TempDir dir;
  auto h = make_header(dir.path(), {{"DkOjipFrameFm", "42,x"},
                                    {"FvFmTimePoint42", "900,25.7"},
                                    {"DkOjipFrameF0", "3.9"},
                                    {"DkOjipTimePoint3", "12"},
                                    {"FvFmTimePoint3", "99"},
                                    {"DkOjipFrameFj", "7"},
                                    {"DkOjipFrameFi", "seven"}});
  EXPECT_EQ(h->get_ojip_band_measurement_time("Fm"), 900.0);
  // 3.9 is cut to frame 3. Both sections have a point 3, and the DkOjip one, 12, is used rather
  // than 99.
  EXPECT_EQ(h->get_ojip_band_measurement_time("F0"), 12.0);
  try {
    h->get_ojip_band_measurement_time("Fp");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Frame number for band Fp not found in header");
  }
  try {
    h->get_ojip_band_measurement_time("Fj");
    FAIL();
  } catch (const ValueError& e) {
    // The frame number was found but neither section has a point 7, so the message differs from
    // the one for a missing band.
    EXPECT_STREQ(e.what(), "Time point for frame 7 not found in header for band Fj");
  }
  EXPECT_THROW(h->get_ojip_band_measurement_time("Fi"), ValueError);
}

}  // namespace
}  // namespace vx

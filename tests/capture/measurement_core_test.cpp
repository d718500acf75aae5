/*
 * Drives the capture layer's Measurement and MaskInfo through small hand-made frame files, images
 * and masks, and checks values, logs, cache contents and buffer sharing. Frame tests write a
 * header and a column-ordered file into a temporary folder, then load it through Reader by both
 * routes, as images and as frames left in the file, and expect the same answer. Mask tests push
 * masks onto a FakeMeasurement and follow them into the combined mask, the masked image sets, the
 * cache and the views. Tests that lower the process's address-space limit restore it before
 * checking results. LogCapture objects are made before the calls whose records they check.
 */
#include "capture/measurement_core.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <opencv2/core.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "capture/header_parser.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/process_memory.h"
#include "support/deferred_image.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/parked_threads.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::bool_image;
using test::FakeMeasurement;
using test::LogCapture;
using test::TempDir;
namespace fs = std::filesystem;

// Only the fixed head of the record: the reader appends the path of the frame file, so tests build
// the full line before comparing.
const char* kSizeLine =
    "ERROR: Data size is not a multiple of the expected image size. Check the dimensions.";

// Writes each sample low byte first, as the frame files hold them: 256 becomes the bytes 00 01.
// Bits above the sixteenth are dropped, so samples belong in 0 to 65535.
std::string le_bytes(const std::vector<int>& samples) {
  std::string out;
  for (int s : samples) {
    out += static_cast<char>(s & 0xff);
    out += static_cast<char>((s >> 8) & 0xff);
  }
  return out;
}

// Takes the column count from the first row, so the list needs at least one row and no later row
// may be longer than the first.
Image u16(std::initializer_list<std::initializer_list<int>> rows) {
  const int r = static_cast<int>(rows.size());
  const int c = static_cast<int>(rows.begin()->size());
  cv::Mat m(r, c, CV_16UC1);
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    for (int v : row) m.at<uint16_t>(i, j++) = static_cast<uint16_t>(v);
    ++i;
  }
  return Image(m, DType::UInt16);
}

// Stores the floats unchanged, so NaN, infinity and negative zero reach the code under test as
// written.
Image f32(std::initializer_list<std::initializer_list<float>> rows) {
  const int r = static_cast<int>(rows.size());
  const int c = static_cast<int>(rows.begin()->size());
  cv::Mat m(r, c, CV_32FC1);
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    for (float v : row) m.at<float>(i, j++) = v;
    ++i;
  }
  return Image(m, DType::Float32);
}

// A bool mask of rows x cols whose first `on` pixels (row by row) are true.
Image first_on(int rows, int cols, int on) {
  Image m = Image::zeros(rows, cols, DType::Bool);
  // Turns a running pixel number into row and column: in a 10 x 10 mask, k = 24 lands at row 2,
  // column 4. `on` must not exceed rows x cols.
  for (int k = 0; k < on; ++k) m.mutable_mat().at<uint8_t>(k / cols, k % cols) = 1;
  return m;
}

// Compares whole records, level prefix included, so a test can demand that a line was logged
// exactly once or not at all.
size_t count_records(const LogCapture& log, const std::string& record) {
  size_t n = 0;
  for (const auto& r : log.records()) n += r == record;
  return n;
}

// ------------------------------------------------------------ Frame files

// The base measurement with its frame reader in reach.
struct Reader : Measurement {
  // With a null third argument the measurement logs to the program's own logger, which
  // StartsEmptyWithTheProgramLogger checks by address.
  Reader(std::optional<std::string> path, std::shared_ptr<const Header> h)
      : Measurement(std::move(path), std::move(h), nullptr) {}
  std::unique_ptr<Measurement> clone() const override { return std::make_unique<Reader>(*this); }
  using Measurement::_load_dat_file;
  using Measurement::_load_frame_stack;
  using Measurement::kMeasurementBytesPerPixel;
  // The frames as images: read as images, or left in the file and then
  // read from there.
  Frames load(bool file_layout) const {
    return file_layout ? _load_frame_stack().images() : _load_dat_file();
  }
  // The reader alone makes no images of its frames.
  int64_t working_bytes_per_pixel = 0;
  // Zero keeps the memory check to the reading alone. The test of refused frames raises it so that
  // the analysis is counted in the need as well.
  int64_t _working_bytes_per_pixel() const override { return working_bytes_per_pixel; }
};

// Both readers: frames read as images, and frames left in the file.
const bool kReaders[] = {false, true};
const char* reader_name(bool in_file) { return in_file ? "left in the file" : "images"; }

// One frame file with its expected outcome. Sizes are text, as in a header, so a case can hold
// "2.0", "two" or a number too large for any integer type.
struct FrameCase {
  const char* name;
  std::string rows, cols;
  std::string bytes;
  std::vector<Image> frames;  // expected when no error
  // Whether the record about leftover samples is expected, once for each reader. It is not looked
  // at when error_kind is set.
  bool size_line;
  const char* error_kind;  // nullptr: reads
};

// GoogleTest finds this by argument type and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameFileTest : public ::testing::TestWithParam<FrameCase> {};

// Reads one file through both readers with the same Reader object, so the first load must leave
// nothing behind that changes the second.
TEST_P(FrameFileTest, ReadsColumnOrderFramesOrFailsClearly) {
  const FrameCase& c = GetParam();
  TempDir dir;
  auto header = test::make_header(dir.path(), {{"ImageRows", c.rows}, {"ImageCols", c.cols}});
  test::write_file(dir / "PSD_E1P1N1.DAT", c.bytes);
  Reader r((dir / "PSD_E1P1N1.DAT").string(), header);
  for (const bool file_layout : kReaders) {
    SCOPED_TRACE(reader_name(file_layout));
    // A new capture for each reader keeps the counts apart: the size line must come once from
    // each, not once in total.
    LogCapture log;
    if (c.error_kind) {
      // Compares the error's kind as text, which lets the table name the type. An exception
      // outside the Error family is not caught here and fails the test.
      try {
        r.load(file_layout);
        ADD_FAILURE() << "no failure";
      } catch (const Error& e) {
        EXPECT_STREQ(e.kind(), c.error_kind) << e.what();
      }
      continue;
    }
    const auto frames = r.load(file_layout);
    // Has to stop the test on a mismatch, since the loop below indexes the expected frames by the
    // loaded count.
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i].equals(c.frames[i])) << "frame " << i;
    }
    const std::string size_line =
        std::string(kSizeLine) + " Frame file: '" + (dir / "PSD_E1P1N1.DAT").string() + "'";
    EXPECT_EQ(count_records(log, size_line), c.size_line ? 1u : 0u);
  }
}

// Frames of sizes that take every path of the transposition (whole 8 x 8
// blocks, rows and columns left over, strips of columns, frames longer than
// one piece of the reader that leaves them in the file): each sample lands
// at its row and column with both readers, and the sums of the samples
// taken while reading come with the frames left in the file.
TEST(FrameFile, EverySampleLandsInPlace) {
  struct Size {
    int rows, cols;
  };
  // 8 x 8 is one whole block, 17 x 9 leaves one row and one column over, and 9 x 70 leaves one row
  // and six columns. 301 x 499 leaves five rows and three columns, with 300398 bytes in each
  // frame.
  for (const Size sz :
       {Size{8, 8}, Size{17, 9}, Size{9, 70}, Size{3, 130}, Size{64, 200}, Size{301, 499}}) {
    SCOPED_TRACE(std::to_string(sz.rows) + " x " + std::to_string(sz.cols));
    TempDir dir;
    auto header = test::make_header(dir.path(), {{"ImageRows", std::to_string(sz.rows)},
                                                 {"ImageCols", std::to_string(sz.cols)}});
    const int frames = 3;
    // Row and column steps differ, so swapped axes show: row 1 gives 60211 where column 1 gives
    // 60003. The offset of 60000 fills the high byte and makes later values wrap, as frame 1
    // starts at 67919 - 65536 = 2383.
    auto value = [&](int f, int r, int c) {
      return static_cast<uint16_t>((f * 7919 + r * 211 + c * 3 + 60000) % 65536);
    };
    std::string bytes;
    for (int f = 0; f < frames; ++f) {
      // Columns are the outer loop because the file stores a frame column by column. Sample (r, c)
      // of a frame has the number c * rows + r, so in a 17 x 9 frame row 2 of column 1 is sample
      // 19.
      for (int c = 0; c < sz.cols; ++c) {
        for (int r = 0; r < sz.rows; ++r) {
          const uint16_t v = value(f, r, c);
          bytes += static_cast<char>(v & 0xff);
          bytes += static_cast<char>(v >> 8);
        }
      }
    }
    test::write_file(dir / "PSD_E1P1N1.DAT", bytes);
    Reader r((dir / "PSD_E1P1N1.DAT").string(), header);
    const FrameStack stack = r._load_frame_stack();
    EXPECT_TRUE(stack.in_file());
    // Taken before any image is made from the stack, so the sums have to come from the reading
    // itself.
    const std::vector<SampleTally> sums = stack.tallies(0);
    ASSERT_EQ(sums.size(), static_cast<size_t>(frames));
    for (const bool file_layout : kReaders) {
      SCOPED_TRACE(reader_name(file_layout));
      const auto got = file_layout ? stack.images() : r._load_dat_file();
      ASSERT_EQ(got.size(), static_cast<size_t>(frames));
      for (int f = 0; f < frames; ++f) {
        uint64_t sum = 0;
        for (int y = 0; y < sz.rows; ++y) {
          for (int x = 0; x < sz.cols; ++x) {
            // Stops at the first wrong sample; a misplaced frame would otherwise print up to
            // 150199 failures.
            ASSERT_EQ(got[f].row<uint16_t>(y)[x], value(f, y, x)) << f << " " << y << " " << x;
            // Needs 64 bits: 301 x 499 samples of up to 65535 can add up to about 9.8 billion,
            // beyond a 32-bit sum.
            sum += value(f, y, x);
          }
        }
        EXPECT_EQ(sums[static_cast<size_t>(f)].sum, sum);
        EXPECT_EQ(sums[static_cast<size_t>(f)].count, static_cast<uint64_t>(sz.rows * sz.cols));
      }
    }
  }
}

// Without a frame count in the header the bookkeeping per frame bounds the
// count: a 4 MB file of one-pixel frames is refused before the frames are
// allocated, a small one still loads.
TEST(FrameFile, TinyFramesOfALargeFileAreRefused) {
  struct Case {
    size_t samples;
    bool loads;
  };
  // Two bytes a sample make the first file 4,000,000 bytes long, and with 1 x 1 frames each sample
  // is a frame of its own. The sample values play no part.
  for (const Case c : {Case{2'000'000, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.samples);
    TempDir dir;
    auto header = test::make_header(dir.path(), {{"ImageRows", "1"}, {"ImageCols", "1"}});
    test::write_file(dir / "PSD_E1P1N1.DAT", std::string(2 * c.samples, '\1'));
    Reader r((dir / "PSD_E1P1N1.DAT").string(), header);
    if (c.loads) {
      EXPECT_EQ(r._load_dat_file().size(), c.samples);
      EXPECT_EQ(r._load_frame_stack().size(), c.samples);
      continue;
    }
    for (const bool file_layout : kReaders) {
      SCOPED_TRACE(reader_name(file_layout));
      try {
        r.load(file_layout);
        ADD_FAILURE() << "loaded";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("holds 2000000 frames of 1 x 1 pixels: too many"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// The process's address space in bytes ("VmSize").
[[maybe_unused]] size_t address_space_bytes() {
  // Returns 0 when the file has no such line or cannot be opened.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the seven characters of the label; stoull passes over the blanks and stops before the
    // unit. The kernel counts in units of 1024 bytes.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A header whose frame is millions of rows of two columns: the file's one
// frame loads within a few times its own size (the read buffers once took
// 64 columns of every row, 512 MB here for a 16 MB file).
TEST(FrameFile, TallFramesOfFewColumnsLoadWithinTheFilesSize) {
#if defined(VX_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves the address space";
#else
  // Two columns of 4,000,000 two-byte samples make 16 MB. Buffers of 64 columns would need
  // 4,000,000 x 64 x 2 = 512 MB, twice the room left under the limit set below, so they could not
  // be allocated.
  const int rows = 4'000'000;
  TempDir dir;
  auto header =
      test::make_header(dir.path(), {{"ImageRows", std::to_string(rows)}, {"ImageCols", "2"}});
  std::string bytes;
  for (int c = 0; c < 2; ++c) {
    for (int r = 0; r < rows; ++r) {
      // Column 0 holds 0 to 999 and column 1 holds 1000 to 1999, so a sample taken from the wrong
      // column is seen at once.
      const auto v = static_cast<uint16_t>(r % 1000 + 1000 * c);
      bytes += static_cast<char>(v & 0xff);
      bytes += static_cast<char>(v >> 8);
    }
  }
  test::write_file(dir / "PSD_E1P1N1.DAT", bytes);
  Reader reader((dir / "PSD_E1P1N1.DAT").string(), header);
  // No worker threads: a pool that starts its threads under the limit would
  // fail for want of their stacks, not for the reader's buffers.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(0);
  // The threads an analysis runs on, each with its allocator's heap, made
  // and parked: the memory bound keeps no room for them then, and what the
  // limit leaves is the reader's.
  const test::ParkedThreads parked(process_limits().planned_threads - 1);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit limit = before;
  // The limit covers the whole address space, so it is today's size plus 256 MB. It has to be
  // measured here, after the file's bytes are built and the threads are parked, or these would eat
  // into the reader's share. Only the soft limit moves; with the hard one untouched, the process
  // may raise it again.
  limit.rlim_cur = address_space_bytes() + (size_t{256} << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  Measurement::Frames frames;
  FrameStack stack;
  // Keeps the failure text until the limit is lifted. An assertion inside the limited stretch
  // would leave the test early with the limit still set for whatever runs next in the process.
  std::string error;
  try {
    frames = reader._load_dat_file();
    // The images from the first reader are still held here, so both results must fit into the 256
    // MB together.
    stack = reader._load_frame_stack();
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_AS, &before);
  cv::setNumThreads(threads);
  ASSERT_EQ(error, "");
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(stack.size(), 1u);
  // Turned into an image after the limit is gone, so the limit tested the making of the stack and
  // not this step.
  const Image from_stack = stack[0];
  // Rows 999 and 1000 stand on both sides of the point where the pattern starts again, and the
  // last row shows that the whole column was read.
  for (const int r : {0, 999, 1000, rows - 1}) {
    EXPECT_EQ(frames[0].row<uint16_t>(r)[0], r % 1000);
    EXPECT_EQ(frames[0].row<uint16_t>(r)[1], r % 1000 + 1000);
    EXPECT_EQ(from_stack.row<uint16_t>(r)[0], r % 1000);
    EXPECT_EQ(from_stack.row<uint16_t>(r)[1], r % 1000 + 1000);
  }
#endif
}

// Frames of a measurement that needs more memory than the process has at
// hand are refused before anything is read or allocated, in plain words:
// the frames read into memory count, frames left in the file do not.
TEST(FrameFile, FramesBeyondTheMemoryAtHandAreRefusedBeforeReading) {
#if defined(VX_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves the address space";
#else
  TempDir dir;
  auto header = test::make_header(dir.path(), {{"ImageRows", "10000"}, {"ImageCols", "10000"}});
  const fs::path dat = dir / "PSD_E1P1N1.DAT";
  { std::ofstream(dat, std::ios::binary).put('\0'); }
  // Growing the file by its size alone takes hardly any disk space. The product is worked out as
  // uintmax_t because 4,000,000,000 does not fit in an int.
  fs::resize_file(dat, uintmax_t{10000} * 10000 * 2 * 20);  // 4 GB, sparse
  Reader reader(dat.string(), header);
  // Makes the estimate include the work after reading; with zero only the cost of the reading
  // would count.
  reader.working_bytes_per_pixel = Reader::kMeasurementBytesPerPixel;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit limit = before;
  limit.rlim_cur = address_space_bytes() + (size_t{256} << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  // Indexed by the reader flag: 0 for frames read as images, 1 for frames left in the file.
  std::string errors[2];
  for (const bool file_layout : kReaders) {
    try {
      // Calls the two readers directly and not through load(), which would go on to make images
      // from the stack. The casts to void give both arms one type, as the methods return different
      // ones.
      file_layout ? (void)reader._load_frame_stack() : (void)reader._load_dat_file();
    } catch (const std::exception& e) {
      errors[file_layout] = e.what();
    }
  }
  ::setrlimit(RLIMIT_AS, &before);
  const std::string head =
      "Frame file '" + dat.string() +
      "' holds 20 frames of 10000 x 10000 pixels (4.0 GB); reading and analysing them needs "
      "about ";
  // The room left differs from run to run, so only its form is checked. The final $ demands that
  // the message ends there.
  const std::regex tail(
      R"(, more than the \d+\.\d+ GB this process may still use within its address-space limit$)");
  // The needs differ by 4.0 GB, the size of the samples: 10000 x 10000 x 20 x 2 bytes. They count
  // when read into memory and not when left in the file. The 7 and the 6 are the lengths of "10.0
  // GB" and "6.0 GB".
  EXPECT_EQ(errors[0].substr(0, head.size() + 7), head + "10.0 GB") << errors[0];
  EXPECT_EQ(errors[1].substr(0, head.size() + 6), head + "6.0 GB") << errors[1];
  for (const std::string& e : errors) EXPECT_TRUE(std::regex_search(e, tail)) << e;
#endif
}

// Each value equals its place in the file, so an expected frame can be read off: six samples in 2
// x 3 give the rows 1 3 5 and 2 4 6.
std::vector<int> one_to(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// Leftovers are judged in whole samples: ten samples in 2 x 2 frames give two frames and the size
// line, while a single odd byte is dropped without it. An empty file gives no frames and no line.
// In size_beyond_int the product is 2^62 x 4 = 2^64, which would wrap to 0 in 64 bits, so the size
// must be refused before multiplying. The largest int sizes are valid, and their product must not
// overflow; the file is then merely shorter than one frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFileTest,
    ::testing::Values(
        FrameCase{"two_by_three",
                  "2",
                  "3",
                  le_bytes(one_to(6)),
                  {u16({{1, 3, 5}, {2, 4, 6}})},
                  false,
                  nullptr},
        FrameCase{"two_frames_in_order",
                  "2",
                  "3",
                  le_bytes(one_to(12)),
                  {u16({{1, 3, 5}, {2, 4, 6}}), u16({{7, 9, 11}, {8, 10, 12}})},
                  false,
                  nullptr},
        FrameCase{"two_and_a_half_frames",
                  "2",
                  "2",
                  le_bytes(one_to(10)),
                  {u16({{1, 3}, {2, 4}}), u16({{5, 7}, {6, 8}})},
                  true,
                  nullptr},
        FrameCase{"empty_file", "2", "3", "", {}, false, nullptr},
        FrameCase{"shorter_than_a_frame", "2", "3", le_bytes(one_to(3)), {}, true, nullptr},
        FrameCase{"odd_trailing_byte",
                  "2",
                  "3",
                  le_bytes(one_to(6)) + "\x07",
                  {u16({{1, 3, 5}, {2, 4, 6}})},
                  false,
                  nullptr},
        FrameCase{"little_endian_high_values",
                  "1",
                  "2",
                  le_bytes({65535, 256}),
                  {u16({{65535, 256}})},
                  false,
                  nullptr},
        FrameCase{"zero_rows", "0", "3", le_bytes(one_to(6)), {}, false, "ValueError"},
        FrameCase{"negative_cols", "2", "-3", le_bytes(one_to(6)), {}, false, "ValueError"},
        FrameCase{"real_size", "2.0", "3", le_bytes(one_to(6)), {}, false, "ValueError"},
        FrameCase{"text_size", "two", "3", le_bytes(one_to(6)), {}, false, "ValueError"},
        FrameCase{"size_beyond_int",
                  "4611686018427387904",
                  "4",
                  le_bytes(one_to(6)),
                  {},
                  false,
                  "ValueError"},
        FrameCase{"size_beyond_int64",
                  "99999999999999999999",
                  "99999999999999999999",
                  le_bytes(one_to(6)),
                  {},
                  false,
                  "ValueError"},
        FrameCase{"largest_product_reads_nothing",
                  "2147483647",
                  "2147483647",
                  le_bytes(one_to(6)),
                  {},
                  true,
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameFile, MissingPiecesAreFailures) {
  TempDir dir;
  auto sized = test::make_header(dir.path(), {{"ImageRows", "2"}, {"ImageCols", "3"}});
  auto unsized = test::make_header(dir.path(), {{"ImageRows", "2"}}, "E1P1N2");
  test::write_file(dir / "A.DAT", le_bytes(one_to(6)));
  const std::string file = (dir / "A.DAT").string();

  for (const bool file_layout : kReaders) {
    SCOPED_TRACE(reader_name(file_layout));
    // Each line takes away one piece and leaves the others in place, so the error type can be
    // traced to it: header, path, the ImageCols entry, then the file itself.
    EXPECT_THROW(Reader(file, nullptr).load(file_layout), ValueError);
    EXPECT_THROW(Reader(std::nullopt, sized).load(file_layout), ValueError);
    EXPECT_THROW(Reader(file, unsized).load(file_layout), KeyError);
    EXPECT_THROW(Reader((dir / "none.DAT").string(), sized).load(file_layout), FileNotFoundError);
  }
}

// ------------------------------------------------------ Instance and images

TEST(MeasurementBase, CurvePicturesAreTheImagesNamedVisualisation) {
  // The match ignores case and finds the word anywhere in the name, but only in the spelling with
  // "s". Masking relies on it to leave such pictures alone.
  const std::pair<const char*, bool> cases[] = {
      {"OJIP Curve visualisation", true},
      {"OJIP all-frames log VISUALISATION", true},
      {"Visualisation", true},
      {"Fm", false},
      {"visualization", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_visualisation(name), expected) << name;
}

TEST(MeasurementBase, StartsEmptyWithTheProgramLogger) {
  // Has to exist before the measurement, because the debug record is written during construction.
  LogCapture log;
  const Reader m(std::nullopt, nullptr);
  EXPECT_FALSE(m.type().has_value());
  EXPECT_FALSE(m.filepath().has_value());
  EXPECT_EQ(m.header(), nullptr);
  EXPECT_TRUE(m.images().empty());
  EXPECT_TRUE(m.metadata().empty());
  EXPECT_TRUE(m.masks().empty());
  EXPECT_FALSE(m.mask().has_value());
  EXPECT_TRUE(m._masked_images_cache().empty());
  EXPECT_EQ(&m.logger(), &vx::logger);
  EXPECT_TRUE(log.has("DEBUG", "Initializing new measurement"));
  EXPECT_FALSE(Measurement::measurement_type.has_value());
  EXPECT_TRUE(Measurement::header_keys.empty());

  FakeMeasurement psd("PSD");
  EXPECT_EQ(psd.type(), "PSD");
}

TEST(MeasurementBase, GetImageLogsAbsentNames) {
  ImageSet images;
  images["F0"] = u16({{1}});
  // An entry without pixels must count as absent, though its name is in the set.
  images["Nothing"] = Image();
  FakeMeasurement m("PSD", images);
  LogCapture log;
  ASSERT_TRUE(m.get_image("F0").has_value());
  // The measurement has its own set of names, but the pixels behind them stay shared with the set
  // it was given.
  EXPECT_TRUE(m.get_image("F0")->shares_buffer_with(images["F0"]));
  EXPECT_FALSE(m.get_image("Fm").has_value());
  EXPECT_FALSE(m.get_image("Nothing").has_value());
  EXPECT_TRUE(log.has("ERROR", "Image Fm not found in measurement"));
  EXPECT_TRUE(log.has("ERROR", "Image Nothing not found in measurement"));
}

TEST(MeasurementBase, NormalizedImageScalesByTheIntegerTypeRange) {
  ImageSet images;
  images["F0"] = u16({{0, 65535, 32768}});
  images["U8"] = Image(cv::Mat(1, 2, CV_8UC1, cv::Scalar(255)), DType::UInt8);
  images["Real"] = f32({{0.5f}});
  images["Bool"] = bool_image({{1}});
  // Needs a deep copy: the measurement shares its pixels with `images`, so a plain copy would
  // change along with them and hide an unwanted write.
  const Image stored = images["F0"].clone();
  FakeMeasurement m("PSD", images);

  const auto n = m.get_normalized_image("F0");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->dtype(), DType::Float32);
  EXPECT_EQ(n->at(0, 0), 0.0);
  EXPECT_EQ(n->at(0, 1), 1.0);
  // The division is done in float and widened afterwards, as the result is Float32; a division in
  // double would differ in the last digits and fail the exact comparison.
  EXPECT_EQ(n->at(0, 2), static_cast<double>(32768.0f / 65535.0f));
  EXPECT_TRUE(m.images()["F0"].equals(stored));
  EXPECT_EQ(m.get_normalized_image("U8")->at(0, 1), 1.0);
  EXPECT_FALSE(m.get_normalized_image("absent").has_value());
  // Real and bool images have no integer range to divide by, so they are refused rather than
  // returned as they are.
  EXPECT_THROW(m.get_normalized_image("Real"), ValueError);
  EXPECT_THROW(m.get_normalized_image("Bool"), ValueError);
}

// ------------------------------------------------------------- MaskInfo

TEST(MaskInfoNames, DisplayAndShortNames) {
  struct Case {
    const char* op;
    int64_t index;
    const char* display;
    const char* short_name;
  };
  // Indices count from 0 and labels from 1. The display name turns underscores into spaces and
  // recases each word, so ROI_box becomes Roi Box. The short name takes the first four characters
  // in capitals and keeps the underscore, as in M5:ROI_; shorter names are not padded.
  const Case cases[] = {
      {"edge_smooth_v2", 0, "Mask 1: Edge Smooth V2", "M1:EDGE"},
      {"ROI_box", 4, "Mask 5: Roi Box", "M5:ROI_"},
      {"ab", 11, "Mask 12: Ab", "M12:AB"},
      {"unknown", 0, "Mask 1: Unknown", "M1:UNKN"},
      {"", 2, "Mask 3: ", "M3:"},
  };
  for (const Case& c : cases) {
    MaskInfo info(c.op, {}, bool_image({{1}}), c.index);
    EXPECT_EQ(info.get_display_name(), c.display) << c.op;
    EXPECT_EQ(info.get_short_name(), c.short_name) << c.op;
  }
}

TEST(MaskInfoStats, CountsCoverageAndDescription) {
  // 25 of 100 pixels are on, which gives a coverage of exactly 25.0. The last argument sets the
  // timestamp in place of the clock.
  MaskInfo info("threshold", {{"level", Value(3)}}, first_on(10, 10, 25), 0, 12.5);
  const MaskStats s = info.get_mask_stats();
  EXPECT_EQ(s.total_pixels, 100);
  EXPECT_EQ(s.masked_pixels, 25);
  EXPECT_EQ(s.coverage_percent, 25.0);
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.cols, 10);

  const ValueMap d = info.to_dict();
  std::vector<std::string> keys;
  // The order of the keys is part of the check: the map gives them back as they were put in, not
  // sorted.
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation_name", "operation_params", "mask_index",
                                            "timestamp", "stats"}));
  EXPECT_EQ(d.at("operation_params").at("level"), Value(3));
  EXPECT_EQ(d.at("timestamp"), Value(12.5));
  const Value& stats = d.at("stats");
  EXPECT_EQ(stats.at("total_pixels"), Value(100));
  EXPECT_EQ(stats.at("coverage_percent"), Value(25.0));
  EXPECT_EQ(stats.at("shape"), Value::list({10, 10}));
  EXPECT_EQ(stats.at("operation"), Value("threshold"));

  MaskInfo empty("e", {}, Image::zeros(0, 0, DType::Bool), 0);
  EXPECT_EQ(empty.get_mask_stats().total_pixels, 0);
  // With no pixels the share is undefined and comes back as NaN. It needs isnan because NaN equals
  // nothing, itself included.
  EXPECT_TRUE(std::isnan(empty.get_mask_stats().coverage_percent));

  // Brackets the construction between two readings of the same clock, since the exact time cannot
  // be known.
  const double before = MaskInfo::now();
  MaskInfo timed("t", {}, bool_image({{1}}), 0);
  EXPECT_GE(timed.timestamp, before);
  EXPECT_LE(timed.timestamp, MaskInfo::now());
}

TEST(MaskInfoPreview, ResizesUnlessTheShapeMatches) {
  struct Case {
    int rows, cols;
    std::pair<int, int> size;
    int out_rows, out_cols;
  };
  // When a resize takes place the pair means width, then height: a 50 x 50 mask with {30, 20}
  // becomes 20 rows by 30 columns. The check for a matching shape compares the pair with rows and
  // columns, so a mask of 30 rows by 20 columns keeps its shape for the same {30, 20}.
  const Case cases[] = {
      {100, 100, {100, 100}, 100, 100}, {50, 80, {100, 100}, 100, 100},
      {30, 20, {30, 20}, 30, 20},       {50, 50, {30, 20}, 20, 30},
      {200, 300, {100, 100}, 100, 100},
  };
  for (const Case& c : cases) {
    MaskInfo info("m", {}, first_on(c.rows, c.cols, c.rows * c.cols / 2), 0);
    const Image p = info.get_mask_preview_image(c.size);
    EXPECT_EQ(p.dtype(), DType::UInt8);
    EXPECT_EQ(p.rows(), c.out_rows) << c.rows << "x" << c.cols;
    EXPECT_EQ(p.cols(), c.out_cols) << c.rows << "x" << c.cols;
    EXPECT_EQ(arr::count_nonzero(p) > 0, true);
    // A resize that blends neighbours would leave greys along the edge of the mask, so each pixel
    // must be exactly 0 or 255.
    for (int r = 0; r < p.rows(); ++r)
      for (int k = 0; k < p.cols(); ++k) ASSERT_TRUE(p.at(r, k) == 0 || p.at(r, k) == 255);
  }
}

TEST(MaskInfoOverlay, BlendsTheColourOverTheMask) {
  const Image mask = bool_image({{1, 0}});
  MaskInfo info("m", {}, mask, 0);
  const Image grey(cv::Mat(1, 2, CV_8UC1, cv::Scalar(100)), DType::UInt8);

  // Inside the mask red is 100 x 0.5 + 200 x 0.5 = 150 and green is 100 x 0.5 = 50. Outside, the
  // colour counts as black, so the pixel darkens to 50 instead of staying at 100.
  const Image half = info.get_mask_overlay_image(grey, {200, 0, 0}, 0.5);
  ASSERT_EQ(half.channels(), 3);
  EXPECT_EQ(half.dtype(), DType::UInt8);
  EXPECT_EQ(half.at(0, 0, 0), 150);
  EXPECT_EQ(half.at(0, 0, 1), 50);
  EXPECT_EQ(half.at(0, 1, 0), 50);

  const Image none = info.get_mask_overlay_image(grey, {255, 0, 0}, 0.0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(none.at(0, 1, k), 100);
  // At full strength nothing of the image is left: the pure colour inside the mask, black outside.
  const Image full = info.get_mask_overlay_image(grey, {255, 0, 0}, 1.0);
  EXPECT_EQ(full.at(0, 0, 0), 255);
  EXPECT_EQ(full.at(0, 0, 1), 0);
  EXPECT_EQ(full.at(0, 1, 0), 0);

  // The fourth channel is dropped and the other three keep their order, so channel 2 still reads
  // 30.
  const Image four(cv::Mat(1, 2, CV_8UC4, cv::Scalar(10, 20, 30, 40)), DType::UInt8);
  const Image from_four = info.get_mask_overlay_image(four, {0, 0, 0}, 0.0);
  EXPECT_EQ(from_four.channels(), 3);
  EXPECT_EQ(from_four.at(0, 0, 2), 30);

  const Image real = f32({{0.5f, 1.0f}});
  EXPECT_EQ(info.get_mask_overlay_image(real).dtype(), DType::Float32);

  // Three kinds of refusal: two channels cannot be shown as colour, Int32 is not an accepted
  // element type, and a 1 x 3 image does not fit the 1 x 2 mask.
  const Image two(cv::Mat(1, 2, CV_8UC2, cv::Scalar(1, 2)), DType::UInt8);
  EXPECT_THROW(info.get_mask_overlay_image(two), ValueError);
  const Image ints(cv::Mat(1, 2, CV_32SC1, cv::Scalar(1)), DType::Int32);
  EXPECT_THROW(info.get_mask_overlay_image(ints), TypeError);
  EXPECT_THROW(info.get_mask_overlay_image(u16({{1, 2, 3}})), ValueError);
}

TEST(MaskInfoApply, ZeroesEveryChannelOutsideAndLeavesTheInput) {
  // The channel values 7, 8 and 9 differ, so a mask applied to the first channel alone or a
  // mixed-up channel order would show.
  MaskInfo info("m", {}, bool_image({{1, 0}}), 0);
  const Image rgb(cv::Mat(1, 2, CV_8UC3, cv::Scalar(7, 8, 9)), DType::UInt8);
  const Image out = info.apply_to_image(rgb);
  EXPECT_EQ(out.dtype(), DType::UInt8);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(out.at(0, 0, k), 7 + k);
    EXPECT_EQ(out.at(0, 1, k), 0);
    // The same pixel that was zeroed in the result must keep its value in the source, which rules
    // out masking in place.
    EXPECT_EQ(rgb.at(0, 1, k), 7 + k);
  }
}

// ------------------------------------------------------------ Mask stack

ImageSet two_images() {
  // Makes new buffers on each call, so measurements built from separate calls share no pixels. The
  // values within an image are all different, so a masked result shows which pixels survived.
  ImageSet images;
  images["F0"] = u16({{10, 20}, {30, 40}});
  images["Fm"] = u16({{1, 2}, {3, 4}});
  return images;
}

TEST(MaskStack, PushConvertsCombinesAndCopiesParameters) {
  FakeMeasurement m("PSD", two_images());
  cv::Mat bytes = (cv::Mat_<uint8_t>(2, 2) << 1, 1, 0, 1);
  ValueMap params{{"level", Value(5)}};
  EXPECT_EQ(m.add_mask("first", Image(bytes, DType::UInt8), params), 0);
  // Changed after the push to show that the stack entry holds its own copy of the parameters and
  // still reads 5.
  params["level"] = Value(6);
  const Image second = bool_image({{1, 0}, {1, 1}});
  EXPECT_EQ(m.add_mask("second", second), 1);

  EXPECT_EQ(m.masks()[0].mask_array.dtype(), DType::Bool);
  EXPECT_TRUE(m.masks()[0].mask_array.equals(bool_image({{1, 1}, {0, 1}})));
  // A mask that is already Bool is taken without copying, unlike the UInt8 one above, which has to
  // be converted into a new buffer.
  EXPECT_TRUE(m.masks()[1].mask_array.shares_buffer_with(second));
  EXPECT_EQ(m.masks()[0].operation_params.at("level"), Value(5));
  EXPECT_TRUE(m.masks()[1].operation_params.empty());
  ASSERT_TRUE(m.mask().has_value());
  // The AND of both entries: 1 1 / 0 1 with 1 0 / 1 1 leaves 1 0 / 0 1.
  EXPECT_TRUE(m.mask()->equals(bool_image({{1, 0}, {0, 1}})));
  // If the combined mask shared the first entry's pixels, combining the next mask would overwrite
  // that entry.
  EXPECT_FALSE(m.mask()->shares_buffer_with(m.masks()[0].mask_array));
  EXPECT_EQ(m.list_masks(), (std::vector<std::string>{"Mask 1: First", "Mask 2: Second"}));
}

TEST(MaskStack, LookupsOutsideTheStackGiveNothing) {
  FakeMeasurement m("PSD", two_images());
  EXPECT_FALSE(m.get_combined_mask().has_value());
  m.add_mask("a", bool_image({{1, 1}, {1, 0}}));
  m.add_mask("b", bool_image({{1, 1}, {0, 1}}));
  m.add_mask("c", bool_image({{0, 1}, {1, 1}}));
  // The nearest indices on either side of the valid range 0 to 2.
  for (int64_t bad : {-1, 3}) {
    EXPECT_FALSE(m.get_mask(bad).has_value()) << bad;
    EXPECT_EQ(m.get_mask_info(bad), nullptr) << bad;
  }
  ASSERT_NE(m.get_mask_info(2), nullptr);
  EXPECT_EQ(m.get_mask_info(2)->operation_name, "c");

  Image first = *m.get_combined_mask(0);
  EXPECT_TRUE(first.equals(m.masks()[0].mask_array));
  // Writes into the returned mask to prove that it is a copy; the stored entry must keep its 1.
  first.mutable_mat().at<uint8_t>(0, 0) = 0;
  EXPECT_EQ(m.masks()[0].mask_array.at(0, 0), 1);
  // The index means the AND of all entries up to and including it: a and b give 1 1 / 0 0, and
  // adding c leaves 0 1 / 0 0. An index past the end takes the whole stack, while a negative one
  // gives nothing.
  EXPECT_TRUE(m.get_combined_mask(1)->equals(bool_image({{1, 1}, {0, 0}})));
  EXPECT_TRUE(m.get_combined_mask(10)->equals(bool_image({{0, 1}, {0, 0}})));
  EXPECT_FALSE(m.get_combined_mask(-1).has_value());
}

TEST(MaskStack, ClearLogsTheLossAndKeepsTheMaskedImages) {
  FakeMeasurement m("PSD", two_images());
  for (int i = 0; i < 3; ++i) m.apply_mask_operation(bool_image({{1, 0}, {1, 1}}));
  // Taken after the masks were applied, so the later check shows that clearing does not bring the
  // unmasked pixels back.
  const Image masked = m.images()["F0"];
  {
    LogCapture log;
    m.clear_masks();
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "WARNING: MASK LOSS WARNING: clear_masks() called on measurement "
                                 "PSD - clearing 3 masks!",
                                 "INFO: Cleared all masks from measurement"}));
  }
  EXPECT_TRUE(m.masks().empty());
  EXPECT_FALSE(m.mask().has_value());
  EXPECT_TRUE(m._masked_images_cache().empty());
  EXPECT_TRUE(m.images()["F0"].shares_buffer_with(masked));
  // With nothing on the stack there is no loss to warn about, so only the closing record may
  // appear.
  LogCapture log;
  m.clear_masks();
  EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: Cleared all masks from measurement"}));
}

TEST(MaskedImages, ErrorsAreLoggedAndNotCached) {
  FakeMeasurement m("PSD", two_images());
  {
    LogCapture log;
    // A failed request still gives a valid pointer to an empty set, so callers can use the result
    // without a null check.
    EXPECT_TRUE(m.get_masked_images()->empty());
    EXPECT_TRUE(log.has("WARNING", "No masks available for generating masked images"));
  }
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  m.add_mask("b", bool_image({{1, 1}, {0, 1}}));
  LogCapture log;
  EXPECT_TRUE(m.get_masked_images(5)->empty());
  EXPECT_TRUE(log.has("ERROR", "Mask index 5 not found"));
  // The empty answer must not stay behind in the cache, where a later request could be served with
  // it.
  EXPECT_TRUE(m._masked_images_cache().empty());
}

TEST(MaskedImages, CachedPerKeyUntilForced) {
  FakeMeasurement m("PSD", two_images());
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  m.add_mask("b", bool_image({{1, 1}, {0, 1}}));
  LogCapture log;
  const auto first = m.get_masked_images();
  EXPECT_TRUE(log.has("DEBUG", "Generated masked images using combined (2 images)"));
  // Compares pointers, not contents: an unforced second call must hand out the very same set.
  EXPECT_EQ(m.get_masked_images(), first);
  EXPECT_TRUE(log.has("DEBUG", "Using cached masked images for combined"));
  const auto forced = m.get_masked_images(std::nullopt, true);
  // A meaningful check because `first` is still held: its memory cannot be given to the new set,
  // so different pointers mean a different set.
  EXPECT_NE(forced, first);
  EXPECT_EQ(m._masked_images_cache().at("combined"), forced);

  // One entry alone, not the AND up to it.
  const auto second = m.get_masked_images(1);
  // Pixel 20 survives because mask 1 has it on; the AND with mask 0 would have turned it to 0.
  EXPECT_TRUE(second->at("F0").equals(u16({{10, 20}, {0, 40}})));
  EXPECT_EQ(m._masked_images_cache().size(), 2u);
}

struct MaskCase {
  const char* name;
  Image image;
  Image mask;
  Image expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskImageTest : public ::testing::TestWithParam<MaskCase> {};

// An image whose pixels are not made yet gives a masked image made on
// first use, with the same elements.
TEST_P(MaskImageTest, MultipliesKeepingTypeAndShape) {
  const MaskCase& c = GetParam();
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "held");
    const Image source = deferred ? test::deferred_copy(c.image) : c.image;
    // Called as a static function, so the masking is tested without a stack, a cache or a log.
    const Image out = Measurement::_apply_mask_to_image(source, c.mask);
    // Asked before equals(), which needs the pixels. A deferred source has to give a deferred
    // result and must itself still hold no pixels afterwards.
    EXPECT_EQ(out.holds_pixels(), !deferred);
    EXPECT_FALSE(source.holds_pixels() && deferred);
    EXPECT_EQ(out.dtype(), c.expected.dtype());
    EXPECT_EQ(out.channels(), c.expected.channels());
    // The expected images contain NaN, so equals() has to treat NaN in the same place as equal.
    EXPECT_TRUE(out.equals(c.expected));
    if (out.dtype() == DType::Float32) {
      // Zeros outside keep the sign of the value.
      for (int r = 0; r < out.rows(); ++r)
        for (int k = 0; k < out.cols(); ++k)
          if (!std::isnan(out.at(r, k))) {
            // Needed on top of equals(), because 0.0 and -0.0 compare as equal numbers.
            EXPECT_EQ(std::signbit(out.at(r, k)), std::signbit(c.expected.at(r, k)));
          }
    }
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Masking multiplies by 0 or 1 and does not simply write zeros. So infinity outside the mask
// becomes NaN, NaN stays NaN, and -2.0 becomes -0.0. The last case shows that a UInt8 mask of 0
// and 1 works without conversion to Bool.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskImageTest,
    ::testing::Values(
        MaskCase{"uint16", u16({{10, 20}, {30, 40}}), bool_image({{1, 0}, {0, 1}}),
                 u16({{10, 0}, {0, 40}})},
        MaskCase{"float_nan_inf", f32({{1.5f, kNaN, kInf}, {-2.0f, 3.0f, kNaN}}),
                 bool_image({{1, 0, 0}, {0, 0, 1}}),
                 f32({{1.5f, kNaN, kNaN}, {-0.0f, 0.0f, kNaN}})},
        MaskCase{"int16", Image(cv::Mat(1, 2, CV_16SC1, cv::Scalar(-7)), DType::Int16),
                 bool_image({{0, 1}}), Image((cv::Mat_<int16_t>(1, 2) << 0, -7), DType::Int16)},
        MaskCase{"rgb", Image(cv::Mat(1, 2, CV_8UC3, cv::Scalar(1, 2, 3)), DType::UInt8),
                 bool_image({{0, 1}}),
                 Image((cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(0, 0, 0), cv::Vec3b(1, 2, 3)),
                       DType::UInt8)},
        MaskCase{"bool_image", bool_image({{1, 1}}), bool_image({{1, 0}}), bool_image({{1, 0}})},
        MaskCase{"uint8_mask", u16({{5, 6}}),
                 Image((cv::Mat_<uint8_t>(1, 2) << 0, 1), DType::UInt8), u16({{0, 6}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskedImages, MismatchedShapesFail) {
  const std::string message = "The image (1, 2) and the mask (2, 1) differ in shape";
  // The deferred image has to fail at the call as well, not later when its pixels are first
  // wanted. Shapes in the message are rows, then columns.
  for (const Image& image : {u16({{1, 2}}), test::deferred_copy(u16({{1, 2}}))}) {
    try {
      Measurement::_apply_mask_to_image(image, bool_image({{1}, {0}}));
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(MaskedImages, CurvePicturesAndEmptyEntriesAreCarriedOver) {
  ImageSet images = two_images();
  // A 3 x 4 picture among 2 x 2 masks: an attempt to mask it would fail on the shape, so it must
  // be recognised by name and passed on with its buffer shared.
  images["OJIP Curve visualisation"] = Image(cv::Mat(3, 4, CV_8UC3, cv::Scalar(9)), DType::UInt8);
  images["Nothing"] = Image();
  FakeMeasurement m("PSD", images);
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  const auto masked = m.get_masked_images();
  std::vector<std::string> names;
  for (const auto& [k, v] : *masked) names.push_back(k);
  // The names come back in the order in which they were added; sorted, "Nothing" would stand
  // before the picture.
  EXPECT_EQ(names, (std::vector<std::string>{"F0", "Fm", "OJIP Curve visualisation", "Nothing"}));
  EXPECT_TRUE(masked->at("OJIP Curve visualisation")
                  .shares_buffer_with(images["OJIP Curve visualisation"]));
  EXPECT_TRUE(masked->at("Nothing").empty());
  EXPECT_FALSE(masked->at("F0").shares_buffer_with(images["F0"]));
}

TEST(ApplyMaskOperation, ReplacesTheImagesWhichBecomeTheCombinedEntry) {
  FakeMeasurement m("PSD", two_images());
  m.redraw_with = Image(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1)), DType::UInt8);
  // Any non-zero value counts as on: the 7 must keep the pixel 40 as it is and not multiply it.
  const Image given = Image((cv::Mat_<uint8_t>(2, 2) << 1, 0, 0, 7), DType::UInt8);
  LogCapture log;
  m.apply_mask_operation(given);
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records()[0], "INFO: Added mask 0: Mask 1: Unknown");
  EXPECT_TRUE(log.contains("MASK DEBUG: Added mask to measurement object ID "));
  EXPECT_TRUE(log.contains(" (type: PSD)"));
  EXPECT_TRUE(log.has("INFO", "MASK DEBUG: Total masks now: 1"));

  EXPECT_TRUE(m.images()["F0"].equals(u16({{10, 0}, {0, 40}})));
  EXPECT_TRUE(m.images()["Fm"].equals(u16({{1, 0}, {0, 4}})));
  EXPECT_EQ(m.masks().size(), 1u);
  EXPECT_EQ(m.masks()[0].operation_name, "unknown");
  const auto cache = m._masked_images_cache();
  ASSERT_EQ(cache.size(), 1u);
  // The masked images replace the measurement's own, and the cache points to that same set. Were
  // the combined set made again from them, the mask would be applied twice.
  EXPECT_EQ(cache.at("combined"), m.images_ptr());

  // The hook ran last with the mask as given, and its redrawn picture is
  // what the cached set holds too.
  ASSERT_EQ(m.hook_calls.size(), 1u);
  EXPECT_TRUE(m.hook_calls[0].mask.shares_buffer_with(given));
  EXPECT_FALSE(m.hook_calls[0].skip_visualization);
  EXPECT_TRUE(m.get_masked_images()->count("Curve visualisation"));

  m.apply_mask_operation(bool_image({{1, 1}, {1, 0}}), "second", std::nullopt, true);
  EXPECT_TRUE(m.hook_calls.back().skip_visualization);
  // The two masks share only the top left pixel, so 10 alone remains. The second mask works on
  // images that the first has already masked.
  EXPECT_TRUE(m.images()["F0"].equals(u16({{10, 0}, {0, 0}})));
}

TEST(MaskedImages, ConstCallsFromSeveralThreadsShareOneSet) {
  FakeMeasurement m("PSD", two_images());
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  // Calling through a const reference shows that filling the cache is allowed on a shared,
  // read-only measurement.
  const Measurement& shared = m;
  LogCapture log;
  std::vector<std::shared_ptr<const ImageSet>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The vector has its full size beforehand and each thread writes its own element, so the
    // results need no lock. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { got[i] = shared.get_masked_images(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& set : got) EXPECT_EQ(set, got[0]);
  // One record means that one thread built the set and the other seven were given it, even though
  // all may have found the cache empty at the start.
  EXPECT_EQ(count_records(log, "DEBUG: Generated masked images using combined (2 images)"), 1u);
}

TEST(ApplyMaskOperation, StepByStepEqualsOneAnd) {
  const Image a = bool_image({{1, 1}, {0, 1}});
  const Image b = bool_image({{1, 0}, {1, 1}});
  FakeMeasurement stepwise("PSD", two_images());
  stepwise.apply_mask_operation(a);
  stepwise.apply_mask_operation(b);
  FakeMeasurement once("PSD", two_images());
  // The AND of a and b, worked out by hand. Both ways must agree because a pixel zeroed by the
  // first mask stays zero under the second.
  once.apply_mask_operation(bool_image({{1, 0}, {0, 1}}));
  EXPECT_TRUE(stepwise.images()["F0"].equals(once.images()["F0"]));
}

TEST(ApplyMaskOperation, MismatchedMaskFailsAfterThePush) {
  FakeMeasurement m("PSD", two_images());
  const Image before = m.images()["F0"];
  // The mask is pushed before the images are masked, so the 1 x 3 mask stays on the stack. The
  // images, the cache and the hook are not touched, because the failure comes before they are
  // replaced.
  EXPECT_THROW(m.apply_mask_operation(bool_image({{1, 0, 1}})), Error);
  EXPECT_EQ(m.masks().size(), 1u);
  EXPECT_TRUE(m.mask().has_value());
  EXPECT_TRUE(m._masked_images_cache().empty());
  EXPECT_TRUE(m.images()["F0"].shares_buffer_with(before));
  EXPECT_TRUE(m.hook_calls.empty());
}

TEST(ApplyMaskOperation, EmptyImagesLeaveASeparateEmptyEntry) {
  FakeMeasurement m("PSD");
  m.apply_mask_operation(bool_image({{1}}));
  EXPECT_TRUE(m.images().empty());
  const auto cache = m._masked_images_cache();
  ASSERT_EQ(cache.size(), 1u);
  // With no images there is nothing to replace, so the cached empty set is an object of its own
  // and not the measurement's image set.
  EXPECT_NE(cache.at("combined"), m.images_ptr());
}

TEST(Clone, KeepsTheAliasAndSharesPixels) {
  FakeMeasurement m("PSD", two_images());
  m.metadata()["Fv/Fm"] = Value(0.8);
  m.apply_mask_operation(bool_image({{1, 0}, {0, 1}}));
  // Adds a second cache entry, mask_0, which unlike "combined" is not the measurement's own image
  // set. The copy has to treat the two differently.
  m.get_masked_images(0);

  const std::unique_ptr<Measurement> copy = m.clone();
  // The copy made through the base class must still be the derived type.
  auto* fake = dynamic_cast<FakeMeasurement*>(copy.get());
  ASSERT_NE(fake, nullptr);
  const auto cache = copy->_masked_images_cache();
  ASSERT_EQ(cache.size(), 2u);
  // The alias must be rebuilt inside the copy: were it still to point to the original's images, a
  // change to one measurement would appear in the other's cache.
  EXPECT_EQ(cache.at("combined"), copy->images_ptr());
  EXPECT_NE(copy->images_ptr(), m.images_ptr());
  EXPECT_NE(cache.at("mask_0"), m._masked_images_cache().at("mask_0"));
  // The sets are separate but the pixels are shared, so cloning does not double the memory of the
  // images.
  EXPECT_TRUE(copy->images()["F0"].shares_buffer_with(m.images()["F0"]));
  EXPECT_EQ(copy->masks().size(), 1u);
  EXPECT_EQ(copy->metadata().at("Fv/Fm"), Value(0.8));

  // Changes to the copy stay in the copy.
  copy->images()["New"] = u16({{1}});
  copy->metadata()["Fv/Fm"] = Value(0.1);
  copy->add_mask("more", bool_image({{1, 1}, {1, 1}}));
  EXPECT_FALSE(m.images().count("New"));
  EXPECT_EQ(m.metadata().at("Fv/Fm"), Value(0.8));
  EXPECT_EQ(m.masks().size(), 1u);
  // Adding a mask to the copy must not disturb the cached sets of the original.
  EXPECT_EQ(m._masked_images_cache().size(), 2u);
}

// ------------------------------------------------------------------ Views

std::vector<std::string> keys_of(const ImageSet& s) {
  // Keeps the set's own order, so comparing the result checks the order of the entries as well as
  // their names.
  std::vector<std::string> k;
  for (const auto& [name, v] : s) k.push_back(name);
  return k;
}

TEST(Views, EmptyStack) {
  FakeMeasurement m("PSD", two_images());
  EXPECT_TRUE(m.get_mask_preview_images().empty());
  const MaskUiImages ui = m.get_masked_images_for_ui();
  EXPECT_EQ(keys_of(ui.original), (std::vector<std::string>{"F0", "Fm"}));
  EXPECT_TRUE(ui.original.at("F0").shares_buffer_with(m.images()["F0"]));
  EXPECT_TRUE(ui.masked.empty());
  EXPECT_TRUE(ui.overlay.empty());
  // Two kinds of nothing: this view has a preview set that is empty, while the "original" entry
  // below has no preview set at all.
  ASSERT_TRUE(ui.mask_preview.has_value());
  EXPECT_TRUE(ui.mask_preview->empty());
  const AllUiImages all = m.get_all_ui_images();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all.at("original").mask_preview.has_value());
  EXPECT_TRUE(m.get_mask_summary_for_ui().empty());
}

TEST(Views, OneEntryHasNoCombined) {
  FakeMeasurement m("PSD", two_images());
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  // With a single mask the combined one would be the same picture again, so it is left out of the
  // previews, the views and the summary.
  EXPECT_EQ(keys_of(m.get_mask_preview_images()), (std::vector<std::string>{"mask_0"}));
  const AllUiImages all = m.get_all_ui_images();
  std::vector<std::string> keys;
  for (const auto& [k, v] : all) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"original", "mask_0"}));
  EXPECT_EQ(m.get_mask_summary_for_ui().size(), 1u);
  const MaskUiImages ui = all.at("mask_0");
  EXPECT_EQ(keys_of(ui.overlay), (std::vector<std::string>{"F0", "Fm"}));
  EXPECT_EQ(keys_of(*ui.mask_preview), (std::vector<std::string>{"mask_0"}));
  EXPECT_TRUE(ui.masked.at("F0").equals(u16({{10, 0}, {0, 40}})));
}

TEST(Views, TwoEntriesAddTheCombinedMask) {
  FakeMeasurement m("PSD", two_images());
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  m.add_mask("b", bool_image({{1, 1}, {0, 1}}));
  const ImageSet previews = m.get_mask_preview_images();
  EXPECT_EQ(keys_of(previews), (std::vector<std::string>{"mask_0", "mask_1", "combined"}));
  for (const auto& [k, p] : previews) {
    // The 2 x 2 masks are enlarged to the default preview size of 100 x 100.
    EXPECT_EQ(p.rows(), 100) << k;
    EXPECT_EQ(p.cols(), 100) << k;
  }
  const AllUiImages all = m.get_all_ui_images();
  std::vector<std::string> keys;
  for (const auto& [k, v] : all) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"original", "mask_0", "mask_1", "combined"}));
  EXPECT_EQ(keys_of(*all.at("combined").mask_preview), (std::vector<std::string>{"combined"}));
  // The views leave their masked sets in the cache.
  std::vector<std::string> cached;
  for (const auto& [k, v] : m._masked_images_cache()) cached.push_back(k);
  EXPECT_EQ(cached, (std::vector<std::string>{"mask_0", "mask_1", "combined"}));

  const auto summary = m.get_mask_summary_for_ui();
  ASSERT_EQ(summary.size(), 3u);
  std::vector<std::string> entry_keys;
  for (const auto& [k, v] : summary[0]) entry_keys.push_back(k);
  EXPECT_EQ(entry_keys, (std::vector<std::string>{
                            "operation_name", "operation_params", "mask_index", "timestamp",
                            "stats", "preview_available", "display_name", "short_name"}));
  EXPECT_EQ(summary[1].at("short_name"), Value("M2:B"));
  const ValueMap& comb = summary[2];
  std::vector<std::string> comb_keys;
  for (const auto& [k, v] : comb) comb_keys.push_back(k);
  // The combined entry has the same keys in the same order as a single mask's, so a reader of the
  // summary can treat all entries alike.
  EXPECT_EQ(comb_keys, entry_keys);
  EXPECT_EQ(comb.at("operation_name"), Value("combined"));
  // No stack entry has a negative index, so -1 marks the entry that stands for the whole stack.
  EXPECT_EQ(comb.at("mask_index"), Value(-1));
  EXPECT_EQ(comb.at("short_name"), Value("COMB"));
  EXPECT_EQ(comb.at("display_name"), Value("Combined Mask"));
  // The combined mask is as new as its newest part.
  EXPECT_EQ(comb.at("timestamp"), Value(std::max(m.masks()[0].timestamp, m.masks()[1].timestamp)));
  EXPECT_EQ(comb.at("stats").as_map().size(), 4u);
}

TEST(Views, CombinedStatsAndThumbnail) {
  FakeMeasurement m("PSD", {});
  // The masks are nested, the first 2500 pixels lying within the first 5000, so the AND keeps 2500
  // of 10000, or 25 percent.
  m.add_mask("a", first_on(100, 100, 5000));
  m.add_mask("b", first_on(100, 100, 2500));
  const ValueMap comb = m.get_mask_summary_for_ui().back();
  const Value& stats = comb.at("stats");
  EXPECT_EQ(stats.at("total_pixels"), Value(10000));
  EXPECT_EQ(stats.at("masked_pixels"), Value(2500));
  EXPECT_EQ(stats.at("coverage_percent"), Value(25.0));
  EXPECT_EQ(stats.at("shape"), Value::list({100, 100}));

  FakeMeasurement big("PSD", {});
  // The thumbnail is square whatever the shape of the mask: 200 x 300 comes out as 100 x 100.
  big.add_mask("a", first_on(200, 300, 100));
  big.add_mask("b", first_on(200, 300, 100));
  const Image thumb = big.get_mask_preview_images().at("combined");
  EXPECT_EQ(thumb.rows(), 100);
  EXPECT_EQ(thumb.cols(), 100);
}

TEST(Views, IndexOutsideTheStackShowsTheCombinedMask) {
  ImageSet images = two_images();
  images["Nothing"] = Image();
  images["OJIP Curve visualisation"] = Image(cv::Mat(5, 7, CV_8UC3, cv::Scalar(3)), DType::UInt8);
  FakeMeasurement m("PSD", images);
  m.add_mask("a", bool_image({{1, 0}, {0, 1}}));
  m.add_mask("b", bool_image({{1, 1}, {0, 1}}));
  LogCapture log;
  // A wrong index is only partly an error: it is logged and the masked set stays empty, but the
  // overlays and the preview fall back to the combined mask.
  const MaskUiImages ui = m.get_masked_images_for_ui(7);
  EXPECT_TRUE(log.has("ERROR", "Mask index 7 not found"));
  EXPECT_TRUE(ui.masked.empty());
  EXPECT_EQ(keys_of(*ui.mask_preview), (std::vector<std::string>{"combined"}));
  // Overlays of the combined mask, none for the empty entry or the picture.
  EXPECT_EQ(keys_of(ui.overlay), (std::vector<std::string>{"F0", "Fm"}));
  EXPECT_EQ(ui.overlay.at("F0").at(1, 0, 1), 21.0);  // 30 darkened to 0.7, unmasked
  EXPECT_EQ(keys_of(ui.original),
            (std::vector<std::string>{"F0", "Fm", "Nothing", "OJIP Curve visualisation"}));

  const MaskUiImages first = m.get_masked_images_for_ui(0);
  // A valid index carries the empty entry and the picture into the masked set too, though neither
  // of them is given an overlay.
  EXPECT_EQ(keys_of(first.masked),
            (std::vector<std::string>{"F0", "Fm", "Nothing", "OJIP Curve visualisation"}));
}

TEST(Views, OverlayOfAMismatchedMaskFails) {
  FakeMeasurement m("PSD", two_images());
  // add_mask does not compare the mask with the images, so a 1 x 3 mask is accepted here and the
  // mismatch comes up only when a view applies it.
  m.add_mask("a", bool_image({{1, 0, 1}}));
  EXPECT_THROW(m.get_masked_images_for_ui(0), Error);
}

}  // namespace
}  // namespace vx

/*
 * Checks the byte layout of frame files and the names, header text and sizes of what a capture
 * writes.
 */
#include "support/capture_writer.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vx::test {
namespace {

TEST(CaptureWriter, FramesAreWrittenColumnByColumnLittleEndian) {
  cv::Mat f = (cv::Mat_<uint16_t>(2, 3) << 1, 2, 3, 4, 5, 0x1234);
  const std::string bytes = frame_file_bytes({f});
  // Six samples of two bytes each. A fatal assertion, because the loop below would index past the
  // end of a shorter string.
  ASSERT_EQ(bytes.size(), 12u);
  // Column order: (0,0)=1, (1,0)=4, (0,1)=2, (1,1)=5, (0,2)=3, (1,2)=0x1234.
  const uint8_t expect[] = {1, 0, 4, 0, 2, 0, 5, 0, 3, 0, 0x34, 0x12};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[i]), expect[i]) << i;
}

TEST(CaptureWriter, WritesHeaderAndFrameFiles) {
  TempDir dir;
  SyntheticCapture cap;
  cap.name = "E12P3N45";
  cap.size(2, 3).set("DkOjipMeasDone", "1");
  cap.add_frames("PSD", {constant_frame(2, 3, 7), constant_frame(2, 3, 9)});
  const auto hdr = cap.write(dir.path());
  EXPECT_EQ(hdr.filename(), "HDR_E12P3N45.INF");
  EXPECT_EQ(read_file(hdr), "ImageRows=2\r\nImageCols=3\r\nDkOjipMeasDone=1\r\n");
  // Two frames of 2 x 3 samples at two bytes: 2 * 6 * 2 = 24.
  EXPECT_EQ(read_file(dir / "PSD_E12P3N45.DAT").size(), 24u);
}

}  // namespace
}  // namespace vx::test

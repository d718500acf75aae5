#pragma once
// Small kinetic captures on disk: a header with the frame size and the
// given lines, and one frame file whose frame k is the constant k + 1 (or
// any frames given), read back as a parsed header and a frame file path.
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "core/value.h"
#include "support/capture_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx::test::kinetic {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Frames 0 .. n-1, frame k constant k + 1.
inline std::vector<cv::Mat> numbered_frames(int n, int rows = 3, int cols = 4) {
  std::vector<cv::Mat> frames;
  for (int k = 0; k < n; ++k) frames.push_back(constant_frame(rows, cols, k + 1));
  return frames;
}

struct WrittenCapture {
  std::filesystem::path header_path;
  std::shared_ptr<const Header> header;
  std::string frame_path;
};

class KineticTest : public ::testing::Test {
 protected:
  // Writes "<type>_E1P1N1.DAT" with `frames` and a header of their size plus
  // `lines`; the logs are cleared afterwards.
  WrittenCapture write(const std::string& type, const HeaderLines& lines,
                       std::vector<cv::Mat> frames) {
    SyntheticCapture cap;
    cap.set("TimeStamp", "45292.5");
    const int rows = frames.empty() ? 3 : frames[0].rows;
    const int cols = frames.empty() ? 4 : frames[0].cols;
    cap.size(rows, cols);
    for (const auto& [k, v] : lines) cap.set(k, v);
    cap.add_frames(type, std::move(frames));
    WrittenCapture out;
    out.header_path = cap.write(dir_.path());
    out.header = std::make_shared<const Header>(out.header_path);
    out.frame_path = (dir_.path() / (type + "_E1P1N1.DAT")).string();
    logs_.clear();
    return out;
  }

  TempDir dir_;
  LogCapture logs_;
};

inline std::vector<std::string> image_keys(const Measurement& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.images()) keys.push_back(k);
  return keys;
}

inline std::vector<std::string> metadata_keys(const ValueMap& md) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : md) keys.push_back(k);
  return keys;
}

// The constant value of a frame written by numbered_frames().
inline int frame_value(const Image& img) { return static_cast<int>(img.at(0, 0)); }

}  // namespace vx::test::kinetic

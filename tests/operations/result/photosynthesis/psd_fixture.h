#pragma once
// Small dark-adapted induction captures for the induction result operations:
// the named frames given as pixel grids are written as a synthetic capture
// (named-frames layout: the base frame, then the present frames in the order
// F0, Fj, Fi, Fm) and read back by the PSD measurement type, so the frames
// are the loaded uint16 images. A frame left out is absent from the header.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "capture/header_parser.h"
#include "core/image.h"
#include "core/value.h"
#include "measurements/induction/psd_reading.h"
#include "operations/framework/result.h"
#include "support/induction_builders.h"
#include "support/log_capture.h"

namespace vx::test {

using Grid = std::vector<std::vector<int>>;

// A grid of one value.
inline Grid filled(int value, int rows = 3, int cols = 3) {
  return Grid(static_cast<size_t>(rows), std::vector<int>(static_cast<size_t>(cols), value));
}

struct PsdFrames {
  std::optional<Grid> f0, fj, fi, fm;
  std::string name = "E1P1N1";
  // Header time points of the present frames, in their order (empty: none).
  std::vector<int64_t> time_points_us;
  std::vector<std::optional<double>> time_point_means;
};

// The PSD measurement of those frames, still open for the test to adjust
// (metadata, frame records) before it is put into a capture.
inline std::shared_ptr<PSDMeasurement> load_psd(const std::filesystem::path& dir,
                                                const PsdFrames& frames) {
  const std::optional<Grid>* named[4] = {&frames.f0, &frames.fj, &frames.fi, &frames.fm};
  std::vector<const Grid*> present;
  PsdCaptureLayout s;
  s.save_all_frames = 0;
  int* numbers[4] = {&s.f0, &s.fj, &s.fi, &s.fm};
  for (int i = 0; i < 4; ++i) {
    if (*named[i]) {
      *numbers[i] = static_cast<int>(present.size());
      present.push_back(&**named[i]);
    } else {
      *numbers[i] = -1;
    }
  }
  const Grid& first = *present.at(0);
  s.rows = static_cast<int>(first.size());
  s.cols = static_cast<int>(first.at(0).size());
  s.induction_frames = static_cast<int>(present.size());
  s.time_points_us = frames.time_points_us;
  s.time_point_means = frames.time_point_means;
  s.pixel = [present](int f, int r, int c) -> uint16_t {
    if (f == 0) return 0;
    return static_cast<uint16_t>((*present[static_cast<size_t>(f - 1)])[r][c]);
  };
  InductionCapture cap = psd_capture(s);
  cap.name = frames.name;
  auto header = std::make_shared<const Header>(cap.write(dir));
  return std::make_shared<PSDMeasurement>(cap.frame_path(dir).string(), header, &logger);
}

inline std::shared_ptr<CaptureSet> capture_of(std::shared_ptr<const Measurement> psd,
                                              const std::string& name = "E1P1N1") {
  CaptureSet::Measurements m;
  m["PSD"] = std::move(psd);
  return std::make_shared<CaptureSet>(name, nullptr, std::move(m));
}

inline std::shared_ptr<CaptureSet> psd_capture_of(const std::filesystem::path& dir,
                                                  const PsdFrames& frames) {
  return capture_of(load_psd(dir, frames), frames.name);
}

// A capture without any measurement.
inline std::shared_ptr<CaptureSet> empty_capture(const std::string& name = "E1P1N1") {
  return std::make_shared<CaptureSet>(name);
}

// A float32 image from rows of values.
inline Image float_image(const std::vector<std::vector<float>>& rows) {
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size()), CV_32FC1);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) m.at<float>(r, c) = rows[r][c];
  return Image(m, DType::Float32);
}

// The pixel values of a float32 image, row by row.
inline std::vector<float> pixels(const Image& image) {
  std::vector<float> out;
  for (int r = 0; r < image.rows(); ++r)
    for (int c = 0; c < image.cols(); ++c) out.push_back(image.mat().at<float>(r, c));
  return out;
}

// A record holding only `image` under "data" -> `key`, as an earlier
// operation leaves it.
inline ResultRecord data_record(const std::string& key, const Image& image) {
  ResultRecord r;
  r.data = OrderedMap<std::string, Image>{};
  (*r.data)[key] = image;
  return r;
}

// The records of `logs` at warning level and above.
inline std::vector<std::string> problem_records(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& r : logs.records())
    if (r.rfind("DEBUG: ", 0) != 0 && r.rfind("INFO: ", 0) != 0) out.push_back(r);
  return out;
}

}  // namespace vx::test

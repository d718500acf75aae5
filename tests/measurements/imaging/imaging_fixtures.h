#pragma once
// Small instrument captures for the imaging measurements: one header and one
// frame file of a type, written into a test folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "core/ordered_map.h"
#include "support/capture_writer.h"

namespace vx::test {

struct WrittenCapture {
  std::string frame_path;
  std::shared_ptr<const Header> header;
};

// Header lines ("Key", "Value") after TimeStamp and the frame size; frames of
// rows x cols.
inline WrittenCapture write_capture(const std::filesystem::path& dir, const std::string& type,
                                    std::vector<cv::Mat> frames,
                                    std::vector<std::pair<std::string, std::string>> lines = {},
                                    int rows = 2, int cols = 3) {
  SyntheticCapture cap;
  cap.set("TimeStamp", "45292.5").size(rows, cols);
  for (const auto& [k, v] : lines) cap.set(k, v);
  cap.add_frames(type, std::move(frames));
  const auto hdr = cap.write(dir);
  return {(dir / (type + "_" + cap.name + ".DAT")).string(), std::make_shared<const Header>(hdr)};
}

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

// A 2-D image of one element type from rows of values.
template <class T>
Image image_of(std::initializer_list<std::initializer_list<T>> rows, DType t) {
  const int r = static_cast<int>(rows.size());
  const int c = r ? static_cast<int>(rows.begin()->size()) : 0;
  Image img = Image::zeros(r, c, t);
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    for (T v : row) img.mutable_mat().at<T>(i, j++) = v;
    ++i;
  }
  return img;
}

// The text of the failure of kind E that f raises ("<no failure>" without one).
template <class E>
std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no failure>";
}

inline Image u16(std::initializer_list<std::initializer_list<uint16_t>> rows) {
  return image_of<uint16_t>(rows, DType::UInt16);
}

}  // namespace vx::test

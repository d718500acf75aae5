#pragma once
// Synthetic induction captures: a dark-adapted ("PSD") or light-adapted
// ("PSL") header section with its frame numbers and time points, and a frame
// file whose pixels come from a function of (frame, row, column). Frames are
// generated and written one at a time, so large captures stay cheap. The
// header file is written as SyntheticCapture writes it ("Key=Value" lines
// ending in CR LF); needs only OpenCV core.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

struct InductionCapture {
  std::string type_code;  // "PSD" or "PSL"
  std::string name = "E1P1N1";
  int rows = 4;
  int cols = 5;
  int n_frames = 0;  // base frame included
  std::function<uint16_t(int frame, int r, int c)> pixel;
  std::vector<std::pair<std::string, std::string>> header;

  InductionCapture& set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : header) {
      if (k == key) {
        v = value;
        return *this;
      }
    }
    header.emplace_back(key, value);
    return *this;
  }
  InductionCapture& erase(const std::string& key) {
    std::erase_if(header, [&](const auto& kv) { return kv.first == key; });
    return *this;
  }

  std::filesystem::path header_path(const std::filesystem::path& dir) const {
    return dir / ("HDR_" + name + ".INF");
  }
  std::filesystem::path frame_path(const std::filesystem::path& dir) const {
    return dir / (type_code + "_" + name + ".DAT");
  }

  // Writes the header and the frame file (little-endian uint16, each frame
  // column by column); returns the header's path.
  std::filesystem::path write(const std::filesystem::path& dir) const {
    const std::filesystem::path hdr = header_path(dir);
    {
      std::ofstream h(hdr, std::ios::binary);
      for (const auto& [k, v] : header) h << k << '=' << v << "\r\n";
      if (!h) throw std::runtime_error("cannot write " + hdr.string());
    }
    std::ofstream out(frame_path(dir), std::ios::binary);
    std::vector<char> buf(static_cast<size_t>(rows) * cols * 2);
    for (int f = 0; f < n_frames; ++f) {
      size_t i = 0;
      for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < rows; ++r) {
          const uint16_t v = pixel(f, r, c);
          buf[i++] = static_cast<char>(v & 0xff);
          buf[i++] = static_cast<char>(v >> 8);
        }
      }
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + frame_path(dir).string());
    return hdr;
  }

  // The frame as the file holds it.
  cv::Mat frame(int f) const {
    cv::Mat m(rows, cols, CV_16UC1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) m.at<uint16_t>(r, c) = pixel(f, r, c);
    return m;
  }
};

// Header lines of any capture of `rows` x `cols` frames.
inline void induction_common_header(InductionCapture& cap) {
  cap.set("TimeStamp", "45000.5");
  cap.set("ImageRows", std::to_string(cap.rows));
  cap.set("ImageCols", std::to_string(cap.cols));
}

// "<prefix>TimePoint<n>" entries: "<t>" or "<t>,<mean>".
inline void set_time_points(InductionCapture& cap, const std::string& prefix,
                            const std::vector<int64_t>& times_us,
                            const std::vector<std::optional<double>>& means = {}) {
  for (size_t n = 0; n < times_us.size(); ++n) {
    std::string v = std::to_string(times_us[n]);
    if (n < means.size() && means[n]) v += "," + std::to_string(*means[n]);
    cap.set(prefix + "TimePoint" + std::to_string(n), v);
  }
}

// Frame size, frames, common header lines, the "done" mark and the frame
// layout key shared by both induction types.
template <class Layout>
InductionCapture induction_capture_start(const std::string& type_code, const Layout& s) {
  InductionCapture cap;
  cap.type_code = type_code;
  cap.rows = s.rows;
  cap.cols = s.cols;
  cap.n_frames = s.induction_frames + 1;
  if (s.pixel) {
    cap.pixel = s.pixel;
  } else {
    auto value = s.frame_value;
    cap.pixel = [value](int f, int, int) { return value(f); };
  }
  induction_common_header(cap);
  if (s.mark_done) cap.set(s.prefix + "MeasDone", "1");
  cap.set("SaveAllFrames", std::to_string(s.save_all_frames));
  return cap;
}

struct PsdCaptureLayout {
  std::string prefix = "DkOjip";  // or "FvFm"
  int rows = 4;
  int cols = 5;
  int save_all_frames = 1;
  int f0 = 0, fj = 2, fi = 4, fm = 6;
  // Induction frames in the file; every frame k (0 = base) is constant
  // `frame_value(k)` unless `pixel` is given.
  int induction_frames = 8;
  std::function<uint16_t(int frame)> frame_value = [](int k) {
    return static_cast<uint16_t>(k == 0 ? 50 : 500 + 100 * k);
  };
  std::function<uint16_t(int frame, int r, int c)> pixel;
  std::vector<int64_t> time_points_us;  // empty: none in the header
  std::vector<std::optional<double>> time_point_means;
  std::string frame_rate;  // "FrameRate" text; empty: no key
  bool mark_done = true;   // "<prefix>MeasDone=1"
};

inline InductionCapture psd_capture(const PsdCaptureLayout& s) {
  InductionCapture cap = induction_capture_start("PSD", s);
  cap.set(s.prefix + "FrameF0", std::to_string(s.f0));
  cap.set(s.prefix + "FrameFj", std::to_string(s.fj));
  cap.set(s.prefix + "FrameFi", std::to_string(s.fi));
  cap.set(s.prefix + "FrameFm", std::to_string(s.fm));
  cap.set(s.prefix + "Frames", std::to_string(s.induction_frames));
  if (!s.frame_rate.empty()) cap.set("FrameRate", s.frame_rate);
  set_time_points(cap, s.prefix, s.time_points_us, s.time_point_means);
  return cap;
}

struct PslCaptureLayout {
  std::string prefix = "LtOjip";  // or "FqFm"
  int rows = 4;
  int cols = 5;
  int save_all_frames = 1;
  int fsp = 1, fmp = 4;
  int induction_frames = 6;
  std::function<uint16_t(int frame)> frame_value = [](int k) {
    return static_cast<uint16_t>(k == 0 ? 50 : 3000 + 200 * k);
  };
  std::function<uint16_t(int frame, int r, int c)> pixel;
  std::vector<int64_t> time_points_us;
  std::vector<std::optional<double>> time_point_means;
  std::string frame_rate;  // empty: no key
  std::string mask_level;  // "<prefix>MaskLevel" text; empty: no key
  bool mark_done = true;
};

inline InductionCapture psl_capture(const PslCaptureLayout& s) {
  InductionCapture cap = induction_capture_start("PSL", s);
  cap.set(s.prefix + "FrameFsp", std::to_string(s.fsp));
  cap.set(s.prefix + "FrameFmp", std::to_string(s.fmp));
  cap.set(s.prefix + "Frames", std::to_string(s.induction_frames));
  if (!s.mask_level.empty()) cap.set(s.prefix + "MaskLevel", s.mask_level);
  if (!s.frame_rate.empty()) cap.set("FrameRate", s.frame_rate);
  set_time_points(cap, s.prefix, s.time_points_us, s.time_point_means);
  return cap;
}

}  // namespace vx::test

#include "support/capture_writer.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace vx::test {

SyntheticCapture& SyntheticCapture::set(const std::string& key, const std::string& value) {
  header.emplace_back(key, value);
  return *this;
}

SyntheticCapture& SyntheticCapture::size(int rows, int cols) {
  set("ImageRows", std::to_string(rows));
  return set("ImageCols", std::to_string(cols));
}

SyntheticCapture& SyntheticCapture::add_frames(const std::string& type_code,
                                               std::vector<cv::Mat> frames) {
  files.push_back(FrameFile{type_code, std::move(frames), ""});
  return *this;
}

std::string frame_file_bytes(const std::vector<cv::Mat>& frames) {
  std::string out;
  for (const cv::Mat& f : frames) {
    if (f.type() != CV_16UC1) throw std::invalid_argument("frames must be CV_16UC1");
    for (int c = 0; c < f.cols; ++c) {
      for (int r = 0; r < f.rows; ++r) {
        const uint16_t v = f.at<uint16_t>(r, c);
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
      }
    }
  }
  return out;
}

std::filesystem::path SyntheticCapture::write(const std::filesystem::path& dir) const {
  std::string text;
  for (const auto& [k, v] : header) text += k + "=" + v + "\r\n";
  const auto hdr = dir / (header_file_name.empty() ? "HDR_" + name + ".INF" : header_file_name);
  write_file(hdr, text);
  for (const FrameFile& f : files) {
    const std::string fname = f.file_name.empty() ? f.type_code + "_" + name + ".DAT" : f.file_name;
    write_file(dir / fname, frame_file_bytes(f.frames));
  }
  return hdr;
}

cv::Mat frame(int rows, int cols, int (*f)(int r, int c)) {
  cv::Mat m(rows, cols, CV_16UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<uint16_t>(r, c) = static_cast<uint16_t>(f(r, c));
  return m;
}

cv::Mat constant_frame(int rows, int cols, int value) {
  return cv::Mat(rows, cols, CV_16UC1, cv::Scalar(value));
}

}  // namespace vx::test

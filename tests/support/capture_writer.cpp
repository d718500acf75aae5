/*
 * Builds synthetic captures in memory and turns them into a header file and frame files on disk. A
 * SyntheticCapture gathers header lines and frame stacks through chained setters, and nothing
 * reaches the disk until write, which passes each stack through frame_file_bytes.
 * single_type_capture fills such a capture from a type code, choosing the header keys and the
 * frame count for that type.
 */
#include "support/capture_writer.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace vx::test {

SyntheticCapture& SyntheticCapture::set(const std::string& key, const std::string& value) {
  // Appends without looking for an earlier entry, so setting a key twice yields two lines in the
  // header, in call order.
  header.emplace_back(key, value);
  return *this;
}

SyntheticCapture& SyntheticCapture::size(int rows, int cols) {
  set("ImageRows", std::to_string(rows));
  return set("ImageCols", std::to_string(cols));
}

SyntheticCapture& SyntheticCapture::add_frames(const std::string& type_code,
                                               std::vector<cv::Mat> frames) {
  // The file name stays empty here and is derived in write, so the capture's name may still be
  // changed after frames were added.
  files.push_back(FrameFile{type_code, std::move(frames), ""});
  return *this;
}

std::string frame_file_bytes(const std::vector<cv::Mat>& frames) {
  std::string out;
  for (const cv::Mat& f : frames) {
    // at<uint16_t> below reinterprets the pixel memory, and release builds of OpenCV do not check
    // the element type, so another type has to be refused here.
    if (f.type() != CV_16UC1) throw std::invalid_argument("frames must be CV_16UC1");
    for (int c = 0; c < f.cols; ++c) {
      for (int r = 0; r < f.rows; ++r) {
        const uint16_t v = f.at<uint16_t>(r, c);
        // Low byte first by shifting, whatever the host's byte order: 0x1234 goes out as 0x34,
        // 0x12.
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

const std::vector<std::string>& instrument_type_codes() {
  static const std::vector<std::string> codes = {"PSD", "PSL", "PMT", "PMD", "PML", "NPQ",
                                                 "ADP", "CLR", "SPC", "GFP", "RFP", "CHL"};
  return codes;
}

SyntheticCapture single_type_capture(const std::string& type_code, int rows, int cols) {
  SyntheticCapture cap;
  cap.set("TimeStamp", "45292.5").size(rows, cols);
  int frames = 0;
  // Time points of the induction types: one per frame after the base frame.
  const auto time_points = [&](const std::string& prefix, int n) {
    // With n = 4 this gives 20, 40, 60 and 80 for TimePoint0 to TimePoint3, strictly rising from a
    // value above zero.
    for (int k = 0; k < n; ++k)
      cap.set(prefix + "TimePoint" + std::to_string(k), std::to_string(20 * (k + 1)));
  };
  if (type_code == "PSD") {
    cap.set("DkOjipMeasDone", "1").set("SaveAllFrames", "1").set("DkOjipFrameF0", "0");
    cap.set("DkOjipFrameFj", "1").set("DkOjipFrameFi", "2").set("DkOjipFrameFm", "3");
    cap.set("DkOjipFrames", "4");
    time_points("DkOjip", 4);
    // The four frames named in the header plus the base frame, which DkOjipFrames leaves out.
    frames = 5;
  } else if (type_code == "PSL") {
    cap.set("LtOjipMeasDone", "1").set("SaveAllFrames", "1").set("LtOjipFrameFsp", "1");
    cap.set("LtOjipFrameFmp", "3").set("LtOjipFrames", "4");
    time_points("LtOjip", 4);
    frames = 5;
  } else if (type_code == "PMT") {
    // One dark-adapted, one light and one recovery pulse, then F0'.
    cap.set("TmPamMeasDone", "1").set("TmPamMeasFvfm", "2").set("TmPamMeasFqfm", "1");
    frames = 13;
  } else if (type_code == "PMD" || type_code == "PML") {
    cap.set(type_code == "PMD" ? "DkPamMeasDone" : "LtPamMeasDone", "1");
    frames = 4;
  } else if (type_code == "NPQ") {
    cap.set("NpqMeasDone", "1");
    frames = 6;
  } else if (type_code == "ADP") {
    frames = 8;  // found by its frame file; the header has no section
  } else if (type_code == "CLR" || type_code == "SPC") {
    cap.set(type_code == "CLR" ? "ClrMeasDone" : "SpcMeasDone", "1");
    frames = 3;
  } else if (type_code == "GFP" || type_code == "RFP" || type_code == "CHL") {
    const std::string prefix = type_code == "GFP" ? "Gfp" : type_code == "RFP" ? "Rfp" : "Chl";
    cap.set(prefix + "MeasDone", "1");
    frames = 2;
  } else {
    throw std::invalid_argument("no single-type capture for " + type_code);
  }
  std::vector<cv::Mat> stack;
  // The longest stack, 13 frames for PMT, ends at 1000 + 100 * 12 = 2200, well within 16 bits, so
  // every frame keeps a distinct value.
  for (int k = 0; k < frames; ++k) stack.push_back(constant_frame(rows, cols, 1000 + 100 * k));
  cap.add_frames(type_code, std::move(stack));
  return cap;
}

cv::Mat frame(int rows, int cols, int (*f)(int r, int c)) {
  cv::Mat m(rows, cols, CV_16UC1);
  // The cast wraps modulo 65536, so a result of 65537 is stored as 1; constant_frame saturates
  // instead, and 65537 becomes 65535 there.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<uint16_t>(r, c) = static_cast<uint16_t>(f(r, c));
  return m;
}

cv::Mat constant_frame(int rows, int cols, int value) {
  return cv::Mat(rows, cols, CV_16UC1, cv::Scalar(value));
}

}  // namespace vx::test

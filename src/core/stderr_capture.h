#pragma once
// What a library writes to std::cerr on this thread while a capture is
// held, kept off the console so that the program can log it (OpenCV's image
// reader prints its failures there, the file's path as it is). What other
// threads write passes through.
#include <cstddef>
#include <string>

namespace vx {

// Most bytes one capture keeps; the rest is dropped.
inline constexpr std::size_t kMaxCapturedStderrBytes = std::size_t{64} << 10;

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What this thread wrote since the capture began.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string* outer_;
};

}  // namespace vx

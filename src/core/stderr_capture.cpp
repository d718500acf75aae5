#include "core/stderr_capture.h"

#include <algorithm>
#include <iostream>
#include <streambuf>

namespace vx {
namespace {

thread_local std::string* t_capture = nullptr;

// std::cerr's buffer once a capture was made: a thread's writes go to its
// capture while it holds one, and to the console otherwise.
class SplitBuffer : public std::streambuf {
 public:
  explicit SplitBuffer(std::streambuf* console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string* capture = t_capture) {
      const size_t room =
          kMaxCapturedStderrBytes - std::min(capture->size(), kMaxCapturedStderrBytes);
      capture->append(s, std::min(static_cast<size_t>(n), room));
      return n;
    }
    return console_ ? console_->sputn(s, n) : n;
  }
  int sync() override { return t_capture || !console_ ? 0 : console_->pubsync(); }

 private:
  std::streambuf* console_;
};

void install_split_buffer() {
  // Made once and kept for the life of the process: std::cerr writes
  // through it until the end.
  [[maybe_unused]] static SplitBuffer* const buffer = [] {
    auto* b = new SplitBuffer(std::cerr.rdbuf());
    std::cerr.rdbuf(b);
    return b;
  }();
}

}  // namespace

StderrCapture::StderrCapture() : outer_(t_capture) {
  install_split_buffer();
  t_capture = &text_;
}

StderrCapture::~StderrCapture() {
  t_capture = outer_;
  if (outer_)
    outer_->append(text_, 0,
                   kMaxCapturedStderrBytes - std::min(outer_->size(), kMaxCapturedStderrBytes));
}

}  // namespace vx

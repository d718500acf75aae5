// The frame-file reader of Measurement: the raw frame file sized by the
// header, read into frames or held as a frame stack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "core/errors.h"
#include "core/process_memory.h"
#include "core/text_form.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// ImageRows / ImageCols: a whole number from 1 to INT_MAX.
int frame_dimension(const Header& header, const std::string& key) {
  if (!header.has_key(key)) throw KeyError("'" + key + "'");
  const Value v = header.get_value(key);
  if (!v.is_int() || v.as_int() <= 0 || v.as_int() > INT_MAX) {
    throw ValueError("Invalid frame size in header: " + key + "=" + text::str(v));
  }
  return static_cast<int>(v.as_int());
}

}  // namespace

struct Measurement::FrameFile {
  int fd = -1;
  int rows = 0;
  int cols = 0;
  int64_t count = 0;

  FrameFile() = default;
  FrameFile(const FrameFile&) = delete;
  FrameFile& operator=(const FrameFile&) = delete;
  FrameFile(FrameFile&& o) noexcept : fd(o.fd), rows(o.rows), cols(o.cols), count(o.count) {
    o.fd = -1;
  }
  ~FrameFile() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// ValueError before anything is read when the measurement of the frames
// needs more memory than the process has at hand.
void check_memory(const std::string& path, int rows, int cols, int64_t count, bool frames_in_memory,
                  int64_t bytes_per_pixel, int64_t max_bytes) {
  if (count == 0) return;  // nothing is made of no frames
  const double pixels = static_cast<double>(rows) * static_cast<double>(cols);
  const double frame_bytes = frames_in_memory ? pixels * 2.0 * static_cast<double>(count) : 0.0;
  const double need = frame_bytes + pixels * static_cast<double>(bytes_per_pixel);
  const MemoryBound memory = memory_at_hand(max_bytes, "a measurement may take");
  if (need <= static_cast<double>(memory.bytes)) return;
  throw ValueError("Frame file '" + path + "' holds " + std::to_string(count) + " frames of " +
                   std::to_string(rows) + " x " + std::to_string(cols) + " pixels (" +
                   gigabytes_text(pixels * 2.0 * static_cast<double>(count)) +
                   "); reading and analysing them needs " + need_beyond_text(need, memory));
}

}  // namespace

Measurement::FrameFile Measurement::open_frame_file(bool frames_in_memory) const {
  if (!header_) throw ValueError("No header: the frame size is unknown");
  if (!filepath_) throw ValueError("No frame file path");
  FrameFile f;
  f.rows = frame_dimension(*header_, "ImageRows");
  f.cols = frame_dimension(*header_, "ImageCols");
  const int64_t frame_size = static_cast<int64_t>(f.rows) * f.cols;  // both below 2^31

  const fs::path path(*filepath_);
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) throw FileNotFoundError("No such file or directory: '" + *filepath_ + "'");
    throw RuntimeError("Cannot open frame file: '" + *filepath_ + "'");
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw RuntimeError("Cannot read frame file: '" + *filepath_ + "'");
  }
  const int64_t bytes = static_cast<int64_t>(st.st_size);
  const int64_t samples = bytes / 2;  // an odd last byte is ignored

  if (samples % frame_size != 0) {
    logger_->error(
        "Data size is not a multiple of the expected image size. Check the dimensions. "
        "Frame file: '" +
        *filepath_ + "'");
  }
  f.count = samples / frame_size;
  // Checked before anything is allocated: a frame size far too small for
  // the file makes millions of frames, each with its own bookkeeping.
  _check_frame_count(f.count);
  if (f.count * kFrameOverheadBytes > std::max<int64_t>(bytes, kFrameOverheadAllowance) ||
      f.count * f.rows > INT_MAX) {
    throw ValueError("Frame file '" + *filepath_ + "' holds " + std::to_string(f.count) +
                     " frames of " + std::to_string(f.rows) + " x " + std::to_string(f.cols) +
                     " pixels: too many for the frame size in the header");
  }
  check_memory(*filepath_, f.rows, f.cols, f.count, frames_in_memory, _working_bytes_per_pixel(),
               kMaxMeasurementBytes);
  return f;
}

Measurement::Frames Measurement::_load_dat_file() const {
  const FrameFile f = open_frame_file(true);
  return FrameStack::read_images(f.fd, *filepath_, f.rows, f.cols, static_cast<size_t>(f.count));
}

FrameStack Measurement::_load_frame_stack() const {
  FrameFile f = open_frame_file(false);
  if (f.count == 0) return {};
  const int fd = f.fd;
  f.fd = -1;  // the stack keeps the file open
  return FrameStack::of_file(fd, *filepath_, f.rows, f.cols, static_cast<size_t>(f.count));
}

void Measurement::_check_frame_count(int64_t) const {}

}  // namespace vx

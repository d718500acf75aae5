// The frame-file reader with frame sizes taken from the input: byte 0 picks
// the header's ImageRows, byte 1 its ImageCols (small sizes, or one of the
// texts below); the remaining bytes are the frame file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "core/errors.h"
#include "fuzz_support.h"

namespace {

using vx::fuzz::require;

// The base reader, reachable.
class FrameReader : public vx::Measurement {
 public:
  using Measurement::_load_dat_file;
  using Measurement::Measurement;
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<FrameReader>(*this);
  }
};

// Value text of a frame size: 1 to 64, or an edge case; nullopt: no such key.
std::optional<std::string> dimension_text(uint8_t b) {
  static const char* const kEdges[] = {
      "0",          "-1",    "2147483647",          "2147483648", "1.5", "abc", "",
      nullptr,      "65536", "9223372036854775807", "46341",      "1_0", " 7 ", "1e3",
      "4294967297", "+3"};
  if (b < 0xF0) return std::to_string(1 + (b & 0x3F));
  const char* t = kEdges[b - 0xF0];
  if (!t) return std::nullopt;
  return std::string(t);
}

// Parsed headers by (rows byte, cols byte): the header file is the same
// every time the pair comes again.
std::shared_ptr<const vx::Header> header_for(uint8_t rows, uint8_t cols) {
  static std::map<int, std::shared_ptr<const vx::Header>> cache;
  auto& slot = cache[rows * 256 + cols];
  if (!slot) {
    std::string text = "TimeStamp=45292.5\r\n";
    if (auto r = dimension_text(rows)) text += "ImageRows=" + *r + "\r\n";
    if (auto c = dimension_text(cols)) text += "ImageCols=" + *c + "\r\n";
    const auto file = vx::fuzz::scratch_dir() / "HDR_E1P1N1.INF";
    vx::fuzz::write_bytes(file, text);
    slot = std::make_shared<const vx::Header>(file);
  }
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::start_on_one_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto header = header_for(data[0], data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto file = vx::fuzz::scratch_dir() / "PSD_E1P1N1.DAT";
  vx::fuzz::write_bytes(file, body);

  FrameReader reader(file.string(), header);
  vx::Measurement::Frames frames;
  try {
    frames = reader._load_dat_file();
  } catch (const vx::Error&) {
    // Sizes the header does not give as whole numbers from 1 to 2^31-1.
    return 0;
  }

  // Each frame holds rows x cols samples, read column by column.
  const int64_t rows = header->get_value("ImageRows").as_int();
  const int64_t cols = header->get_value("ImageCols").as_int();
  const int64_t samples = static_cast<int64_t>(body.size() / 2);
  const int64_t frame_size = rows * cols;
  require(static_cast<int64_t>(frames.size()) == samples / frame_size, "one frame per whole frame");
  for (size_t i = 0; i < frames.size(); ++i) {
    const vx::Image& f = frames[i];
    require(f.rows() == rows && f.cols() == cols && f.dtype() == vx::DType::UInt16,
            "frame shape and type");
    for (int64_t c = 0; c < cols; ++c) {
      for (int64_t r = 0; r < rows; ++r) {
        uint16_t expected;
        std::memcpy(&expected, body.data() + 2 * (i * frame_size + c * rows + r), 2);
        require(f.mat().at<uint16_t>(static_cast<int>(r), static_cast<int>(c)) == expected,
                "sample order");
      }
    }
  }
  return 0;
}

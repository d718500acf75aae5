#pragma once
// PNG encoding into memory: with an explicit filter and compression level
// (the codecs' defaults try every filter on every row), strips of rows
// compressed in parallel into one stream; or of rows the caller has
// filtered, compressed in one piece by libdeflate.
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace vx {

enum class PngFilter { None, Sub, Up, Paeth };

struct PngOptions {
  // 0..9: level 1 is ISA-L's (as small as zlib's level 1, several times
  // faster), the others and the run-length strategy are zlib's.
  int level = 1;
  bool rle = false;  // zlib's run-length strategy (for pictures with long runs)
  PngFilter filter = PngFilter::Up;
  std::optional<double> dpi{};  // a pHYs chunk when given
};

// Rows of pixels in memory. `channels` 1 (grey), 3 (RGB) or 4 (RGBA) as
// stored in the file; with `bgr` the colour bytes are in B, G, R order;
// with `drop_fourth` every pixel has a fourth byte that is not written
// (a 3-channel file from 4-byte pixels). `bit_depth` 8 or 16 (native
// byte order).
struct PngRows {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  int width = 0;
  int height = 0;
  int channels = 3;
  int bit_depth = 8;
  bool bgr = false;
  bool drop_fourth = false;
};

// The PNG file's bytes. ValueError for a picture it cannot hold,
// RuntimeError when the compression fails.
std::string encode_png(const PngRows& rows, const PngOptions& options = {});

// The rows of an 8- or 16-bit matrix, its channels in the order they are
// stored (the caller checks the depth and the channel count).
PngRows png_rows(const cv::Mat& pixels);

// An 8- or 16-bit OpenCV matrix of 1, 3 or 4 channels, its channels taken
// as grey / R, G, B / R, G, B, A in the order they are stored.
std::string encode_png(const cv::Mat& pixels, const PngOptions& options = {});

}  // namespace vx

#pragma once
// Reading a photograph as stored: OpenCV's reader with its depth, channels
// and alpha unchanged, and GIF files (which Debian's OpenCV cannot decode)
// through giflib; the picture's size is read from its header first.
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace vx::photo {

// Largest picture loaded, in pixels: a photograph's images take some 36
// bytes a pixel, so 256 megapixels are about 9 GB.
inline constexpr int64_t kMaxPhotoPixels = 256'000'000;

// The pixels of the file (a GIF: its first frame, 8-bit blue-green-red, the
// transparent and uncovered parts black); empty when the file cannot be read
// or is none of JPEG, PNG, TIFF, BMP, GIF and netpbm (a format OpenCV reads
// whatever the file's name). The size its header states
// (for a GIF the logical screen and the frame's rectangle) is checked
// before anything is decoded: ValueError naming the file and its size
// beyond `max_pixels`.
cv::Mat read_unchanged(const std::string& path, int64_t max_pixels = kMaxPhotoPixels);

// Width and height as the header of a JPEG, PNG, TIFF, BMP or netpbm file
// states them; none for any other file or a header that cannot be read.
struct PictureSize {
  int64_t width = 0;
  int64_t height = 0;
};
std::optional<PictureSize> header_size(const std::string& path);

// Whether the file starts with a GIF signature.
bool is_gif(const std::string& path);
cv::Mat read_gif(const std::string& path, int64_t max_pixels = kMaxPhotoPixels);

}  // namespace vx::photo

#pragma once
// Reading a photograph as stored: OpenCV's reader with its depth, channels
// and alpha unchanged, and GIF files (which Debian's OpenCV cannot decode)
// through giflib.
#include <opencv2/core.hpp>
#include <string>

namespace vx::photo {

// Largest picture decoded, in pixels (OpenCV's own default limit).
inline constexpr int64_t kMaxPixels = int64_t{1} << 30;

// The pixels of the file (a GIF: its first frame, 8-bit blue-green-red, the
// transparent and uncovered parts black); empty when the file cannot be read.
cv::Mat read_unchanged(const std::string& path);

// Whether the file starts with a GIF signature.
bool is_gif(const std::string& path);
cv::Mat read_gif(const std::string& path);

}  // namespace vx::photo

#pragma once
// Reading a photograph as stored: OpenCV's reader with its depth, channels
// and alpha unchanged, and GIF files (which Debian's OpenCV cannot decode)
// through giflib; the picture's size is read from its header first.
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "core/process_memory.h"

struct png_struct_def;

namespace vx::photo {

// Memory the analysis of a photograph takes, in bytes a pixel: the decoded
// picture, the images a colour workflow reads, its mask, the result
// operations' arrays and, in the window, the viewer's picture. On a
// 48-megapixel photograph the window's whole process peaks at 27 to 33 with
// a workflow loaded and its results saved (bench/run_window --workflow
// bench/photo_colour_workflow.yaml, bench/photo_workflow.yaml the most),
// the analysis tool's at 20 to 25 (bench/run_analysis). Each program bounds
// a photograph by its own: the window's unless it sets another.
inline constexpr int64_t kPhotoBytesPerPixel = 34;
inline constexpr int64_t kAnalysisToolPhotoBytesPerPixel = 25;
// Most memory the analysis of one photograph may take.
inline constexpr int64_t kMaxPhotoBytes = 8'000'000'000;
// Largest picture loaded, in pixels: the one kMaxPhotoBytes analyses at the
// least a program takes.
inline constexpr int64_t kMaxPhotoPixels = kMaxPhotoBytes / kAnalysisToolPhotoBytesPerPixel;
// Longest side of a picture OpenCV's reader takes.
inline constexpr int64_t kMaxPhotoSide = int64_t{1} << 20;
// The compressed text of a PNG file (zTXt, iTXt and iCCP chunks), which
// every reader of the file decompresses: at most this many chunks, holding
// at most this many bytes once decompressed.
inline constexpr int64_t kMaxPngTextChunks = 256;
inline constexpr int64_t kMaxPngTextBytes = int64_t{32} << 20;
// Scans of a JPEG file: the decoder walks every block of the picture once a
// scan, and a progressive file from a camera holds a few dozen at most.
inline constexpr int64_t kMaxJpegScans = 256;

// The memory a photograph's analysis may take in this process: the least of
// kMaxPhotoBytes, the computer's memory and what the process's address-space
// and data limits leave, and what that limit is ("the 8.0 GB a photograph
// may take").
using PhotoMemory = MemoryBound;
PhotoMemory photo_memory();

// The bytes a pixel this process's photographs are bounded with
// (kPhotoBytesPerPixel unless its program set its own at its start).
int64_t photo_bytes_per_pixel();
void set_photo_bytes_per_pixel(int64_t bytes);

// "12.3 GB": about what analysing a picture of width x height takes.
std::string analysis_memory_text(int64_t width, int64_t height);

// The pixels of the file (a GIF: its first frame, 8-bit blue-green-red, the
// transparent and uncovered parts black). The size its header states (for a
// GIF the logical screen and the frame's rectangle) is checked before
// anything is decoded: ValueError "Image too large: ..." naming the file,
// its size and the limit, for a side beyond kMaxPhotoSide, more than
// `max_pixels`, or more than photo_memory() can analyse. A PNG file's
// compressed text and a JPEG file's scans are checked against their bounds
// the same way. ValueError "Failed to load image from <path>: <reason>"
// when the file is no regular file (nothing waits on a FIFO) or cannot be
// read,
// is none of JPEG, PNG, TIFF, BMP, GIF and netpbm (a format OpenCV reads
// whatever the file's name) or cannot be decoded.
cv::Mat read_unchanged(const std::string& path, int64_t max_pixels = kMaxPhotoPixels);

// Width and height as the header of a JPEG, PNG, TIFF, BMP or netpbm file
// states them; none for any other file or a header that cannot be read
// (a PNG file whose chunks run past its end included).
struct PictureSize {
  int64_t width = 0;
  int64_t height = 0;
};
std::optional<PictureSize> header_size(const std::string& path);

// ValueError naming the file and the bound when a PNG file holds more
// compressed text than kMaxPngTextChunks or kMaxPngTextBytes allow; any
// other file passes.
void check_png_text(const std::string& path);

// libpng's bounds of the text chunks it keeps (kMaxPngTextChunks, plain text
// included) and of one chunk's decompressed bytes (kMaxPngTextBytes), set
// on every read of ours.
void set_png_limits(png_struct_def* png);

// Whether the file starts with a GIF signature.
bool is_gif(const std::string& path);
cv::Mat read_gif(const std::string& path, int64_t max_pixels = kMaxPhotoPixels);

}  // namespace vx::photo

#pragma once
// TIFF encoding into memory through libtiff, writing the same file as
// OpenCV's TIFF encoder does for the same matrix and settings: one
// directory, contiguous samples, strips of 8 KiB of rows, colour rows
// converted from OpenCV's B, G, R (A) order to R, G, B (A).
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <system_error>

namespace vx {

enum class TiffCompression {
  None,  // the samples as they are
  Lzw,   // LZW with the horizontal predictor: OpenCV's default
};

// The TIFF file's bytes of a matrix of 1 channel of any OpenCV depth but
// 16-bit float, or of 3 or 4 channels of 8 or 16 bits (or 32-bit floats,
// uncompressed); 32- and 64-bit samples are never compressed. ValueError
// for a matrix it cannot hold, RuntimeError when libtiff fails.
std::string encode_tiff(const cv::Mat& pixels, TiffCompression compression);

// Whether encode_tiff() takes the matrix (rather than raising ValueError).
bool tiff_can_hold(const cv::Mat& pixels, TiffCompression compression);

// The same file written straight into the open file `fd` from its start,
// through a buffer of a few hundred kilobytes: the file is never held in
// memory whole. std::system_error with the error number when a write fails.
void write_tiff(int fd, const cv::Mat& pixels, TiffCompression compression);

// A picture given by blocks of rows rather than held whole: `fill` writes
// rows [rows.start, rows.end) into `out` (rows.size() x cols of `type`).
struct TiffRows {
  int rows = 0;
  int cols = 0;
  int type = 0;  // an OpenCV matrix type
  std::function<void(const cv::Range& rows, cv::Mat& out)> fill;
};
// write_tiff() of such a picture: the same file as for the matrix of its
// rows, read a few rows at a time.
void write_tiff(int fd, const TiffRows& pixels, TiffCompression compression);

}  // namespace vx

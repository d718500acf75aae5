#pragma once
// Writes small synthetic instrument captures: a header file "HDR_<name>.INF"
// and one frame file "<TYPE>_<name>.DAT" per type code (little-endian
// unsigned 16-bit samples, each frame stored column by column, frames back
// to back).
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

struct FrameFile {
  std::string type_code;        // "PSD", ...
  std::vector<cv::Mat> frames;  // CV_16U, all of one size
  std::string file_name;        // "" -> "<TYPE>_<name>.DAT"
};

struct SyntheticCapture {
  std::string name = "E1P1N1";
  // Header lines in file order as (key, value text).
  std::vector<std::pair<std::string, std::string>> header;
  std::vector<FrameFile> files;
  std::string header_file_name;  // "" -> "HDR_<name>.INF"

  // Adds "Key=Value".
  SyntheticCapture& set(const std::string& key, const std::string& value);
  // Adds ImageRows / ImageCols for frames of rows x cols.
  SyntheticCapture& size(int rows, int cols);
  SyntheticCapture& add_frames(const std::string& type_code, std::vector<cv::Mat> frames);

  // Writes the files into `dir`; returns the header file's path.
  std::filesystem::path write(const std::filesystem::path& dir) const;
};

// A capture of one measurement type that the program loads: the header
// section marking it done, with the frame numbers and counts its reader
// takes, and the type's frames of rows x cols (frame k constant at
// 1000 + 100 k). Types: those of instrument_type_codes().
SyntheticCapture single_type_capture(const std::string& type_code, int rows = 6, int cols = 8);
// One type code of each measurement type the instrument writes: PSD, PSL,
// PMT, PMD, PML, NPQ, ADP, CLR, SPC, GFP, RFP, CHL.
const std::vector<std::string>& instrument_type_codes();

// The bytes of a frame file holding `frames`.
std::string frame_file_bytes(const std::vector<cv::Mat>& frames);
// A rows x cols uint16 frame filled by f(r, c).
cv::Mat frame(int rows, int cols, int (*f)(int r, int c));
cv::Mat constant_frame(int rows, int cols, int value);

}  // namespace vx::test

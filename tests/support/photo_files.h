#pragma once
// Writers of small photograph files for the tests: PNG text chunks (libpng),
// GIF (giflib), EXIF tags added to a JPEG (Exiv2), and damaged or hostile
// pictures whose headers claim more than they hold.
#include <array>
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

struct PngText {
  std::string key;
  std::string text;
  enum Kind { Plain, Compressed, International } kind = Plain;
  bool after_image = false;  // written after the image data
};
// A 2 x 2 8-bit PNG with the text chunks: grey, or with `palette` a palette
// picture (PLTE and tRNS chunks).
void write_png_with_text(const std::filesystem::path& file, const std::vector<PngText>& texts,
                         bool palette = false);

// A GIF of `rows` (palette indices), palette colours as (r, g, b);
// `transparent` is the transparent index or -1; an interlaced file stores
// its rows in the four-pass order.
void write_gif(const std::filesystem::path& file, const std::vector<std::vector<uint8_t>>& rows,
               const std::vector<std::array<uint8_t, 3>>& palette, int transparent,
               bool interlaced = false);

// EXIF entries (Exiv2 key, value text, Exiv2 type name) written into an
// existing JPEG.
struct ExifEntry {
  std::string key;    // "Exif.Image.Orientation"
  std::string value;  // "6", "1/100", "text"
  std::string type;   // "Short", "Rational", "Ascii", "Undefined", "Double"
};
void add_exif(const std::filesystem::path& jpeg, const std::vector<ExifEntry>& entries);

// A PNG whose header chunk states width x height, followed by one small
// image data chunk and the end chunk: the picture itself is not there.
void write_png_claiming(const std::filesystem::path& file, uint32_t width, uint32_t height);

// A 2 x 2 grey PNG followed by `chunks` chunks of the kind ("zTXt",
// "iTXt" compressed, or "iCCP"), each holding `inflated_bytes` bytes of
// text once decompressed (compressed once, so a file of gigabytes of text
// is written in moments).
void write_png_with_compressed_text(const std::filesystem::path& file, const std::string& kind,
                                    int chunks, size_t inflated_bytes);

// A picture header stating width x height and little else: a baseline or
// progressive JPEG whose frame header is changed, a TIFF of 8-bit grey rows
// (`rows_per_strip` rows a strip, the strips' offsets and counts beyond the
// file's end; compression 1 none, 8 deflate), and an 8-bit BMP whose
// run-length data ends at once (a whole picture of 1 KB).
void write_jpeg_claiming(const std::filesystem::path& file, uint16_t width, uint16_t height,
                         bool progressive);

// How libjpeg codes a JPEG: Huffman or arithmetic code, one scan or
// progressive.
enum class JpegCoding { Baseline, Progressive, Arithmetic, ArithmeticProgressive };
// The bytes of a JPEG of `picture` (8-bit grey or blue-green-red) written by
// libjpeg at quality 90, with a restart marker every `restart_rows` rows of
// blocks (0: none).
std::string jpeg_of(const cv::Mat& picture, JpegCoding coding, int restart_rows = 0);
// A JPEG of a 16 x 16 picture of one colour coded so, its frame header
// changed to state width x height.
void write_jpeg_claiming(const std::filesystem::path& file, uint16_t width, uint16_t height,
                         JpegCoding coding);
// `jpeg` with the byte at `at` (0 to 1) of the way from its first scan's
// coded data to its end marker changed, as a bad sector or a bad copy
// changes it: the nearest byte that neither is nor stands next to 0xFF
// gets `mask` added by exclusive or (and a result of 0x00 or 0xFF is not
// taken).
std::string with_byte_flipped(const std::string& jpeg, double at, uint8_t mask = 0x5A);
// `jpeg` with stray bytes between its header segments, as some writers
// leave them: three before its first quantisation tables, one before its
// first scan.
std::string with_stray_header_bytes(const std::string& jpeg);
void write_tiff_claiming(const std::filesystem::path& file, uint32_t width, uint32_t height,
                         uint32_t rows_per_strip, uint16_t compression);
void write_rle8_bmp(const std::filesystem::path& file, int32_t width, int32_t height);
// An 8-bit grey TIFF of width x height pixels in one tile of `tile_side`
// pixels a side, whose data is a single byte.
void write_tiff_of_one_tile(const std::filesystem::path& file, uint32_t width, uint32_t height,
                            uint32_t tile_side);

// A CMYK JPEG of `cmyk` (8-bit, four channels) written by libjpeg: with
// `adobe` an Adobe marker and inverted values, as Adobe's programs write it;
// `sampling` the first component's sampling factors (1 or 2).
void write_cmyk_jpeg(const std::filesystem::path& file, const cv::Mat& cmyk, bool adobe,
                     int sampling = 1);

// A progressive JPEG of a 64 x 64 colour picture with `extra` more scans
// before its end: each a 10-byte refinement of the brightness's first
// coefficient that holds no coded data, as a hostile file repeats it.
void write_jpeg_with_extra_scans(const std::filesystem::path& file, int extra);

// A whole progressive JPEG of a 64 x 64 colour picture in 190 scans, each
// as libjpeg writes it: the first coefficients of the three channels, then
// every other coefficient of each channel in a scan of its own.
void write_jpeg_of_190_scans(const std::filesystem::path& file);

// An animated GIF of `frames` frames of 1 x 1 pixel that loops for ever.
void write_animated_gif(const std::filesystem::path& file, int frames);

// A JPEG of an 8 x 8 grey picture whose EXIF block's main directory states
// `entries` entries of private tags; as many of them as the JPEG segment
// holds (some 5400) are written, the rest is missing.
void write_jpeg_with_exif_entries(const std::filesystem::path& file, int entries);

// An 8-bit grey TIFF of one pixel whose first directory holds `entries`
// entries: the picture's own tags, then private tags.
void write_tiff_with_entries(const std::filesystem::path& file, int entries);

// A 32-bit float TIFF of three equal channels holding `values` row by row
// (NaN and infinities kept).
void write_float_tiff(const std::filesystem::path& file, int rows, int cols,
                      const std::vector<float>& values);

}  // namespace vx::test

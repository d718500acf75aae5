#pragma once
// Writers of small photograph files for the tests: PNG text chunks (libpng),
// GIF (giflib) and EXIF tags added to a JPEG (Exiv2).
#include <array>
#include <cstdint>
#include <filesystem>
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

}  // namespace vx::test

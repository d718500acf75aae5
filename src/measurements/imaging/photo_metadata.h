#pragma once
// What a photograph file says about itself: the tags of its main EXIF
// directory and of the Exif sub-directory (read with Exiv2), and the text
// chunks of a PNG file (read with libpng). Texts taken from files are capped
// in length and turned into valid UTF-8.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vx::photo {

// One EXIF value as the file stores it.
struct ExifValue {
  enum class Kind {
    Absent,    // no value
    Bytes,     // undecoded bytes (byte and undefined types, maker notes)
    Whole,     // a whole number
    Rational,  // numerator / denominator
    Real,      // a float or double
    Text,      // an ASCII or other text value
    Tuple,     // several values (`items`)
  };
  Kind kind = Kind::Absent;
  int64_t whole = 0;
  int64_t numerator = 0;
  int64_t denominator = 1;
  double real = 0.0;
  std::string text;
  std::vector<ExifValue> items;
};

struct ExifTag {
  uint16_t number = 0;
  std::string name;  // the standard name; empty when the tag has none
  ExifValue value;
};

struct ExifDirectories {
  std::vector<ExifTag> main;  // IFD0 (Exiv2 group "Image")
  std::vector<ExifTag> exif;  // the Exif sub-directory (group "Photo")
};

// Opens the file with Exiv2 and reads its EXIF; fails with Exiv2's message
// when the file cannot be opened or read.
ExifDirectories read_exif(const std::string& path);

// The text chunks (tEXt, zTXt, iTXt) of a PNG file as (keyword, text) in file
// order; nothing for other files. Fails with libpng's message on a damaged
// PNG, and with check_png_text()'s before anything is decompressed when the
// file holds more compressed text than is read.
std::vector<std::pair<std::string, std::string>> read_png_text(const std::string& path);

// Longest text kept from a file, in bytes; longer texts are cut at a
// character boundary and end in "...".
inline constexpr size_t kMaxTextBytes = 4096;
std::string capped_text(std::string s);

// Valid UTF-8 as it is; anything else read as Latin-1.
std::string utf8_text(const std::string& bytes);

// Control characters written as \n, \r, \t or \xNN, for log lines.
std::string log_safe(const std::string& s);

}  // namespace vx::photo

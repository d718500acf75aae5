#pragma once
// Picture files read back whole, by the reference decoders (libpng,
// libtiff): a file that is cut short or damaged anywhere does not decode.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  // Every sample of every row: 8-bit RGBA for a PNG (of any kind), the
  // rows' samples in the file's order for a TIFF.
  std::vector<uint8_t> samples;
  // Empty when the file decoded; otherwise why it did not.
  std::string error;
};

// A ".png", ".tif" or ".tiff" file, decoded whole.
DecodedPicture decode_picture_file(const std::filesystem::path& file);

}  // namespace vx::test

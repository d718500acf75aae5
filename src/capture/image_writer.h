#pragma once
// Writes one image array as a PNG or TIFF file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_write.h"
#include "core/image.h"

namespace vx {

// "tiff" when `format_type` is "tif" or "tiff" in any letter case, else "png".
std::string image_file_extension(std::string_view format_type);

// The image with an element type that PNG and TIFF hold:
// - uint8 and uint16 unchanged (no copy);
// - float: 255 * x when the largest finite element is at most 1, else a
//   min-max stretch of the finite elements onto 0..255 (all zeros when they
//   are all equal); truncated toward zero, clipped to 0..255, non-finite
//   elements 0. Computed in the image's own precision;
// - bool as 0/1, other integers by their low 8 bits (-1 -> 255, 300 -> 44).
Image image_for_file(const Image& image);

// Writes `image_data` to `save_path` with its extension replaced by ".png" or
// ".tiff" (see image_file_extension) and returns the path written. With
// `high_quality`, PNG uses compression level 1 and TIFF no compression;
// otherwise the codec's defaults. The folder must exist. Throws ValueError
// for an empty image or a path that names no file, RuntimeError "Failed to
// write image: <path>" when the codec refuses or fails.
std::string save_image(const std::filesystem::path& save_path, const Image& image_data,
                       bool high_quality = true, std::string_view format_type = "png");

// The path save_image() writes for `save_path`: its extension replaced by
// ".png" or ".tiff", in the platform's preferred form. ValueError "Failed to
// write image: <path>" for a path that names no file.
std::filesystem::path image_file_path(const std::filesystem::path& save_path,
                                      std::string_view format_type);

// An image file's bytes, encoded as save_image() writes them, and its path.
struct EncodedImageFile {
  std::filesystem::path path;
  std::string bytes;
};
// save_image()'s encoding into memory: the same path rule and errors,
// nothing written.
EncodedImageFile encode_image_file(const std::filesystem::path& save_path, const Image& image_data,
                                   bool high_quality = true, std::string_view format_type = "png");
// Bytes kept elsewhere written under a temporary name for `path` (see
// image_file_path()), to be committed. WriteError "Failed to write image:
// <path>" with the reason.
PendingFile write_encoded_image(const std::filesystem::path& path, const std::string& bytes);

// An image file written under a temporary name, and its final path.
struct WrittenImageFile {
  std::filesystem::path path;
  PendingFile pending;  // to be committed
};
// save_image() up to putting the file in place: the same path rule and
// errors, the bytes under a temporary name (a TIFF streams into its file
// without being held in memory whole). WriteError "Failed to write image:
// <path>" with the reason when the codec refuses or the write fails.
WrittenImageFile write_image_file(const std::filesystem::path& save_path, const Image& image_data,
                                  bool high_quality = true, std::string_view format_type = "png");

// The image as the codec takes it: a colour picture in red-green-blue order
// (marked so, see Image::rgb_order(), or named exactly "RGB") converted to
// blue-green-red, a float one to the 8-bit picture its file holds (see
// image_for_file()); every other image as it is.
Image image_in_codec_order(const Image& image_data, std::string_view image_name);

// save_image() for a named image: a colour picture held in red-green-blue
// order (marked so, see Image::rgb_order(), or named exactly "RGB") is first
// put into the codec's blue-green-red order (a 4-channel one loses its
// alpha); when it cannot be converted it is written as it is. Every other
// image is written unchanged.
void save_image_with_rgb_conversion(const std::filesystem::path& save_path, const Image& image_data,
                                    std::string_view image_name, bool high_quality = true,
                                    std::string_view format_type = "png");

}  // namespace vx

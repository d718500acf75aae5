// A photograph file as the capture loader reads one: the size its header
// states, checked before decoding (JPEG, PNG, TIFF, BMP and netpbm headers
// read here, GIF through giflib), the decoding itself, then the ten images
// and the metadata of the colour-photograph measurement, its images made
// as they are read. Pictures are held to a megapixel so that a run stays
// fast; the program's own bound is checked the same way.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "fuzz_support.h"
#include "measurements/imaging/photo_decode.h"
#include "measurements/imaging/rgb_image_reading.h"

namespace {

using vx::fuzz::require;
namespace photo = vx::photo;

constexpr int64_t kFuzzPixels = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::start_on_one_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vx::fuzz::scratch_dir() / "photo.png";
  vx::fuzz::write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string path = file.string();

  const std::optional<photo::PictureSize> stated = photo::header_size(path);
  cv::Mat read;
  try {
    read = photo::read_unchanged(path, kFuzzPixels);
  } catch (const vx::ValueError&) {
    // Larger than the bounds (refused before or right after decoding), or
    // unreadable, with the reason.
    return 0;
  }
  if (read.empty()) return 0;
  require(static_cast<int64_t>(read.total()) <= kFuzzPixels, "a decoded picture within the bound");
  // A TIFF's orientation tag may turn the picture a quarter turn.
  if (stated && !photo::is_gif(path)) {
    require((stated->width == read.cols && stated->height == read.rows) ||
                (stated->width == read.rows && stated->height == read.cols),
            "the header's size is the size decoded");
  }

  try {
    const vx::ColorImageMeasurement m(path);
    require(m.images().size() == 10, "ten images");
    for (const auto& [name, image] : m.images()) {
      require(image.rows() == read.rows && image.cols() == read.cols,
              "images of the picture's size");
      // The images are made when first read.
      const cv::Mat& pixels = image.mat();
      require(pixels.rows == read.rows && pixels.cols == read.cols &&
                  pixels.channels() == image.channels(),
              "images made as their shapes say");
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A picture the measurement refuses (its channels or shape), with a message.
  }
  return 0;
}

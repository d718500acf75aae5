/*
 * Decodes a PNG through libpng's simplified interface or a TIFF strip by strip through libtiff,
 * chosen by the file's extension. A decoding failure comes back as text in the result's error,
 * which may then sit beside a size or samples already filled in. libtiff reports through a
 * callback, so a thread-local pointer leads its messages to the call that is running.
 */
#include "support/picture_files.h"

#include <png.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "support/temp_dir.h"

namespace vx::test {
namespace {

DecodedPicture decode_png(const std::filesystem::path& file) {
  DecodedPicture out;
  const std::string bytes = read_file(file);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    out.error = image.message;
    return out;
  }
  // Set before PNG_IMAGE_SIZE, which depends on it: libpng converts any kind of PNG to four bytes
  // a pixel, so 2 x 2 pixels need 16 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.samples.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr)) {
    out.error = image.message;
  }
  png_image_free(&image);
  return out;
}

// libtiff's messages become the error of the file being read.
thread_local std::string* tiff_error = nullptr;

int keep_tiff_error(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
  // The first message is kept, as later ones often follow from it; the pointer is null while no
  // TIFF is being decoded on this thread.
  if (tiff_error && tiff_error->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    *tiff_error = std::string(module ? module : "libtiff") + ": " + text;
  }
  // Non-zero tells libtiff that the message is dealt with, so its global handler is not called as
  // well.
  return 1;
}

int ignore_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

DecodedPicture decode_tiff(const std::filesystem::path& file) {
  DecodedPicture out;
  std::string error;
  tiff_error = &error;
  // Destroyed before error, so the pointer does not outlive the string it points to, whichever
  // return is taken.
  struct Reset {
    ~Reset() { tiff_error = nullptr; }
  } reset;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_tiff_error, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_tiff_warning, nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpenExt(file.c_str(), "r", options.get()),
                                             TIFFClose);
  if (!tif) {
    out.error = error.empty() ? "cannot open" : error;
    return out;
  }
  uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  const tmsize_t strip_bytes = TIFFStripSize(tif.get());
  const uint32_t strips = TIFFNumberOfStrips(tif.get());
  std::vector<uint8_t> strip(static_cast<size_t>(strip_bytes));
  // The handler changes error from inside TIFFReadEncodedStrip, so a message ends the loop even
  // when the strip returned data.
  for (uint32_t s = 0; s < strips && error.empty(); ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(tif.get(), s, strip.data(), strip_bytes);
    if (n < 0) {
      if (error.empty()) error = "strip " + std::to_string(s) + " does not decode";
      break;
    }
    // n may be below strip_bytes: 10 rows in strips of 4 leave 2 rows for the last one.
    out.samples.insert(out.samples.end(), strip.begin(), strip.begin() + n);
  }
  if (error.empty() &&
      out.samples.size() != static_cast<size_t>(TIFFScanlineSize(tif.get())) * height) {
    error = "the strips hold fewer rows than the picture";
  }
  out.error = error;
  return out;
}

}  // namespace

DecodedPicture decode_picture_file(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".png") return decode_png(file);
  if (ext == ".tif" || ext == ".tiff") return decode_tiff(file);
  DecodedPicture out;
  out.error = "not a picture file";
  return out;
}

}  // namespace vx::test

// What a photograph says about itself, without decoding its pixels: the
// EXIF directories (Exiv2), the PNG text chunks (libpng) and the metadata
// entries the colour-photograph measurement makes of them. Every text kept
// is valid UTF-8 and capped in length.
#include <utf8.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/value.h"
#include "fuzz_support.h"
#include "measurements/imaging/photo_metadata.h"
#include "measurements/imaging/rgb_image_reading.h"

namespace {

using vx::fuzz::require;
namespace photo = vx::photo;

bool utf8_text(const std::string& s) { return utf8::is_valid(s.begin(), s.end()); }

// Every entry's key is "exif_<name or number>", its value a real or a
// capped UTF-8 text.
void check_entries(const vx::ValueMap& entries) {
  for (const auto& [key, value] : entries) {
    require(key.rfind("exif_", 0) == 0 && utf8_text(key), "entry keys");
    require(key.size() <= 5 + photo::kMaxTextBytes, "entry keys are capped");
    require(value.is_real() || value.is_text(), "entries are numbers or texts");
    if (value.is_text()) {
      require(utf8_text(value.as_text()), "entry texts are UTF-8");
      require(value.as_text().size() <= photo::kMaxTextBytes, "entry texts are capped");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vx::fuzz::scratch_dir() / "photo.jpg";
  vx::fuzz::write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string path = file.string();

  try {
    const photo::ExifDirectories dirs = photo::read_exif(path);
    vx::ValueMap entries;
    vx::ColorImageMeasurement::_add_tags(entries, dirs.main);
    vx::ColorImageMeasurement::_add_tags(entries, dirs.exif);
    check_entries(entries);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Exiv2 could not read the file: the measurement warns with its message.
  }

  try {
    for (const auto& [key, text] : photo::read_png_text(path)) {
      require(utf8_text(key) && utf8_text(text), "PNG texts are UTF-8");
      require(key.size() <= photo::kMaxTextBytes, "PNG keywords are capped");
    }
  } catch (const vx::Error&) {
    // A damaged PNG: libpng's message is passed on.
  }
  return 0;
}

/*
 * Writes tiny picture files through the format libraries, so that the reading tests get files with
 * exactly known pixels, palettes, text chunks and EXIF tags. Each writer opens its file, makes the
 * library's calls in the order the format stores its parts, and closes it. The PNG and GIF writers
 * throw when the file cannot be opened. Text meant to follow the pixels travels through a second
 * libpng info structure, because libpng writes that one at the end of the file.
 */
#include "measurements/imaging/photo_files.h"

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace vx::test {
namespace {

// libpng requires that its error handler does not return; throwing leaves the writer instead of
// the default longjmp.
[[noreturn]] void png_throw(png_structp, png_const_charp msg) { throw std::runtime_error(msg); }

// Picks the texts for one side of the pixel data. The entries point into the strings of texts, so
// texts must outlive the returned vector.
std::vector<png_text> chunks(const std::vector<PngText>& texts, bool after) {
  std::vector<png_text> out;
  for (const PngText& t : texts) {
    if (t.after_image != after) continue;
    png_text c{};
    c.compression = t.kind == PngText::Plain        ? PNG_TEXT_COMPRESSION_NONE
                    : t.kind == PngText::Compressed ? PNG_TEXT_COMPRESSION_zTXt
                                                    : PNG_ITXT_COMPRESSION_NONE;
    c.key = const_cast<char*>(t.key.c_str());
    c.text = const_cast<char*>(t.text.c_str());
    c.text_length = t.text.size();
    out.push_back(c);
  }
  return out;
}

}  // namespace

void write_png_with_text(const std::filesystem::path& file, const std::vector<PngText>& texts,
                         bool palette) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) throw std::runtime_error("cannot write " + file.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_throw, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f.get());
  png_set_IHDR(png, info, 2, 2, 8, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The pixels 10 to 40 serve as palette indices, so the palette needs entries up to 40. Entry i
  // is (6 * i, 100, 200), which makes index 20 the colour (120, 100, 200).
  png_color colours[41] = {};
  // Makes entry 0 transparent; no pixel uses it, so the chunk is present without changing the
  // picture.
  png_byte alpha[1] = {0};
  if (palette) {
    for (int i = 0; i < 41; ++i) colours[i] = {static_cast<png_byte>(6 * i), 100, 200};
    png_set_PLTE(png, info, colours, 41);
    png_set_tRNS(png, info, alpha, 1, nullptr);
  }
  std::vector<png_text> before = chunks(texts, false), after = chunks(texts, true);
  if (!before.empty()) png_set_text(png, info, before.data(), static_cast<int>(before.size()));
  png_write_info(png, info);
  png_byte rows[2][2] = {{10, 20}, {30, 40}};
  for (auto& row : rows) png_write_row(png, row);
  // A separate info structure for the end of the file: png_write_end writes the texts set on it
  // after the pixels.
  png_infop end = png_create_info_struct(png);
  if (!after.empty()) png_set_text(png, end, after.data(), static_cast<int>(after.size()));
  png_write_end(png, end);
  png_destroy_info_struct(png, &end);
  png_destroy_write_struct(&png, &info);
}

void write_gif(const std::filesystem::path& file, const std::vector<std::vector<uint8_t>>& rows,
               const std::vector<std::array<uint8_t, 3>>& palette, int transparent,
               bool interlaced) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(file.c_str(), false, &error);
  if (!gif) throw std::runtime_error("cannot write " + file.string());
  // giflib accepts colour maps only in powers of two. A palette of 3 gets a map of 4, whose spare
  // entry stays black.
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  std::vector<GifColorType> colours(static_cast<size_t>(size));
  for (size_t i = 0; i < palette.size(); ++i)
    colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  const int height = static_cast<int>(rows.size());
  // Needs at least one row, and no row may be shorter than the first, since width entries are
  // written from each.
  const int width = static_cast<int>(rows[0].size());
  // Selects the 89a version, which the graphics control extension below belongs to.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  // The extension applies to the image after it, so it must be written before the image
  // descriptor.
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr);
  std::vector<int> order;
  if (interlaced) {
    // giflib stores lines in the order they are given, so the passes are laid out here. Nine rows
    // go out as 0, 8, 4, 2, 6, 1, 3, 5, 7.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
      for (int y = start[p]; y < height; y += step[p]) order.push_back(y);
  } else {
    for (int y = 0; y < height; ++y) order.push_back(y);
  }
  for (int y : order) {
    // A copy, because EGifPutLine takes a pointer to non-const pixels.
    std::vector<GifPixelType> line(rows[static_cast<size_t>(y)].begin(),
                                   rows[static_cast<size_t>(y)].end());
    EGifPutLine(gif, line.data(), width);
  }
  EGifCloseFile(gif, &error);
  // giflib keeps its own copy of the map, so this one is freed here.
  GifFreeMapObject(map);
}

void add_exif(const std::filesystem::path& jpeg, const std::vector<ExifEntry>& entries) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(jpeg.string());
  // Read first, so that writing back keeps what the file already holds.
  image->readMetadata();
  Exiv2::ExifData& data = image->exifData();
  for (const ExifEntry& e : entries) {
    // The type name decides how the text is parsed: "48 50 51 48" as Undefined is four bytes,
    // "1/100" as Rational one fraction.
    Exiv2::Value::AutoPtr v = Exiv2::Value::create(Exiv2::TypeInfo::typeId(e.type));
    v->read(e.value);
    data.add(Exiv2::ExifKey(e.key), v.get());
  }
  image->writeMetadata();
}

}  // namespace vx::test

#pragma GCC diagnostic pop

#include "measurements/imaging/photo_decode.h"

#include <dlfcn.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "core/errors.h"
#include "core/text_form.h"

namespace vx::photo {
namespace {

// ValueError when a picture of width x height would pass `max_pixels`.
void check_size(const std::string& path, int64_t width, int64_t height, int64_t max_pixels) {
  if (width <= max_pixels / std::max<int64_t>(height, 1)) return;
  const double megapixels = static_cast<double>(width) * static_cast<double>(height) / 1e6;
  throw ValueError("Image too large: " + path + " is " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels (" + text::fixed(megapixels, 1) +
                   " megapixels); at most " + std::to_string(max_pixels / 1'000'000) +
                   " megapixels are loaded");
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---- JPEG: libjpeg reads the frame header, as OpenCV's decoder does ----

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

bool jpeg_header(std::FILE* file, PictureSize& size) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = &jpeg_fail;
  errors.manager.emit_message = &jpeg_quiet;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  size.width = info.image_width;
  size.height = info.image_height;
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- PNG: libpng reads the header chunk ----

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// Whether every chunk up to IEND ends within the file: libpng (here and in
// OpenCV's decoder) allocates a chunk's stated length before reading it.
bool png_chunks_fit(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  long at = 8;
  uint8_t head[8];
  while (std::fseek(file, at, SEEK_SET) == 0 && std::fread(head, 1, 8, file) == 8) {
    const uint64_t length =
        uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
    // Its data and its CRC.
    if (length + 4 > static_cast<uint64_t>(end - at) - 8) return false;
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    at += static_cast<long>(length) + 12;
  }
  std::rewind(file);
  return true;
}

bool png_header(std::FILE* file, PictureSize& size) {
  if (!png_chunks_fit(file)) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_read_info(png, info);
    size.width = png_get_image_width(png, info);
    size.height = png_get_image_height(png, info);
    ok = true;
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return ok;
}

// ---- TIFF and BMP: the few header fields, read here ----
// (libtiff's headers are not installed; the decoded size is checked again.)

uint64_t number(const uint8_t* p, size_t n, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v |= static_cast<uint64_t>(p[big_endian ? n - 1 - i : i]) << (8 * i);
  }
  return v;
}

bool read_at(std::FILE* file, uint64_t offset, uint8_t* out, size_t n) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<long>::max())) return false;
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
         std::fread(out, 1, n, file) == n;
}

// ImageWidth (256) and ImageLength (257) of the first directory, which is
// the picture OpenCV's reader decodes; classic and big TIFF. The first of
// repeated entries counts.
bool tiff_header(std::FILE* file, const uint8_t* head, PictureSize& size) {
  const bool big_endian = head[0] == 'M';
  const bool big_tiff = number(head + 2, 2, big_endian) == 43;
  uint8_t buf[16] = {};
  uint64_t directory = 0;
  if (big_tiff) {
    if (!read_at(file, 8, buf, 8)) return false;
    directory = number(buf, 8, big_endian);
  } else {
    directory = number(head + 4, 4, big_endian);
  }
  const size_t count_bytes = big_tiff ? 8 : 2;
  const size_t entry_bytes = big_tiff ? 20 : 12;
  if (!read_at(file, directory, buf, count_bytes)) return false;
  const uint64_t entries = std::min<uint64_t>(number(buf, count_bytes, big_endian), 65535);
  bool width = false, height = false;
  for (uint64_t i = 0; i < entries && !(width && height); ++i) {
    uint8_t e[20] = {};
    if (!read_at(file, directory + count_bytes + i * entry_bytes, e, entry_bytes)) return false;
    const uint64_t tag = number(e, 2, big_endian);
    if (tag != 256 && tag != 257) continue;
    // A repeated tag is ignored, as libtiff ignores it: the first one holds.
    if (tag == 256 ? width : height) continue;
    const uint64_t type = number(e + 2, 2, big_endian);
    const uint8_t* value = e + (big_tiff ? 12 : 8);
    uint64_t v = 0;
    if (type == 3) {
      v = number(value, 2, big_endian);  // SHORT
    } else if (type == 4) {
      v = number(value, 4, big_endian);  // LONG
    } else if (type == 16 && big_tiff) {
      v = number(value, 8, big_endian);  // LONG8
    } else {
      return false;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    (tag == 256 ? size.width : size.height) = static_cast<int64_t>(v);
    (tag == 256 ? width : height) = true;
  }
  return width && height;
}

// The info header's width and height: 16-bit in the old 12-byte header,
// 32-bit (a negative height: rows top to bottom) in the others.
bool bmp_header(std::FILE* file, PictureSize& size) {
  uint8_t h[26] = {};
  if (!read_at(file, 0, h, sizeof h)) return false;
  const uint64_t header_size = number(h + 14, 4, false);
  if (header_size == 12) {
    size.width = static_cast<int64_t>(number(h + 18, 2, false));
    size.height = static_cast<int64_t>(number(h + 20, 2, false));
  } else {
    size.width = static_cast<int32_t>(number(h + 18, 4, false));
    const auto height = static_cast<int32_t>(number(h + 22, 4, false));
    size.height = height < 0 ? -static_cast<int64_t>(height) : height;
  }
  return size.width > 0 && size.height > 0;
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Skips the data blocks that follow an extension's first block.
bool skip_blocks(GifFileType* gif, GifByteType* block) {
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// The first image of the file drawn on its logical screen.
cv::Mat draw_first_image(GifFileType* gif, int transparent, const std::string& path,
                         int64_t max_pixels) {
  const GifImageDesc& d = gif->Image;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || d.Width <= 0 || d.Height <= 0) return {};
  // The frame's own rectangle is decoded line by line; the screen is drawn.
  check_size(path, d.Width, d.Height, max_pixels);
  const int width = gif->SWidth > 0 ? gif->SWidth : d.Left + d.Width;
  const int height = gif->SHeight > 0 ? gif->SHeight : d.Top + d.Height;
  check_size(path, width, height, max_pixels);
  cv::Mat canvas = cv::Mat::zeros(height, width, CV_8UC3);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));

  auto draw_line = [&](int y) {
    if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
    const int row = d.Top + y;
    if (row < 0 || row >= height) return true;
    uint8_t* out = canvas.ptr<uint8_t>(row);
    for (int x = 0; x < d.Width; ++x) {
      const int col = d.Left + x;
      const int index = line[static_cast<size_t>(x)];
      if (col < 0 || col >= width || index == transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      out[3 * col] = c.Blue;
      out[3 * col + 1] = c.Green;
      out[3 * col + 2] = c.Red;
    }
    return true;
  };
  if (d.Interlace) {
    static const int start[] = {0, 4, 2, 1};
    static const int step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < d.Height; y += step[pass]) {
        if (!draw_line(y)) return {};
      }
    }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (!draw_line(y)) return {};
    }
  }
  return canvas;
}

// OpenCV's image reader, from its codec library loaded when the first
// photograph is read: that library brings a hundred and more others (GDAL
// and its formats), whose loading would slow every start of the program.
cv::Mat opencv_imread(const std::string& path, int flags) {
  using Imread = cv::Mat (*)(const std::string&, int);
  static const Imread imread = []() -> Imread {
    void* library = ::dlopen(VX_OPENCV_IMGCODECS, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    // cv::imread(const cv::String&, int); cv::String is std::string.
    return reinterpret_cast<Imread>(
        ::dlsym(library, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"));
  }();
  if (!imread) throw RuntimeError("OpenCV's image codecs (" VX_OPENCV_IMGCODECS ") are missing");
  return imread(path, flags);
}

// The netpbm header (P1 to P6): the magic number, then width and height as
// decimal numbers between white space and "#" comments; a PAM file (P7)
// names them WIDTH and HEIGHT on lines of their own.
bool pnm_header(std::FILE* file, const uint8_t* head, PictureSize& size) {
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  size_t pos = 2;
  const auto next_word = [&]() -> std::string {
    for (;;) {
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      if (pos < text.size() && text[pos] == '#') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    const size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return text.substr(start, pos - start);
  };
  const auto whole = [](const std::string& word, int64_t& out) {
    if (word.empty() || word.size() > 12) return false;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
    }
    out = std::stoll(word);
    return true;
  };
  if (head[1] != '7') return whole(next_word(), size.width) && whole(next_word(), size.height);
  bool width = false, height = false;
  for (std::string word = next_word(); !word.empty() && word != "ENDHDR"; word = next_word()) {
    if (word == "WIDTH") width = whole(next_word(), size.width);
    if (word == "HEIGHT") height = whole(next_word(), size.height);
  }
  return width && height;
}

}  // namespace

bool is_gif(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char sig[6] = {};
  if (!in.read(sig, sizeof sig)) return false;
  return std::memcmp(sig, "GIF87a", 6) == 0 || std::memcmp(sig, "GIF89a", 6) == 0;
}

cv::Mat read_gif(const std::string& path, int64_t max_pixels) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return {};
  GifCloser closer{gif};
  check_size(path, gif->SWidth, gif->SHeight, max_pixels);
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return {};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return {};
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      if (!skip_blocks(gif, block)) return {};
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return {};
      return draw_first_image(gif, transparent, path, max_pixels);
    } else if (type == TERMINATE_RECORD_TYPE) {
      return {};
    }
  }
}

std::optional<PictureSize> header_size(const std::string& path) {
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  uint8_t head[8] = {};
  if (std::fread(head, 1, sizeof head, file.get()) != sizeof head) return std::nullopt;
  std::rewind(file.get());
  PictureSize size;
  bool ok = false;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    ok = jpeg_header(file.get(), size);
  } else if (png_sig_cmp(head, 0, 8) == 0) {
    ok = png_header(file.get(), size);
  } else if ((std::memcmp(head, "II", 2) == 0 && (head[2] == 42 || head[2] == 43) &&
              head[3] == 0) ||
             (std::memcmp(head, "MM", 2) == 0 && head[2] == 0 &&
              (head[3] == 42 || head[3] == 43))) {
    ok = tiff_header(file.get(), head, size);
  } else if (head[0] == 'B' && head[1] == 'M') {
    ok = bmp_header(file.get(), size);
  } else if (head[0] == 'P' && head[1] >= '1' && head[1] <= '7') {
    ok = pnm_header(file.get(), head, size);
  }
  if (!ok) return std::nullopt;
  return size;
}

cv::Mat read_unchanged(const std::string& path, int64_t max_pixels) {
  if (is_gif(path)) return read_gif(path, max_pixels);
  const std::optional<PictureSize> size = header_size(path);
  if (!size) return {};
  check_size(path, size->width, size->height, max_pixels);
  cv::Mat read = opencv_imread(path, cv::IMREAD_UNCHANGED);
  // What was decoded, should it differ from the header.
  if (!read.empty()) check_size(path, read.cols, read.rows, max_pixels);
  return read;
}

}  // namespace vx::photo

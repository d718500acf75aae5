#include "measurements/imaging/photo_decode.h"

#include <dlfcn.h>
#include <gif_lib.h>

#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "core/errors.h"

namespace vx::photo {
namespace {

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
cv::Mat draw_first_image(GifFileType* gif, int transparent) {
  const GifImageDesc& d = gif->Image;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || d.Width <= 0 || d.Height <= 0) return {};
  const int width = gif->SWidth > 0 ? gif->SWidth : d.Left + d.Width;
  const int height = gif->SHeight > 0 ? gif->SHeight : d.Top + d.Height;
  if (static_cast<int64_t>(width) * height > kMaxPixels) return {};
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

}  // namespace

bool is_gif(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char sig[6] = {};
  if (!in.read(sig, sizeof sig)) return false;
  return std::memcmp(sig, "GIF87a", 6) == 0 || std::memcmp(sig, "GIF89a", 6) == 0;
}

cv::Mat read_gif(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return {};
  GifCloser closer{gif};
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
      return draw_first_image(gif, transparent);
    } else if (type == TERMINATE_RECORD_TYPE) {
      return {};
    }
  }
}

cv::Mat read_unchanged(const std::string& path) {
  if (is_gif(path)) return read_gif(path);
  return opencv_imread(path, cv::IMREAD_UNCHANGED);
}

}  // namespace vx::photo

// Figures rendered with Cairo: the layout (render_layout.cpp) is painted
// (render_paint.cpp) onto a surface of the figure's size, or of the tight box
// around what it draws, and handed out as RGB pixels or PNG bytes.
#include <cairo.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/errors.h"
#include "plot/figure.h"
#include "plot/png_file.h"
#include "plot/render_stages.h"

namespace vx::plot {
namespace {

using render_detail::compute_layout;
using render_detail::finite;
using render_detail::kMaxPixels;
using render_detail::Layout;
using render_detail::paint_figure;

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using ContextPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Lays a figure out, paints it with Cairo and hands the pixels out as an RGB image, a PNG file or
// PNG bytes. draw_figure() does the shared work: it lays the figure out against a scratch surface,
// fixes the final size from the result, and paints onto a new surface of that size. The three
// public functions differ only in what they do with that surface. The address of this key marks
// the slot that ties a pixel buffer to its surface.
const cairo_user_data_key_t kPixelsKey{};

// A surface whose pixels come from the image memory (core/image_memory.h):
// one figure after another, the buffer of the last is used again, without
// page faults. The figure paints its background over every pixel first.
SurfacePtr new_surface(int w, int h) {
  // Bytes per row, 4 per pixel here: 100 pixels give 400. Cairo returns -1 for a width it cannot
  // handle, which the next check turns into an error.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w);
  if (stride <= 0 || h <= 0) throw RuntimeError("Cannot create a figure surface: invalid size");
  auto pixels = std::make_unique<cv::Mat>(h, stride, CV_8UC1);
  SurfacePtr s(cairo_image_surface_create_for_data(pixels->data, CAIRO_FORMAT_RGB24, w, h, stride),
               cairo_surface_destroy);
  // Cairo reports a failed creation through an error surface rather than a null pointer, so the
  // status has to be asked for.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError(std::string("Cannot create a figure surface: ") +
                       cairo_status_to_string(cairo_surface_status(s.get())));
  }
  // The surface owns its pixels from here on.
  if (cairo_surface_set_user_data(s.get(), &kPixelsKey, pixels.get(), [](void* p) {
        // Runs when the last reference to the surface goes, so the buffer lives exactly as long as
        // the surface.
        delete static_cast<cv::Mat*>(p);
      }) != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError("Cannot create a figure surface: no memory");
  }
  // Only after the surface has accepted the buffer: released earlier, a failure above would leak
  // it; not released, it would be freed twice.
  pixels.release();
  return s;
}

SurfacePtr draw_figure(const Figure& fig, const RenderOptions& options) {
  const double dpi = options.dpi.value_or(fig.dpi());
  if (!(finite(dpi) && dpi > 0)) throw ValueError("dpi must be positive finite");
  // Measuring text needs a Cairo context, but the real surface cannot be sized before the layout
  // is known.
  SurfacePtr scratch = new_surface(1, 1);
  ContextPtr measure(cairo_create(scratch.get()), cairo_destroy);
  const Layout L = compute_layout(measure.get(), fig, dpi);

  double x0 = 0, y0 = 0, w = L.width, h = L.height;
  if (options.tight_bbox) {
    const double pad = std::max(0.0, options.pad_inches) * dpi;
    // Rounded outwards to whole pixels: content from 3.4 to 600.2 with a pad of 10 gives -7 to
    // 611, a width of 618.
    x0 = std::floor(L.content.x0 - pad);
    y0 = std::floor(L.content.y0 - pad);
    w = std::ceil(L.content.x1 + pad) - x0;
    h = std::ceil(L.content.y1 + pad) - y0;
    // Written as a negation so that NaN is refused too.
    if (!(w >= 1 && h >= 1 && w <= kMaxPixels && h <= kMaxPixels)) {
      throw ValueError("The tight picture of " + std::to_string(static_cast<long long>(w)) + "x" +
                       std::to_string(static_cast<long long>(h)) +
                       " pixels is out of range: each side must be 1 to 32767 pixels");
    }
  }
  SurfacePtr surface = new_surface(static_cast<int>(w), static_cast<int>(h));
  ContextPtr cr(cairo_create(surface.get()), cairo_destroy);
  // The shift brings the top left corner of the chosen box to pixel (0, 0).
  paint_figure(cr.get(), fig, L, -x0, -y0);
  cairo_surface_flush(surface.get());
  return surface;
}

}  // namespace

Image render(const Figure& fig, const RenderOptions& options) {
  SurfacePtr surface = draw_figure(fig, options);
  const int w = cairo_image_surface_get_width(surface.get());
  const int h = cairo_image_surface_get_height(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  Image out = Image::zeros(h, w, DType::UInt8, 3);
  for (int r = 0; r < h; ++r) {
    const auto* src = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(r) * stride);
    uint8_t* dst = out.mutable_row<uint8_t>(r);
    for (int c = 0; c < w; ++c) {
      const uint32_t px = src[c];
      // Shifts on the whole word do not depend on the byte order: 0x00FF8000 gives 255, 128, 0.
      dst[3 * c] = static_cast<uint8_t>(px >> 16);
      dst[3 * c + 1] = static_cast<uint8_t>(px >> 8);
      dst[3 * c + 2] = static_cast<uint8_t>(px);
    }
  }
  return out.with_rgb_order();
}

void save_png(const Figure& fig, const std::string& path, const RenderOptions& options) {
  SurfacePtr surface = draw_figure(fig, options);
  // The same choice of dpi as in draw_figure(), so the resolution stored in the file matches the
  // pixels.
  write_png(surface.get(), path, options.dpi.value_or(fig.dpi()));
}

std::string png_bytes(const Figure& fig, const RenderOptions& options) {
  SurfacePtr surface = draw_figure(fig, options);
  return figure_png(surface.get(), options.dpi.value_or(fig.dpi()));
}

}  // namespace vx::plot

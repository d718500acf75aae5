/*
 * Reads single pixels, turns them into read-out text, and builds the highlighted, overlaid and
 * mask preview pictures. Where the element type varies, arr::visit_dtype passes a tag whose type
 * selects a typed pass over raw rows. A PixelValue read from an image carries its dtype along, and
 * the text functions choose wording and precision from that. The picture functions write into a
 * new image and leave their input as it was. No state is kept between calls.
 */
#include "ui/viewer/image_canvas_pixels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <type_traits>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/text_form.h"

namespace vx {

namespace {

template <class T>
PixelScalar scalar_of(DType t, T v) {
  // The argument type selects the overload of element(): floating values land in `real`,
  // everything else is widened into `whole`, and the unused field stays 0.
  if constexpr (std::is_floating_point_v<T>) {
    return PixelScalar::element(t, static_cast<double>(v));
  } else {
    return PixelScalar::element(t, static_cast<int64_t>(v));
  }
}

// Plain text of one number: decimal, True/False, or shortest round-trip.
std::string plain_text(const PixelScalar& s) {
  // Bool must be tested before the integer fallback, or it would print as 0 or 1. Float32 is
  // narrowed back to float first, so that 0.1f prints in its own shortest form and not with the
  // extra digits it has as a double.
  if (s.dtype == DType::Bool) return text::boolean(s.whole != 0);
  if (s.dtype == DType::Float32) return text::real32(static_cast<float>(s.real));
  if (s.is_real()) return text::real(s.real);
  return std::to_string(s.whole);
}

std::string joined(const std::vector<PixelScalar>& items, bool three_decimals) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const PixelScalar& item : items) {
    // The three-decimal form reads `real` without looking at the dtype, and an integer item has 0
    // there, so callers ask for it only when the items are real.
    parts.push_back(three_decimals ? text::fixed(item.real, 3) : plain_text(item));
  }
  return text::join(parts, ", ");
}

std::string value_text(const PixelValue& v) {
  if (v.sequence) {
    const auto& items = v.items;
    // Only the first item is tested for being real, which is enough for values from
    // pixel_value_at, where the channels of one pixel share a dtype.
    if (items.size() == 3 || items.size() == 4) {
      return "Values: (" + joined(items, items.front().is_real()) + ")";
    }
    const bool all_real =
        std::all_of(items.begin(), items.end(), [](const PixelScalar& s) { return s.is_real(); });
    return "Values: [" + joined(items, all_real) + "]";
  }
  if (v.items.empty()) return "Value: None";
  const PixelScalar& s = v.items.front();
  if (s.is_real()) return "Intensity: " + text::fixed(s.real, 6);
  // This catches only a plain truth value; an element of a bool image is `typed` and goes on to
  // the next line, which adds its type name.
  if (!s.typed && s.dtype == DType::Bool) return "Mask: " + plain_text(s);
  if (s.typed) return "Value: " + plain_text(s) + " (" + dtype_name(s.dtype) + ")";
  return "Value: " + plain_text(s);
}

// Writes the three colour channels of a pixel.
template <class T>
inline void put3(T* px, T a, T b, T c) {
  px[0] = a;
  px[1] = b;
  px[2] = c;
}

// Chooses a threshold and a blue from the dtype, then paints in one pass. The dtype is tested at
// run time because the storage type T alone need not tell Bool from UInt8: bool rows are read as
// bytes elsewhere here.
template <class T>
Image highlight_typed(const Image& image) {
  const DType t = image.dtype();
  const int ch = image.channels();
  if (ch != 1 && ch != 3 && ch != 4) return image.clone();

  // Near-black test and blue colour for this element type.
  double threshold = 0.0;
  bool any_test = true;  // false: no pixel can pass (no finite value)
  T blue[3] = {T(0), T(0), T(0)};
  bool real_unit = false;  // reals with max <= 1: compared in their own type
  if (t == DType::Bool) {
    threshold = 0.0;
    // The blue is the largest value present, so an all-false image has blue (0, 0, 0) and shows no
    // highlight.
    blue[2] = arr::count_nonzero(image) > 0 ? T(1) : T(0);
  } else if (t == DType::UInt8) {
    threshold = 10;
    put3(blue, T(0), T(100), T(255));
  } else if (t == DType::UInt16) {
    threshold = 2000;
    put3(blue, T(0), T(25000), T(65535));
  } else {
    // Other types have no fixed scale, so the threshold follows the finite range. An integer image
    // from -100 to 900 gets -100 + 0.05 * 1000 = -50 as threshold and (0, 360, 900) as blue.
    const auto extremes = arr::minmax_finite(image);
    if (!extremes) {
      any_test = false;
    } else {
      const auto [mn, mx] = *extremes;
      if constexpr (std::is_floating_point_v<T>) {
        if (mx <= 1.0) {
          real_unit = true;
          put3(blue, T(0.0), T(0.4), T(1.0));
        } else {
          threshold = mn + 0.05 * (mx - mn);
          put3(blue, T(0), static_cast<T>(0.4 * mx), static_cast<T>(mx));
        }
      } else {
        threshold = mn + 0.05 * (mx - mn);
        put3(blue, T(0), static_cast<T>(std::trunc(0.4 * mx)), static_cast<T>(mx));
      }
    }
  }
  const auto near_black = [&](T v) -> bool {
    if (!any_test) return false;
    if constexpr (std::is_floating_point_v<T>) {
      // 0.05f is slightly larger than the double 0.05, so a float pixel holding exactly 0.05f
      // would miss the limit if it were compared as double.
      if (real_unit) return v <= T(0.05);
    }
    return static_cast<double>(v) <= threshold;
  };

  const int rows = image.rows(), cols = image.cols();
  // A clone already holds the pixels that are not dark and any fourth channel, so for colour
  // images the loop writes dark pixels only. A grey image starts from zeros and is filled as it
  // goes.
  Image out = ch == 1 ? Image::zeros(rows, cols, t, 3) : image.clone();
  const int out_ch = out.channels();
  for (int r = 0; r < rows; ++r) {
    const T* s = image.row<T>(r);
    T* d = out.mutable_row<T>(r);
    for (int c = 0; c < cols; ++c) {
      const T* sp = s + static_cast<ptrdiff_t>(c) * ch;
      T* dp = d + static_cast<ptrdiff_t>(c) * out_ch;
      bool dark;
      if (ch == 1) {
        dark = near_black(sp[0]);
        put3(dp, sp[0], sp[0], sp[0]);
      } else {
        // All three colour channels must be near-black; a fourth channel has no say.
        dark = near_black(sp[0]) && near_black(sp[1]) && near_black(sp[2]);
      }
      if (dark) put3(dp, blue[0], blue[1], blue[2]);
    }
  }
  return out;
}

template <class T>
std::optional<cv::Rect> bounds_typed(const Image& image) {
  const int rows = image.rows(), cols = image.cols(), ch = image.channels();
  // The start values are an empty box turned inside out: the first content found replaces them
  // through min and max, and y1 still at -1 means no row had content.
  int x0 = cols, x1 = -1, y0 = rows, y1 = -1;
  for (int r = 0; r < rows; ++r) {
    const T* p = image.row<T>(r);
    int first = -1, last = -1;
    for (int c = 0; c < cols; ++c) {
      const T* px = p + static_cast<ptrdiff_t>(c) * ch;
      bool content = false;
      // Stops at the first non-zero channel.
      for (int k = 0; k < ch && !content; ++k) content = px[k] != T(0);  // NaN != 0
      if (content) {
        if (first < 0) first = c;
        last = c;
      }
    }
    if (first < 0) continue;
    if (y0 == rows) y0 = r;
    y1 = r;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
  }
  if (y1 < 0) return std::nullopt;
  // Both ends are inclusive, hence the + 1: content in columns 2 to 5 gives a width of 4, and a
  // single pixel gives 1 x 1.
  return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

}  // namespace

std::optional<PixelValue> pixel_value_at(const Image& image, int x, int y) {
  // Checked before any row pointer is formed, so coordinates off the picture, negative ones
  // included, give nothing.
  if (image.empty() || x < 0 || y < 0 || x >= image.cols() || y >= image.rows()) {
    return std::nullopt;
  }
  const DType t = image.dtype();
  const int ch = image.channels();
  PixelValue out;
  arr::visit_dtype(t, [&](auto tag) {
    using T = decltype(tag);
    const T* px = image.row<T>(y) + static_cast<ptrdiff_t>(x) * ch;
    if (ch == 1) {
      out = PixelValue::scalar(scalar_of(t, px[0]));
    } else {
      std::vector<PixelScalar> items;
      items.reserve(static_cast<size_t>(ch));
      for (int k = 0; k < ch; ++k) items.push_back(scalar_of(t, px[k]));
      out = PixelValue::channels(std::move(items));
    }
  });
  return out;
}

std::string format_pixel_value_text(int x, int y, const std::optional<PixelValue>& value) {
  std::string out = "XY: (" + std::to_string(x) + ", " + std::to_string(y) + ")\t";
  out += value ? value_text(*value) : "Outside image";
  return out;
}

Image apply_blue_highlight(const Image& image) {
  if (image.empty()) return image.clone();
  Image out;
  arr::visit_dtype(image.dtype(), [&](auto tag) { out = highlight_typed<decltype(tag)>(image); });
  return out;
}

Image paste_overlay(const Image& display_u8, const Image& overlay) {
  if (display_u8.dtype() != DType::UInt8) {
    throw TypeError("Display image must be 8-bit, got " +
                    std::string(dtype_name(display_u8.dtype())));
  }
  Image out;
  if (display_u8.channels() == 1) {
    cv::Mat rgb;
    cv::cvtColor(display_u8.mat(), rgb, cv::COLOR_GRAY2RGB);
    out = Image(rgb, DType::UInt8);
  } else {
    out = display_u8.clone();
  }
  // The check comes after grey has been expanded, so a one-channel display passes while a
  // four-channel one is refused, and the message shows the expanded shape.
  if (out.channels() != 3 || overlay.channels() != 3 || !overlay.same_size(out)) {
    throw ValueError("Overlay of shape " + overlay.shape_text() + " does not fit image of shape " +
                     out.shape_text());
  }
  const Image colours =
      overlay.dtype() == DType::UInt8 ? overlay : arr::astype(overlay, DType::UInt8);
  const int rows = out.rows(), cols = out.cols();
  arr::visit_dtype(overlay.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < rows; ++r) {
      const T* o = overlay.row<T>(r);
      const uint8_t* k = colours.row<uint8_t>(r);
      uint8_t* d = out.mutable_row<uint8_t>(r);
      for (int i = 0; i < cols * 3; i += 3) {
        // The sum uses the overlay's original elements, not their 8-bit form, and is taken in
        // double so that bytes such as 200 + 100 cannot wrap. A NaN sum fails the test and keeps
        // the image pixel.
        const double sum = static_cast<double>(o[i]) + static_cast<double>(o[i + 1]) +
                           static_cast<double>(o[i + 2]);
        if (sum > 0) put3(d + i, k[i], k[i + 1], k[i + 2]);
      }
    }
  });
  return out;
}

Image mask_preview_rgba(const Image& mask) {
  if (mask.channels() > 1) {
    throw ValueError("Mask must be two-dimensional, got shape " + mask.shape_text());
  }
  const Image inside = mask.dtype() == DType::Bool ? mask : arr::astype(mask, DType::Bool);
  const int rows = inside.rows(), cols = inside.cols();
  Image rgba = Image::zeros(rows, cols, DType::UInt8, 4);
  // A separate 0/255 picture for the contour search, filled in the same pass as the translucent
  // red.
  cv::Mat binary(rows, cols, CV_8UC1);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* m = inside.row<uint8_t>(r);
    uint8_t* d = rgba.mutable_row<uint8_t>(r);
    uint8_t* b = binary.ptr<uint8_t>(r);
    for (int c = 0; c < cols; ++c) {
      b[c] = m[c] ? 255 : 0;
      if (m[c]) {
        d[4 * c] = 255;
        d[4 * c + 3] = 100;
      }
    }
  }
  std::vector<std::vector<cv::Point>> contours;
  // RETR_EXTERNAL returns outer contours only, so the edges of holes get no band of their own.
  cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (!contours.empty()) {
    cv::Mat band = cv::Mat::zeros(rows, cols, CV_8UC1);
    cv::drawContours(band, contours, -1, cv::Scalar(255), 2);
    for (int r = 0; r < rows; ++r) {
      const uint8_t* b = band.ptr<uint8_t>(r);
      uint8_t* d = rgba.mutable_row<uint8_t>(r);
      // Only alpha is raised. The colour written earlier stays, which makes the band red over mask
      // pixels and black where it spills outside.
      for (int c = 0; c < cols; ++c)
        if (b[c] > 0) d[4 * c + 3] = 255;
    }
  }
  return rgba;
}

std::optional<cv::Rect> content_bounds(const Image& image) {
  if (image.empty()) return std::nullopt;
  std::optional<cv::Rect> out;
  arr::visit_dtype(image.dtype(), [&](auto tag) { out = bounds_typed<decltype(tag)>(image); });
  return out;
}

}  // namespace vx

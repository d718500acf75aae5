#pragma once
// The pixel work of the image viewer that needs no widget: the value and
// read-out text under the pointer, the blue highlight of near-black pixels,
// the pasted colour overlay, the mask preview picture and the bounds of the
// non-zero content. Every function works on one image in one typed pass.
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/image.h"

namespace vx {

// One number of the read-out: an element taken from an image (`typed`,
// printed with its element type) or a plain value.
struct PixelScalar {
  DType dtype = DType::Float64;  // Bool, an integer type or a floating type
  bool typed = true;
  int64_t whole = 0;  // bool and integer types
  double real = 0.0;  // floating types

  static PixelScalar element(DType t, int64_t v) { return {t, true, v, 0.0}; }
  static PixelScalar element(DType t, double v) { return {t, true, 0, v}; }
  static PixelScalar plain_bool(bool b) { return {DType::Bool, false, b ? 1 : 0, 0.0}; }
  static PixelScalar plain_int(int64_t v) { return {DType::Int64, false, v, 0.0}; }
  static PixelScalar plain_real(double v) { return {DType::Float64, false, 0, v}; }

  bool is_real() const { return dtype_is_float(dtype); }
  bool operator==(const PixelScalar&) const = default;
};

// The value at one pixel: a single element, or the run of a pixel's channel
// values (a sequence, of any length).
struct PixelValue {
  bool sequence = false;
  std::vector<PixelScalar> items;  // exactly one for a single element

  static PixelValue scalar(PixelScalar s) { return {false, {s}}; }
  static PixelValue channels(std::vector<PixelScalar> v) { return {true, std::move(v)}; }
  bool operator==(const PixelValue&) const = default;
};

// The element at row y, column x (all channels of a multi-channel image), or
// nothing outside the image.
std::optional<PixelValue> pixel_value_at(const Image& image, int x, int y);

// "XY: (x, y)", a tab and the value text: "Outside image", "Values: (...)"
// for 3 or 4 channels, "Values: [...]" for other counts, "Intensity: " with
// six decimals for a real, "Mask: True" for a plain truth value,
// "Value: 1234 (uint16)" for an element of an integer or bool image.
std::string format_pixel_value_text(int x, int y, const std::optional<PixelValue>& value);

// The near-black pixels of `image` (black or masked-out areas) painted blue,
// in a new image of the same element type. A single-channel image becomes
// three channels; a four-channel one keeps its fourth channel; any other
// channel count comes back as an unchanged copy. Near-black and blue per
// element type: bool false -> (0, 0, max); real with max <= 1: <= 0.05 ->
// (0, 0.4, 1); other reals and signed or wide integers: <= min + 5 % of the
// range -> (0, 0.4 max, max); uint8 <= 10 -> (0, 100, 255); uint16 <= 2000
// -> (0, 25000, 65535). NaN is never near-black; extremes of reals are taken
// over their finite values.
Image apply_blue_highlight(const Image& image);

// An 8-bit display image (one or three channels) with the overlay pasted in:
// grey becomes three equal channels, and every pixel whose overlay channels
// sum to more than 0 takes the overlay's colour. The overlay must have the
// image's height and width and three channels (ValueError otherwise). The
// result never shares the display image's buffer.
Image paste_overlay(const Image& display_u8, const Image& overlay);

// The mask preview picture, H x W x 4 8-bit RGBA: translucent red (alpha
// 100) inside the mask, opaque along a two-pixel band traced on its outer
// contours (red inside the mask, black outside), transparent elsewhere and in
// holes. Non-zero elements count as inside. A multi-channel mask: ValueError.
Image mask_preview_rgba(const Image& mask);

// The smallest rectangle holding every pixel that is not zero in some
// channel (NaN is not zero); nothing when there is none.
std::optional<cv::Rect> content_bounds(const Image& image);

}  // namespace vx

/*
 * Selects the pixels of the colour capture whose hue, saturation and value lie within three
 * ranges, and derives such ranges from pixels the user marks. A run takes the colour image, scales
 * it to 8 bits, converts it to HSV, tests each channel against its bounds and hands the 0/255 mask
 * to the shared post-processing. The pick path converts its image the same way, collects the HSV
 * pixels under the drawn rectangles and widens their extremes into ranges. Both paths meet in the
 * parameters "hue_range", "saturation_range" and "value_range", all on OpenCV's 8-bit HSV scale,
 * where hue ends at 179.
 */
#include "operations/mask/segmentation/hsv_mask.h"

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {

namespace {

constexpr const char* kPrefix = "HsvSegmentation.apply: ";
constexpr const char* kEmpty =
    "No pixels matched the HSV color range. Adjust the hue, saturation, and value parameters.";

std::string range_text(const std::optional<ValueList>& range) {
  return range ? text::repr(Value(*range)) : std::string(text::none());
}

// Checked access to one bound: a list that is too short and a bound that is not a number each get
// their own error. Booleans pass as numbers, and elements after the second are ignored because
// callers ask only for 0 and 1. The result refers into `range`, which must outlive it.
const Value& range_item(const ValueList& range, size_t i) {
  if (range.size() <= i) {
    throw IndexError("An HSV range needs two bounds [low, high], got " +
                     std::to_string(range.size()));
  }
  const Value& v = range[i];
  if (!(v.is_int() || v.is_real() || v.is_bool())) {
    throw TypeError(std::string("HSV range bounds must be numbers, got ") + v.kind_phrase());
  }
  return v;
}

// The colour image of a "CLR" measurement's images, as the segmentation
// takes it.
Image source_image(const ImageSet& images) {
  // A stored RGB image takes precedence; the single channels are stacked only when it is missing.
  if (segmentation::has_image(images, "RGB")) {
    logger.debug(std::string(kPrefix) + "Using existing RGB image");
    return images.at("RGB");
  }
  if (segmentation::has_image(images, "Red") && segmentation::has_image(images, "Green") &&
      segmentation::has_image(images, "Blue")) {
    logger.debug(std::string(kPrefix) + "Combining individual R,G,B channels");
    return segmentation::stack_channels(images.at("Red"), images.at("Green"), images.at("Blue"));
  }
  logger.warning(std::string(kPrefix) +
                 "CLR measurement must have RGB image or Red/Green/Blue channels");
  throw ValueError("CLR measurement must have RGB image or Red/Green/Blue channels");
}

// 8-bit form for the segmentation: stretched by the extremes of the pixels
// inside `current_mask`, or, without one, of those with a channel above 0.
Image to_uint8_for_segmentation(const Image& rgb, const std::optional<Image>& current_mask) {
  // 8-bit images keep their values, and current_mask is not looked at for them.
  if (rgb.dtype() == DType::UInt8) return rgb;
  std::optional<Image> inside;
  if (current_mask) {
    segmentation::check_mask_shape(*current_mask, rgb.rows(), rgb.cols());
    inside = segmentation::to_u8_mask(*current_mask);
  }
  const int ch = rgb.channels();
  // Starting at plus and minus infinity lets the first counted value replace both bounds. If no
  // pixel counts, hi stays below lo.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool any = false;
  bool nan = false;
  // Each row read as doubles in turn, not the whole image copied.
  std::vector<double> row(static_cast<size_t>(rgb.cols()) * static_cast<size_t>(ch));
  for (int r = 0; r < rgb.rows(); ++r) {
    segmentation::row_as_doubles(rgb, r, row.data());
    const double* p = row.data();
    const uint8_t* m = inside ? inside->row<uint8_t>(r) : nullptr;
    for (int c = 0, c_end = rgb.cols(); c < c_end; ++c) {
      const double* px = p + c * ch;
      bool in_set = false;
      if (m) {
        in_set = m[c] != 0;
      } else {
        // One channel above 0 is enough, and then all channels of the pixel count. A pixel (0,
        // 0.2, 0.5) belongs to the set and pulls lo down to 0. Pixels that are zero throughout,
        // such as a blanked background, have no influence.
        for (int k = 0; k < ch; ++k) in_set = in_set || px[k] > 0;
      }
      if (!in_set) continue;
      any = true;
      for (int k = 0; k < ch; ++k) {
        // NaN needs its own flag because std::min and std::max, with the running bound as first
        // argument, would silently drop it.
        nan = nan || std::isnan(px[k]);
        lo = std::min(lo, px[k]);
        hi = std::max(hi, px[k]);
      }
    }
  }
  // No counted pixel, a NaN among them, or a single flat value leaves no usable scale. The black
  // image returned instead becomes HSV (0, 0, 0), which the default lower bounds of 40, 50 and 50
  // exclude, so the mask comes out empty.
  if (!any || nan || !(hi > lo)) {
    return Image::zeros(rgb.rows(), rgb.cols(), DType::UInt8, ch);
  }
  // One pair of bounds serves all channels; stretching each channel by its own extremes would
  // change the balance between them and so the hue.
  return segmentation::stretch_to_uint8(rgb, lo, hi);
}

Image rgb_to_hsv(const Image& rgb_u8) {
  // do_apply has checked this already, but the pick path relies on the check here.
  if (rgb_u8.channels() != 3) {
    throw ValueError("RGB image must have 3 channels, got shape " + rgb_u8.shape_text());
  }
  cv::Mat hsv;
  // The channel order must be RGB; read as BGR, red and blue would swap and their hues with them.
  // On 8-bit input OpenCV halves the hue to fit a byte: pure green (0, 255, 0) is at 120 degrees
  // and becomes (60, 255, 255).
  cv::cvtColor(rgb_u8.mat(), hsv, cv::COLOR_RGB2HSV);
  return Image(hsv, DType::UInt8);
}

// 0/255 mask of lo <= pixel <= hi in every channel, as real comparisons.
Image in_range(const Image& hsv, const double (&lo)[3], const double (&hi)[3]) {
  double l[3], h[3];
  for (int k = 0; k < 3; ++k) {
    // Pixels are whole numbers, so rounding the bounds inwards keeps the comparison exact: 40.3 to
    // 80.7 accepts the same pixels as 41 to 80.
    l[k] = std::ceil(lo[k]);
    h[k] = std::floor(hi[k]);
    // Bounds outside the 8-bit scale (or NaN) would saturate into it.
    if (!(l[k] <= 255.0) || !(h[k] >= 0.0)) {
      return Image::zeros(hsv.rows(), hsv.cols(), DType::UInt8);
    }
    // Clamping now changes no result, since no 8-bit pixel lies outside 0 to 255.
    l[k] = std::max(l[k], 0.0);
    h[k] = std::min(h[k], 255.0);
  }
  cv::Mat out;
  // Both ends are inclusive. A lower bound above its upper bound matches nothing, and that goes
  // for hue too: 170 to 10 is not read as a range through 0.
  cv::inRange(hsv.mat(), cv::Scalar(l[0], l[1], l[2]), cv::Scalar(h[0], h[1], h[2]), out);
  return Image(out, DType::UInt8);
}

std::string bound_text(const Value& a, const Value& b, const Value& c) {
  return "[" + text::str(a) + " " + text::str(b) + " " + text::str(c) + "]";
}

}  // namespace

// ---- Module functions ----

namespace hsv_mask {

Image _to_uint8(const Image& arr) {
  if (arr.dtype() == DType::UInt8) return arr;
  // The extremes come from the whole array, as no mask reaches the pick path.
  const auto [lo, hi] = arr::minmax_nan(arr);
  if (hi > lo) return segmentation::stretch_to_uint8(arr, lo, hi);
  return Image::zeros(arr.rows(), arr.cols(), DType::UInt8, arr.channels());
}

// Expects one sample per row with H, S and V in the three columns, stored as 8-bit values. The
// result is the smallest range per channel that holds all samples, widened on both sides by PAD_H
// or PAD_SV and cut to the channel's scale. Hues from 50 to 70 give 50 - PAD_H to 70 + PAD_H, as
// long as that stays within 0 to 179.
ParamMap _ranges_from_hsv_pixels(const Image& hsv_pixels) {
  if (hsv_pixels.empty() || hsv_pixels.cols() != 3 || hsv_pixels.channels() != 1) {
    throw ValueError("HSV samples must be a non-empty N x 3 array, got shape " +
                     hsv_pixels.shape_text());
  }
  // Each bound starts at the opposite end of the scale, so the first row sets both. The check for
  // an empty array guarantees that there is a first row.
  int64_t lo[3] = {255, 255, 255};
  int64_t hi[3] = {0, 0, 0};
  for (int r = 0; r < hsv_pixels.rows(); ++r) {
    const uint8_t* p = hsv_pixels.row<uint8_t>(r);
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min<int64_t>(lo[k], p[k]);
      hi[k] = std::max<int64_t>(hi[k], p[k]);
    }
  }
  const auto span = [](int64_t a, int64_t b) { return Value::list({a, b}); };
  ParamMap out;
  // The sums are done in 64 bits, because a byte would wrap around when the padding goes below 0
  // or above 255; only then is the result clamped.
  out["hue_range"] =
      span(std::max<int64_t>(lo[0] - PAD_H, 0), std::min<int64_t>(hi[0] + PAD_H, 179));
  out["saturation_range"] =
      span(std::max<int64_t>(lo[1] - PAD_SV, 0), std::min<int64_t>(hi[1] + PAD_SV, 255));
  out["value_range"] =
      span(std::max<int64_t>(lo[2] - PAD_SV, 0), std::min<int64_t>(hi[2] + PAD_SV, 255));
  return out;
}

}  // namespace hsv_mask

// ---- HsvSegmentation ----

std::vector<OperationParameter> HsvSegmentation::get_parameters() {
  using P = OperationParameter;
  // The defaults select fairly saturated, bright greens: pure green at (60, 255, 255) passes all
  // three ranges, while a grey pixel fails on its saturation of 0.
  std::vector<OperationParameter> params{
      P({.name = "hue_range",
         .param_type = ParameterType::RANGE,
         .default_value = Value::list({40, 80}),
         .min_value = 0,
         .max_value = 179,
         .description = "Hue range (0-179, green ~40-80)"}),
      P({.name = "saturation_range",
         .param_type = ParameterType::RANGE,
         .default_value = Value::list({50, 255}),
         .min_value = 0,
         .max_value = 255,
         .description = "Saturation range (0-255)"}),
      P({.name = "value_range",
         .param_type = ParameterType::RANGE,
         .default_value = Value::list({50, 255}),
         .min_value = 0,
         .max_value = 255,
         .description = "Value (brightness) range (0-255)"}),
  };
  // The shared post-processing settings follow the ranges; do_apply gets them back through
  // read_post_processing.
  for (auto& p : segmentation::post_processing_parameters()) params.push_back(std::move(p));
  return params;
}

std::optional<Image> HsvSegmentation::do_apply(const CaptureSet& image_stack,
                                               const std::optional<Image>& current_mask,
                                               const ParamMap& params) {
  using namespace segmentation;
  ParamMap call_defaults = post_processing_call_defaults();
  call_defaults["input_channel"] = Value();  // accepted, not used
  const ParamReader args = read_params(params, std::move(call_defaults));
  args.optional_text("input_channel");
  // A range without a value stays empty here and is logged as such; its default is filled in only
  // when the thresholds are built.
  const std::optional<ValueList> hue_arg = args.optional_list("hue_range");
  const std::optional<ValueList> sat_arg = args.optional_list("saturation_range");
  const std::optional<ValueList> val_arg = args.optional_list("value_range");
  const PostProcessing pp = read_post_processing(args);

  const auto steps = [&]() -> Image {
    logger.info("Applying HSV color segmentation mask");
    logger.info(std::string(kPrefix) + "Parameters - hue_range=" + range_text(hue_arg) +
                ", saturation_range=" + range_text(sat_arg) +
                ", value_range=" + range_text(val_arg) + ", invert=" + flag_text(pp.invert) +
                ", fill_holes=" + flag_text(pp.fill_holes) +
                ", max_hole_size=" + std::to_string(pp.max_hole_size) +
                ", remove_small_objects=" + flag_text(pp.remove_small_objects) +
                ", min_object_size=" + std::to_string(pp.min_object_size) +
                ", remove_one_pixels=" + flag_text(pp.remove_one_pixels));

    const Measurement* clr = image_stack.get_measurement("CLR");
    if (!clr) {
      logger.warning(std::string(kPrefix) + "CLR measurement not found in image stack");
      throw ValueError("CLR measurement not found in image stack");
    }
    logger.debug(std::string(kPrefix) + "Found CLR measurement");
    const Image rgb = source_image(clr->images());
    // Checked before scaling, so an image of the wrong shape is refused before its pixels are
    // read.
    if (rgb.channels() != 3) {
      throw ValueError("RGB image must have 3 channels, got shape " + rgb.shape_text());
    }
    const Image rgb_u8 = to_uint8_for_segmentation(rgb, current_mask);
    logger.debug(std::string(kPrefix) + "Processing RGB image with shape " + rgb_u8.shape_text());
    const Image hsv = rgb_to_hsv(rgb_u8);

    const ValueList hue = hue_arg.value_or(args.default_of("hue_range").as_list());
    const ValueList sat = sat_arg.value_or(args.default_of("saturation_range").as_list());
    const ValueList val = val_arg.value_or(args.default_of("value_range").as_list());
    // Bounds are ordered hue, saturation, value to match the channels of `hsv`. The pointers lead
    // into the three lists above, which is why those are named locals that live until the lambda
    // ends.
    const Value* low[3] = {&range_item(hue, 0), &range_item(sat, 0), &range_item(val, 0)};
    const Value* high[3] = {&range_item(hue, 1), &range_item(sat, 1), &range_item(val, 1)};
    logger.debug(std::string(kPrefix) +
                 "HSV thresholds - lower=" + bound_text(*low[0], *low[1], *low[2]) +
                 ", upper=" + bound_text(*high[0], *high[1], *high[2]));
    const double lo[3] = {low[0]->as_number(), low[1]->as_number(), low[2]->as_number()};
    const double hi[3] = {high[0]->as_number(), high[1]->as_number(), high[2]->as_number()};
    Image mask_u8 = in_range(hsv, lo, hi);
    // No inversion happens here; pp goes on whole, with its invert flag.
    Image final_mask = finish_colour_mask(mask_u8, pp, current_mask, kPrefix);
    return final_mask;
  };
  return segmented(steps, std::string(kPrefix) + "Error in HSV segmentation - ", "HSV", kEmpty);
}

// ---- HsvSegmentationDraw ----

std::optional<Image> HsvSegmentationDraw::get_image_data_for_pick(const CaptureSet& capture,
                                                                  const PickInteraction&) {
  // Only a stored RGB image is offered for drawing, whereas source_image can also build one from
  // single channels.
  const Measurement* clr = capture.get_measurement("CLR");
  if (!clr || !segmentation::has_image(clr->images(), "RGB")) return std::nullopt;
  return clr->images().at("RGB");
}

std::optional<PickItems> HsvSegmentationDraw::sample_pick_items(
    const PickGeometry& geometry, const std::optional<Image>& image_data) {
  // Samples are pixel values, so without an image there is nothing to return. Geometry other than
  // rectangles and rectangles that cover no pixel end the same way, with no value.
  if (!image_data) return std::nullopt;
  // A failure in the conversion, such as an image without 3 channels, is logged and reported as no
  // samples, so it does not interrupt the pick.
  try {
    const Image hsv = rgb_to_hsv(hsv_mask::_to_uint8(*image_data));
    const int64_t height = hsv.rows();
    const int64_t width = hsv.cols();
    std::vector<PickRect> rects;
    if (const auto* many = std::get_if<PickRects>(&geometry)) {
      rects = many->rects;
    } else if (const auto* one = std::get_if<PickRect>(&geometry)) {
      rects.push_back(*one);
    } else {
      return std::nullopt;
    }
    PickItems items;
    // A pixel under two rectangles is added twice, which does not alter the fitted ranges, as they
    // depend only on the extremes.
    for (const PickRect& r : rects) {
      const double W = static_cast<double>(width);
      const double H = static_cast<double>(height);
      // Centre and size are fractions of the image; x2 and y2 are exclusive. With a width of 200,
      // a centre of 0.5 and a width of 0.25 give x1 = 75 and x2 = 125, so columns 75 to 124.
      // Clamping to the image keeps the pixel reads in bounds, and a rectangle wholly outside
      // leaves the loops empty.
      const int64_t x1 = std::max<int64_t>(text::trunc_int((r.cx_norm - r.w_norm / 2) * W), 0);
      const int64_t y1 = std::max<int64_t>(text::trunc_int((r.cy_norm - r.h_norm / 2) * H), 0);
      const int64_t x2 = std::min<int64_t>(text::trunc_int((r.cx_norm + r.w_norm / 2) * W), width);
      const int64_t y2 = std::min<int64_t>(text::trunc_int((r.cy_norm + r.h_norm / 2) * H), height);
      for (int64_t y = y1; y < y2; ++y) {
        const uint8_t* row = hsv.row<uint8_t>(static_cast<int>(y));
        for (int64_t x = x1; x < x2; ++x) {
          const uint8_t* px = row + 3 * x;
          items.emplace_back(std::vector<double>{
              static_cast<double>(px[0]), static_cast<double>(px[1]), static_cast<double>(px[2])});
        }
      }
    }
    // Returning no value rather than an empty list keeps params_from_pick from calling
    // fit_from_items, which throws on an empty one.
    if (items.empty()) return std::nullopt;
    return items;
  } catch (const std::exception& e) {
    logger.error(std::string("HsvSegmentationDraw.sample_pick_items: ") + e.what());
    return std::nullopt;
  }
}

ParamMap HsvSegmentationDraw::fit_from_items(const PickItems& items) {
  if (items.empty()) throw ValueError("fit_from_items: 'items' holds no samples");
  // One row per sample and a single channel, the layout _ranges_from_hsv_pixels insists on.
  Image pixels = Image::zeros(static_cast<int>(items.size()), 3, DType::UInt8);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto* px = std::get_if<std::vector<double>>(&items[i]);
    if (!px) {
      throw TypeError("fit_from_items: 'items' must hold [H, S, V] pixel samples");
    }
    if (px->size() != 3) {
      throw ValueError("fit_from_items: an item of 'items' holds " + std::to_string(px->size()) +
                       " values, expected 3");
    }
    uint8_t* row = pixels.mutable_row<uint8_t>(static_cast<int>(i));
    for (int k = 0; k < 3; ++k) {
      const double v = (*px)[static_cast<size_t>(k)];
      // Written as a negation so that NaN is refused too. Anything below 256 is accepted because
      // the cast cuts off the fraction: 255.9 becomes 255. Casting a value outside the byte's
      // range would be undefined.
      if (!(v >= 0.0 && v < 256.0)) {
        throw ValueError("fit_from_items: sample value " + text::real(v) +
                         " of 'items' is outside 0 to 255");
      }
      row[k] = static_cast<uint8_t>(v);
    }
  }
  return hsv_mask::_ranges_from_hsv_pixels(pixels);
}

ParamMap HsvSegmentationDraw::params_from_pick(const PickInteraction&, const PickGeometry& geometry,
                                               const std::optional<Image>& image_data) {
  // Unlike the GrabCut pick, this one depends on pixel values, so a missing image yields no
  // parameters.
  if (!image_data) {
    logger.warning("HsvSegmentationDraw.params_from_pick: no image_data provided");
    return {};
  }
  const std::optional<PickItems> items = sample_pick_items(geometry, image_data);
  // An empty map means the pick sets none of the three ranges.
  if (!items) return {};
  return fit_from_items(*items);
}

OperationModule hsv_mask_module() {
  return mask_operation_module<HsvSegmentation, HsvSegmentationDraw>("hsv_mask");
}

}  // namespace vx

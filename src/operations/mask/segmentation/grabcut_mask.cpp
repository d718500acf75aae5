/*
 * Finds foreground in the colour capture with OpenCV's GrabCut, guided by rectangles the user has
 * drawn. The pick functions run first: they supply the image to draw on and turn the drawn
 * geometry into the "rects" parameter. do_apply later reads that parameter, fetches the colour
 * image, brings it to 8 bits and merges the foreground of each usable rectangle before the shared
 * post-processing. Pick and run are linked only through the parameters, so the form in which
 * fit_from_items writes "rects" must stay readable for drawn_box.
 */
#include "operations/mask/segmentation/grabcut_mask.h"

#include <opencv2/imgproc.hpp>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "operations/mask/regions/region_kit.h"

namespace vx {

namespace {

constexpr const char* kPrefix = "GrabCutSegmentation.apply: ";
constexpr const char* kNoRects =
    "No rectangles drawn. Draw at least one rectangle on the image before adding to workflow.";
constexpr const char* kEmpty =
    "GrabCut produced an empty mask. Try drawing a larger rectangle around the foreground.";

}  // namespace

namespace grabcut_mask {

Image _to_uint8_rgb(const Image& arr) {
  if (arr.dtype() == DType::UInt8) return arr;
  const auto [lo, hi] = arr::minmax_nan(arr);
  // False for NaN as well as for equal extremes, so the stretch always gets a range of positive
  // width.
  if (lo < hi) return segmentation::stretch_to_uint8(arr, lo, hi);
  return Image::zeros(arr.rows(), arr.cols(), DType::UInt8, arr.channels());
}

}  // namespace grabcut_mask

std::vector<OperationParameter> GrabCutSegmentation::get_parameters() {
  using P = OperationParameter;
  using T = ParameterType;
  // The default of "rects" is an empty list, which do_apply refuses, so the step needs a pick
  // before it can run. The other defaults are usable as they stand.
  return {
      P({.name = "rects",
         .param_type = T::RECTS_LIST,
         .default_value = Value(ValueList{}),
         .description = "Foreground rectangles (set by drawing)"}),
      P({.name = "iter_count",
         .param_type = T::RANGE,
         .default_value = 5,
         .min_value = 1,
         .max_value = 20,
         .description = "GrabCut refinement iterations (more = better boundary, slower)"}),
      P({.name = "remove_small_objects",
         .param_type = T::BOOL,
         .default_value = false,
         .description = "Remove small objects from the mask"}),
      P({.name = "min_object_size",
         .param_type = T::RANGE,
         .default_value = 100,
         .min_value = 1,
         .max_value = 10000,
         .description = "Minimum object size to keep (pixels)"}),
      P({.name = "fill_holes",
         .param_type = T::BOOL,
         .default_value = false,
         .description = "Fill small holes in the mask"}),
      P({.name = "max_hole_size",
         .param_type = T::RANGE,
         .default_value = 5,
         .min_value = 1,
         .max_value = 1000,
         .description = "Maximum hole size to fill (pixels)"}),
      P({.name = "remove_one_pixels",
         .param_type = T::BOOL,
         .default_value = false,
         .description = "Erode mask edges by one pixel"}),
      P({.name = "invert",
         .param_type = T::BOOL,
         .default_value = false,
         .description = "Invert the mask"}),
  };
}

std::optional<Image> GrabCutSegmentation::get_image_data_for_pick(const CaptureSet& capture,
                                                                  const PickInteraction&) {
  // Stricter than _get_rgb: a capture holding only Red, Green and Blue can be segmented but offers
  // no image to draw on.
  const Measurement* clr = capture.get_measurement("CLR");
  if (!clr || !segmentation::has_image(clr->images(), "RGB")) return std::nullopt;
  return clr->images().at("RGB");
}

std::optional<PickItems> GrabCutSegmentation::sample_pick_items(
    const PickGeometry& geometry, const std::optional<Image>& image_data) {
  return MultiRectPickMixin::sample_pick_items(geometry, image_data);
}

ParamMap GrabCutSegmentation::fit_from_items(const PickItems& items) {
  for (const PickItem& item : items) {
    // Every item is checked before the mixin sees the list, so one wrong item refuses the whole
    // pick instead of yielding part of it.
    if (!std::holds_alternative<PickRect>(item)) {
      throw TypeError("fit_from_items: 'items' must be a list of PickRect");
    }
  }
  return MultiRectPickMixin::fit_from_items(items);
}

ParamMap GrabCutSegmentation::params_from_pick(const PickInteraction&, const PickGeometry& geometry,
                                               const std::optional<Image>&) {
  // No image is passed because the rectangles are positions only; no pixel has to be read to store
  // them.
  const std::optional<PickItems> items = sample_pick_items(geometry);
  // An empty map leaves "rects" out altogether, which differs from setting it to an empty list.
  if (!items || items->empty()) return {};
  return fit_from_items(*items);
}

Image GrabCutSegmentation::_get_rgb(const CaptureSet& image_stack) const {
  const Measurement* clr = image_stack.get_measurement("CLR");
  if (!clr) throw ValueError("CLR measurement not found");
  const ImageSet& images = clr->images();
  // A stored RGB image wins over the single channels, even when all three are present too.
  if (segmentation::has_image(images, "RGB")) return images.at("RGB");
  if (segmentation::has_image(images, "Red") && segmentation::has_image(images, "Green") &&
      segmentation::has_image(images, "Blue")) {
    return segmentation::stack_channels(images.at("Red"), images.at("Green"), images.at("Blue"));
  }
  throw ValueError("No RGB or Red/Green/Blue channels in CLR measurement");
}

std::optional<Image> GrabCutSegmentation::do_apply(const CaptureSet& image_stack,
                                                   const std::optional<Image>& current_mask,
                                                   const ParamMap& params) {
  using namespace segmentation;
  // Parameters are read outside the lambda, so an error in them goes straight to the caller and
  // does not pass through segmented. The same holds for the check for missing rectangles below.
  const ParamReader args = read_params(params, post_processing_call_defaults());
  const int64_t iter_count = args.integer("iter_count");
  const PostProcessing pp = read_post_processing(args);
  const Value& rects = args.value("rects");
  if (!truth(rects)) throw ValueError(kNoRects);

  const auto steps = [&]() -> Image {
    const Image rgb = grabcut_mask::_to_uint8_rgb(_get_rgb(image_stack));
    const int img_h = rgb.rows();
    const int img_w = rgb.cols();
    // The check above only asks whether there is a value at all; a non-empty value of another
    // kind, such as a text, gets this far and is refused here.
    if (!rects.is_list()) {
      throw TypeError(std::string("Parameter 'rects': expected a list of rectangles, got ") +
                      rects.kind_phrase());
    }
    cv::Mat combined = cv::Mat::zeros(img_h, img_w, CV_8U);
    for (const Value& entry : rects.as_list()) {
      // Refused as the other drawn-rectangle steps refuse it, rather than
      // moved in at an edge: a rectangle with no pixel in the image.
      const regions::Box box = regions::drawn_box(entry, img_w, img_h);
      const int64_t rw = box.width();
      const int64_t rh = box.height();
      // A box one pixel wide or high is skipped with a warning and the remaining rectangles still
      // count. If all are skipped, combined stays all zero.
      if (rw < 2 || rh < 2) {
        logger.warning(std::string(kPrefix) + "rect too small, skipping");
        continue;
      }
      // Mask and colour models are created anew for each rectangle, so the labels and colours
      // learned for one are not carried into the next. 1 x 65 doubles is the size grabCut uses for
      // its models.
      cv::Mat gc_mask = cv::Mat::zeros(img_h, img_w, CV_8U);
      cv::Mat bgd_model = cv::Mat::zeros(1, 65, CV_64F);
      cv::Mat fgd_model = cv::Mat::zeros(1, 65, CV_64F);
      const cv::Rect rect(static_cast<int>(box.x1), static_cast<int>(box.y1), static_cast<int>(rw),
                          static_cast<int>(rh));
      // Initialising with a rectangle fixes everything outside it as background, so foreground can
      // only appear inside the box. The whole image is still passed, since the outside pixels
      // teach the background model. grabCut accepts only 8-bit, 3-channel input, hence the
      // conversion at the start.
      cv::grabCut(rgb.mat(), gc_mask, rect, bgd_model, fgd_model, static_cast<int>(iter_count),
                  cv::GC_INIT_WITH_RECT);
      // grabCut leaves labels, not a mask, so both the certain and the probable foreground are
      // selected. The comparisons give 255 or 0: a pixel labelled GC_PR_FGD becomes 0 | 255 = 255,
      // one labelled GC_PR_BGD becomes 0.
      cv::Mat fg = (gc_mask == cv::GC_FGD) | (gc_mask == cv::GC_PR_FGD);
      cv::bitwise_or(combined, fg, combined);
    }
    Image mask_u8(combined, DType::UInt8);
    // Inverted after all rectangles are merged: inverting each one first would let the union cover
    // nearly everything. finish_mask receives the mask already inverted.
    if (pp.invert) mask_u8 = invert_u8_mask(mask_u8);
    Image final_mask = finish_mask(mask_u8, pp, current_mask, kPrefix, false);
    logger.info(std::string(kPrefix) + std::to_string(positive_pixels(final_mask)) +
                " positive pixels");
    return final_mask;
  };
  // The lambda holds references to locals of this call, so it must not be kept beyond it.
  return segmented(steps, std::string(kPrefix), "GrabCut", kEmpty);
}

OperationModule grabcut_mask_module() {
  return mask_operation_module<GrabCutSegmentation>("grabcut_mask");
}

}  // namespace vx

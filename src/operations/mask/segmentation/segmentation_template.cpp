/*
 * Shared building blocks for the segmentation operations: parameter definitions and their reading,
 * mask and channel helpers, the post-processing chain and the lookup of a channel image. An
 * operation produces a raw mask of 0 and 255 and hands it to finish_colour_mask, which may invert
 * it and passes it on to finish_mask. That method removes small objects, fills holes, removes edge
 * pixels and finally intersects with current_mask, returning a Bool mask of 0 and 1. Shape
 * mismatches raise ValueError, while fetch_channel_image reports its failures through an empty
 * result and a reason text.
 */
#include "operations/mask/segmentation/segmentation_template.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <opencv2/core.hpp>
#include <vector>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {
namespace segmentation {

// The keys must match the names declared in post_processing_parameters. Sizes are in pixels and
// matter only when their flag is on.
PostProcessing read_post_processing(const ParamReader& args) {
  PostProcessing pp;
  pp.remove_small_objects = args.flag("remove_small_objects");
  pp.min_object_size = args.integer("min_object_size");
  pp.fill_holes = args.flag("fill_holes");
  pp.max_hole_size = args.integer("max_hole_size");
  pp.remove_one_pixels = args.flag("remove_one_pixels");
  pp.invert = args.flag("invert");
  return pp;
}

// These values differ from the declared parameter defaults, where remove_small_objects and
// remove_one_pixels are true: here all four flags are off. The two sizes and the bias have no
// entry.
ParamMap post_processing_call_defaults() {
  return {{"remove_small_objects", false},
          {"fill_holes", false},
          {"remove_one_pixels", false},
          {"invert", false}};
}

// Renaming an entry here also requires the change in read_post_processing and, for the flags, in
// post_processing_call_defaults.
std::vector<OperationParameter> post_processing_parameters() {
  using P = OperationParameter;
  using T = ParameterType;
  return {
      P({.name = "remove_small_objects",
         .param_type = T::BOOL,
         .default_value = true,
         .description = "Remove small objects (noise) from the mask"}),
      P({.name = "min_object_size",
         .param_type = T::RANGE,
         .default_value = 100,
         .min_value = 1,
         .max_value = 10000,
         .description = "Minimum size of objects to keep (pixels)"}),
      P({.name = "fill_holes",
         .param_type = T::BOOL,
         .default_value = false,
         .description = "Fill small holes in the mask"}),
      P({.name = "max_hole_size",
         .param_type = T::RANGE,
         .default_value = 5,
         .min_value = 1,
         .max_value = 1000,
         .description = "Maximum size of holes to fill (pixels)"}),
      P({.name = "remove_one_pixels",
         .param_type = T::BOOL,
         .default_value = true,
         .description = "Apply erosion to remove edge pixels"}),
      P({.name = "invert",
         .param_type = T::BOOL,
         .default_value = false,
         .description = "Invert the binary mask result"}),
  };
}

OperationParameter channel_parameter() {
  return OperationParameter(
      {.name = "input_channel",
       .param_type = ParameterType::CHANNEL_CHOICE,
       .default_value = Value::list({"CHL/Chlfl", "SPC/NIR", "APH/FarRed", "Fm"}),
       .description = "Measurement channel to use for segmentation"});
}

std::string flag_text(bool b) { return text::boolean(b); }

std::string value_text(double v, DType t) {
  // Whole-number types print without a fraction, so 12.0 of a UInt8 image reads 12. Infinity and
  // NaN skip this branch because casting them to int64_t is undefined.
  if ((dtype_is_integer(t) || t == DType::Bool) && std::isfinite(v)) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return t == DType::Float32 ? text::real32(static_cast<float>(v)) : text::real(v);
}

// An entry whose image is empty counts as missing, so callers can use at() and the pixels directly
// after a true result.
bool has_image(const ImageSet& images, const std::string& name) {
  auto it = images.find(name);
  return it != images.end() && !it->second.empty();
}

// Interleaves three single-channel images in argument order, so that c0 becomes channel 0.
Image stack_channels(const Image& c0, const Image& c1, const Image& c2) {
  const Image* planes[] = {&c0, &c1, &c2};
  for (const Image* p : planes) {
    if (p->channels() != 1 || !p->same_size(c0)) {
      throw ValueError("all input arrays must have the same shape: " + c0.shape_text() + ", " +
                       c1.shape_text() + ", " + c2.shape_text());
    }
  }
  // cv::merge needs one element type. Equal types are kept; any mixture, such as UInt8 with
  // Float32, is widened to Float64 without rescaling the values.
  const bool same = c0.dtype() == c1.dtype() && c0.dtype() == c2.dtype();
  const DType t = same ? c0.dtype() : DType::Float64;
  std::vector<cv::Mat> mats;
  for (const Image* p : planes) mats.push_back(same ? p->mat() : arr::astype(*p, t).mat());
  cv::Mat out;
  cv::merge(mats, out);
  return Image(out, t);
}

// The caller provides room for cols x channels doubles. 64-bit integers beyond 2^53 may lose their
// lowest digits.
void row_as_doubles(const Image& img, int r, double* out) {
  const int n = img.cols() * img.channels();
  arr::visit_dtype(img.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* p = img.row<T>(r);
    for (int i = 0; i < n; ++i) out[i] = static_cast<double>(p[i]);
  });
}

// Maps lo..hi linearly onto 0..255, all channels with the same limits. With lo = 10 and hi = 20,
// the value 15 gives 5 / 10 * 255 = 127.5, stored as 127; values below lo become 0 and those above
// hi 255. An image with all elements equal to lo = hi becomes all zeros.
Image stretch_to_uint8(const Image& img, double lo, double hi) {
  Image out = Image::zeros(img.rows(), img.cols(), DType::UInt8, img.channels());
  // Both differences in 32-bit floats, so that hi itself maps to 255.
  const float flo = static_cast<float>(lo);
  const float span = static_cast<float>(hi) - flo;
  const int n = img.cols() * img.channels();
  // One row buffer is reused for all rows, which avoids a Float64 copy of the whole image.
  std::vector<double> row(static_cast<size_t>(n));
  for (int r = 0; r < img.rows(); ++r) {
    row_as_doubles(img, r, row.data());
    const double* s = row.data();
    uint8_t* o = out.mutable_row<uint8_t>(r);
    for (int i = 0; i < n; ++i) {
      const float d = static_cast<float>(s[i]) - flo;
      // A span lost to float rounding keeps the order: above lo is 255.
      const float x = span > 0.0f ? d / span * 255.0f : d > 0.0f ? 255.0f : 0.0f;
      // Saturate before truncating; NaN stays 0.
      o[i] = !(x > 0.0f) ? 0 : x >= 255.0f ? 255 : static_cast<uint8_t>(x);
    }
  }
  return out;
}

// Brings 0/1 and 0/255 masks to the same form: cv::compare writes 255 where the element is nonzero
// and 0 elsewhere.
Image to_u8_mask(const Image& mask) {
  cv::Mat out;
  cv::compare(mask.mat(), 0, out, cv::CMP_NE);
  return Image(out, DType::UInt8);
}

// Expects exactly 0 and 255. The flip is bitwise, so a 1 would turn into 254 and still count as
// set.
Image invert_u8_mask(const Image& mask_u8) {
  cv::Mat out;
  cv::bitwise_not(mask_u8.mat(), out);
  return Image(out, DType::UInt8);
}

// Counts nonzero elements, which equals the positive ones for 0/1 and 0/255 masks. The mask must
// have one channel, as cv::countNonZero requires.
int64_t positive_pixels(const Image& mask) {
  return mask.empty() ? 0 : cv::countNonZero(mask.mat());
}

// Requires one channel and the exact size; a mask is never resized or broadcast to fit.
void check_mask_shape(const Image& current_mask, int rows, int cols) {
  if (current_mask.channels() != 1 || current_mask.rows() != rows || current_mask.cols() != cols) {
    throw ValueError("current_mask of shape " + current_mask.shape_text() +
                     " does not match the image shape " + text::tuple({rows, cols}));
  }
}

std::string wrapped_message(const std::string& kind_word) {
  return kind_word + " segmentation failed. Check logs or contact support.";
}

// Call it from inside a catch block: throw_with_nested attaches the exception being handled, so
// the general message reaches the caller and the cause stays available through
// std::rethrow_if_nested.
void throw_wrapped(const std::string& kind_word) {
  std::throw_with_nested(RuntimeError(wrapped_message(kind_word)));
}

}  // namespace segmentation

// ---- SegmentationOperation ----

std::optional<Image> SegmentationOperation::do_preview(const CaptureSet& image_stack,
                                                       const std::optional<Image>&,
                                                       const ParamMap& params) {
  // The mask argument is dropped, so a preview shows the segmentation of the whole image. An
  // operation that also uses the mask to choose its pixels, as the LAB K-means one does, may
  // therefore place its threshold differently than in a real run.
  return do_apply(image_stack, std::nullopt, params);
}

Image SegmentationOperation::finish_colour_mask(Image mask_u8, const PostProcessing& pp,
                                                const std::optional<Image>& current_mask,
                                                const std::string& prefix) const {
  using segmentation::positive_pixels;
  logger.debug(prefix + "Initial mask created, positive pixels: " +
               std::to_string(positive_pixels(mask_u8)));
  // Inversion comes before the clean-up and the intersection. Object and hole sizes thus refer to
  // the inverted mask, and pixels outside current_mask stay off instead of being switched on.
  if (pp.invert) {
    logger.debug(prefix + "Inverting mask");
    mask_u8 = segmentation::invert_u8_mask(mask_u8);
  }
  Image final_mask = finish_mask(std::move(mask_u8), pp, current_mask, prefix);
  logger.info(prefix + "Final mask created with " + std::to_string(positive_pixels(final_mask)) +
              " positive pixels");
  return final_mask;
}

// The order of the steps affects the result: holes are filled before the edge pixels are removed,
// and the intersection comes last, so objects are measured at full extent and not as cut by
// current_mask.
Image SegmentationOperation::finish_mask(Image mask_u8, const PostProcessing& pp,
                                         const std::optional<Image>& current_mask,
                                         const std::string& prefix, bool step_logs) const {
  using segmentation::positive_pixels;
  const auto count_line = [&](const char* what, const Image& m) {
    // The count scans the whole mask, so it is made only when step logs are wanted.
    if (step_logs) {
      logger.debug(prefix + what + ", positive pixels: " + std::to_string(positive_pixels(m)));
    }
  };
  if (pp.remove_small_objects) {
    mask_u8 = remove_small_objects(mask_u8, pp.min_object_size);
    count_line("After removing small objects", mask_u8);
  }
  if (pp.fill_holes) {
    mask_u8 = fill_small_holes(mask_u8, pp.max_hole_size);
    count_line("After filling small holes", mask_u8);
  }
  if (pp.remove_one_pixels) {
    mask_u8 = remove_one_pixels(mask_u8);
    count_line("After removing one pixels", mask_u8);
  }
  cv::Mat keep;
  // Writes into a new matrix, normalised to 0 and 255, so that the bitwise steps below work on
  // full bytes.
  cv::compare(mask_u8.mat(), 0, keep, cv::CMP_NE);
  if (current_mask) {
    segmentation::check_mask_shape(*current_mask, keep.rows, keep.cols);
    cv::Mat inside;
    // Normalised as well: a mask of 0 and 1 combined directly with 255 would leave 1, but other
    // nonzero values could lose the bit kept below.
    cv::compare(current_mask->mat(), 0, inside, cv::CMP_NE);
    cv::bitwise_and(keep, inside, keep);
  }
  cv::Mat bits;
  cv::bitwise_and(keep, cv::Scalar(1), bits);  // 255 -> 1
  Image final_mask(bits, DType::Bool);
  if (current_mask) count_line("Constrained to current_mask", final_mask);
  return final_mask;
}

// ---- Channel image ----

std::optional<Image> fetch_channel_image(const CaptureSet& image_stack, const std::string& code,
                                         const std::string& image_name, const std::string& prefix,
                                         const std::string& found_line, std::string& why) {
  // On each failure the reason goes to both the error log and why, and the result is empty. On
  // success why is left as the caller passed it.
  const Measurement* m = image_stack.get_measurement(code);
  if (!m) {
    why = "Failed to get measurement data for " + code;
    logger.error(prefix + why);
    return std::nullopt;
  }
  const ImageSet& images = m->images();
  auto it = images.find(image_name);
  if (images.empty() || it == images.end()) {
    why = "Image '" + image_name + "' not found in measurement '" + code + "'";
    logger.error(prefix + why);
    return std::nullopt;
  }
  // Logged once the entry exists, before its pixels are checked, so an error about missing image
  // data can still follow this line.
  logger.debug(found_line);
  const Image& image = it->second;
  if (image.empty()) {
    why = "No image data available for " + code + "/" + image_name;
    logger.error(prefix + why);
    return std::nullopt;
  }
  logger.debug(prefix + "Image data shape: " + image.shape_text() +
               ", dtype: " + dtype_name(image.dtype()));
  // Elements above zero, every channel counted, on the image's own type;
  // blocks of rows in parallel.
  std::atomic<int64_t> positive{0};
  // Selects the element type at run time, because row<T> must be read with the type the image
  // really stores.
  arr::visit_dtype(image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const int n = image.cols() * image.channels();
    arr::for_rows(
        image.rows(),
        [&](int r0, int r1) {
          // Each block counts locally and adds to the shared atomic once, which keeps threads from
          // contending for it at every pixel. The total serves the log line only, and NaN is not
          // counted.
          int64_t part = 0;
          for (int r = r0; r < r1; ++r) {
            const T* p = image.row<T>(r);
            for (int c = 0; c < n; ++c) part += static_cast<double>(p[c]) > 0.0;
          }
          positive += part;
        },
        n);
  });
  logger.info(prefix + "Processing image with " + std::to_string(positive.load()) +
              " non-zero pixels");
  return image;
}

}  // namespace vx

/*
 * Converts the capture's colour picture to 8 bits, adds the caption overlay and returns it as the
 * record's only image. to_8bit chooses the conversion by element type, and bytes_of applies it row
 * by row. A missing picture or an exception becomes a failure record.
 */
#include "operations/result/color/rgb_export.h"

#include <algorithm>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "operations/framework/colormap.h"
#include "operations/result/image_result.h"

namespace vx {
namespace {

// x * 255 in the element's own type, clipped to 0..255 and truncated.
template <class T>
uint8_t scaled_byte(T x) {
  // 0.5 gives 127.5 and so 127; 1.0 gives 255. Clipping must precede the cast, since converting an
  // out-of-range real to uint8_t is undefined.
  const T v = x * static_cast<T>(255);
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

// A deferred image (a photograph's) is read by blocks of rows, not made.
template <class T, class Fn>
Image bytes_of(const Image& image, Fn fn) {
  Image out = Image::zeros(image.rows(), image.cols(), DType::UInt8, image.channels());
  const size_t n = static_cast<size_t>(image.cols()) * static_cast<size_t>(image.channels());
  const bool held = image.holds_pixels();
  // A held image is done in one pass per row range. The block must be above 0 or the loop would
  // not advance; to_8bit returns empty images beforehand.
  const int block =
      held ? image.rows()
           : Image::block_rows(image.cols(), CV_MAKETYPE(cv::DataType<T>::depth, image.channels()));
  arr::for_rows(
      image.rows(),
      [&](int begin, int end) {
        for (int b = begin; b < end; b += block) {
          const int e = std::min(end, b + block);
          const Image part = held ? image : image.row_block(cv::Range(b, e));
          // A block's rows count from 0: in a block starting at row 64, image row 70 is local row
          // 6.
          const int first = held ? 0 : b;
          for (int r = b; r < e; ++r) {
            const T* p = part.row<T>(r - first);
            uint8_t* o = out.mutable_row<uint8_t>(r);
            for (size_t i = 0; i < n; ++i) o[i] = fn(p[i]);
          }
        }
      },
      static_cast<int64_t>(n));
  return out;
}

}  // namespace

Image SaveRGBImage::to_8bit(const Image& image) {
  if (image.empty()) return image;
  switch (image.dtype()) {
    case DType::Float32: return bytes_of<float>(image, scaled_byte<float>);
    case DType::Float64: return bytes_of<double>(image, scaled_byte<double>);
    case DType::UInt16:
      // Keeps the high byte: 65535 becomes 255, 256 becomes 1 and 255 becomes 0.
      return bytes_of<uint16_t>(image, [](uint16_t v) { return static_cast<uint8_t>(v >> 8); });
    default: return image;
  }
}

ResultRecord SaveRGBImage::do_run(const CaptureSet& source_capture, const ResultMap*,
                                  const ParamMap&) {
  try {
    const Image rgb = source_capture.get_band("RGB");
    if (rgb.empty()) return ResultRecord::failure("RGB image not found in CLR measurement");
    ResultRecord record;
    // The map must exist before the next statement dereferences record.images.
    record.images = OrderedMap<std::string, ResultImage>{};
    (*record.images)["rgb_image"] =
        ColormapMixin::_add_metadata_overlay(to_8bit(rgb), "RGB Image", source_capture.name());
    return record;
  } catch (const std::exception& e) {
    return ResultRecord::failure(ImageResultOperation::failure_text(e));
  }
}

OperationModule rgb_export_module() { return result_operation_module<SaveRGBImage>(); }

}  // namespace vx

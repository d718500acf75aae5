/*
 * Counts the set pixels of the capture's mask and reports that count, the image size and their
 * ratio in percent as three metrics. The run hands the mask to a counter that picks the element
 * type, then walks the rows in blocks and adds up the block counts. A missing mask or a standard
 * exception ends in a failure record.
 */
#include "operations/result/generic/plant_area.h"

#include <atomic>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/text_form.h"
#include "operations/result/index_operation.h"

namespace vx {
namespace {

template <class T>
int64_t count_positive(const Image& mask) {
  const int ch = mask.channels();
  const size_t cols = static_cast<size_t>(mask.cols());
  // Blocks may run at the same time, so each counts into its own n and touches the shared total
  // once, at its end.
  std::atomic<int64_t> total{0};
  arr::for_rows(
      mask.rows(),
      [&](int begin, int end) {
        int64_t n = 0;
        for (int r = begin; r < end; ++r) {
          const T* p = mask.row<T>(r);
          for (size_t c = 0; c < cols; ++c) {
            bool set = false;
            // Only values above zero count: a pixel (0, 0, 7) adds 1, while negative and NaN
            // elements add nothing.
            for (int k = 0; k < ch; ++k) set = set || p[c * ch + k] > T{};
            n += set;
          }
        }
        total += n;
      },
      static_cast<int64_t>(cols) * ch);
  return total;
}

}  // namespace

int64_t PlantSize::count_plant_pixels(const Image& mask) {
  if (mask.empty()) return 0;
  int64_t count = 0;
  arr::visit_dtype(mask.dtype(), [&](auto tag) { count = count_positive<decltype(tag)>(mask); });
  return count;
}

ResultRecord PlantSize::do_run(const CaptureSet& source_capture, const ResultMap*,
                               const ParamMap&) {
  const std::optional<Image>& mask = source_capture.mask();
  if (!mask) return ResultRecord::failure("Mask not found in capture");
  try {
    const int64_t pixels = count_plant_pixels(*mask);
    const int64_t total = static_cast<int64_t>(mask->rows()) * mask->cols();
    // A mask without pixels gives 0 instead of a division by zero; 1 pixel of 3 is reported as
    // 33.333.
    const double coverage =
        total > 0 ? static_cast<double>(pixels) / static_cast<double>(total) * 100.0 : 0.0;
    const std::string key = *_operation_key();
    ResultRecord record;
    record.metrics = ValueMap{};
    (*record.metrics)[key + ".pixels"] = pixels;
    (*record.metrics)[key + ".total_pixels"] = total;
    (*record.metrics)[key + ".coverage_percentage"] = text::round(coverage, 3);
    return record;
  } catch (const std::exception& e) {
    return ResultRecord::failure("Failed to calculate plant size in pixels: " +
                                 IndexOperation::failure_text(e));
  }
}

OperationModule plant_area_module() {
  return result_operation_module<PlantSize>("generic", "plant_area");
}

}  // namespace vx

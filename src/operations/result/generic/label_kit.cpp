/*
 * Counts the pixels of chosen labels, finds their bounding boxes and cuts a single label out of a
 * box as a 0/1 picture. tally_labels() sorts the wanted labels into LabelSlots, lets each stripe
 * of rows fill tallies of its own, merges these under a mutex and finally restores the order
 * asked. A mask passes through set_pixels() first, so the pixel loops test one byte whatever
 * element type the mask has. object_mask() takes such a 0/255 picture directly and checks its type
 * and size before use.
 */
#include "operations/result/generic/label_kit.h"

#include <algorithm>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <string>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx::labels {
namespace {

void check_label_image(const Image& label_image) {
  if (label_image.channels() > 1) {
    throw ValueError("Label image must have one channel, got shape " + label_image.shape_text());
  }
  if (!holds_whole_numbers(label_image.dtype())) {
    throw TypeError(std::string("Label image must hold whole numbers, got ") +
                    dtype_name(label_image.dtype()));
  }
}

void check_set_mask(const cv::Mat& set_mask, const Image& label_image) {
  if (set_mask.type() != CV_8UC1 || set_mask.rows != label_image.rows() ||
      set_mask.cols != label_image.cols()) {
    throw ValueError("Mask does not match the label image " + label_image.shape_text());
  }
}

// Where each wanted label is kept: a direct table over the range of the
// labels when it is small, else a binary search of the sorted labels.
class LabelSlots {
 public:
  // The keys must come in ascending order without repeats: the first and last give the range, and
  // lower_bound() in find() relies on the order.
  explicit LabelSlots(std::vector<int64_t> sorted_unique) : keys_(std::move(sorted_unique)) {
    if (keys_.empty()) return;
    lo_ = keys_.front();
    hi_ = keys_.back();
    // Subtracting as unsigned keeps the span right even when the labels lie too far apart for a
    // signed difference.
    const uint64_t span = static_cast<uint64_t>(hi_) - static_cast<uint64_t>(lo_);
    // Labels 5, 9 and 700 span 695 and get a table of 696 entries; 5, 9 and 70000 span 69995,
    // above the limit of 65536, and are searched instead.
    if (span < std::max<uint64_t>(4 * keys_.size(), 1u << 16)) {
      direct_.assign(span + 1, -1);
      for (size_t i = 0; i < keys_.size(); ++i) direct_[keys_[i] - lo_] = static_cast<int>(i);
    }
  }
  size_t size() const { return keys_.size(); }
  // The slot of `v`, or -1.
  int find(int64_t v) const {
    // The range test also guards the table below, whose index is the distance from lo_.
    if (keys_.empty() || v < lo_ || v > hi_) return -1;
    if (!direct_.empty()) return direct_[static_cast<size_t>(v - lo_)];
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), v);
    return it != keys_.end() && *it == v ? static_cast<int>(it - keys_.begin()) : -1;
  }

 private:
  std::vector<int64_t> keys_;
  std::vector<int> direct_;
  int64_t lo_ = 0;
  int64_t hi_ = -1;
};

void add_pixel(LabelTally& t, int x, int y) {
  // A fresh tally starts with x1 and y1 at INT_MAX and x2 and y2 at -1, so the first pixel sets
  // all four bounds.
  ++t.count;
  t.x1 = std::min(t.x1, x);
  t.x2 = std::max(t.x2, x);
  t.y1 = std::min(t.y1, y);
  t.y2 = std::max(t.y2, y);
}

void merge_into(LabelTally& into, const LabelTally& t) {
  if (t.count == 0) return;
  into.count += t.count;
  into.x1 = std::min(into.x1, t.x1);
  into.x2 = std::max(into.x2, t.x2);
  into.y1 = std::min(into.y1, t.y1);
  into.y2 = std::max(into.y2, t.y2);
}

struct StripeResult {
  std::vector<LabelTally> tallies;
  bool any_negative = false;
};

template <class T>
void tally_rows(const Image& label_image, const cv::Mat* set_mask, const LabelSlots& slots,
                int row_begin, int row_end, StripeResult& out) {
  const int cols = label_image.cols();
  for (int y = row_begin; y < row_end; ++y) {
    const T* p = label_image.row<T>(y);
    const uint8_t* m = set_mask ? set_mask->ptr<uint8_t>(y) : nullptr;
    for (int x = 0; x < cols; ++x) {
      if (m && !m[x]) continue;
      const int64_t v = static_cast<int64_t>(p[x]);
      if constexpr (std::is_signed_v<T>) {
        // Noted for each pixel the mask lets through, whether or not its label is wanted.
        if (v < 0) out.any_negative = true;
      }
      const int slot = slots.find(v);
      if (slot >= 0) add_pixel(out.tallies[static_cast<size_t>(slot)], x, y);
    }
  }
}

}  // namespace

bool holds_whole_numbers(DType t) { return t == DType::Bool || dtype_is_integer(t); }

cv::Mat set_pixels(const Image& mask, const Image& label_image) {
  const int rows = label_image.rows(), cols = label_image.cols();
  // Checked before the loops, which read the mask with the label image's row and column counts.
  if (mask.channels() > 1 || !mask.same_size(label_image)) {
    throw ValueError(shape_mismatch("the label image", label_image, "the mask", mask));
  }
  cv::Mat out(rows, cols, CV_8UC1, cv::Scalar(0));
  arr::visit_dtype(mask.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int y = 0; y < rows; ++y) {
      const T* p = mask.row<T>(y);
      uint8_t* o = out.ptr<uint8_t>(y);
      // Compared with zero rather than converted, so fractions such as 0.5 count as set, and so
      // does a negative value.
      for (int x = 0; x < cols; ++x) o[x] = p[x] != T{} ? 255 : 0;
    }
  });
  return out;
}

LabelTallies tally_labels(const Image& label_image, const std::vector<int64_t>& wanted,
                          const std::optional<Image>& mask) {
  check_label_image(label_image);
  cv::Mat set_mask;
  if (mask) set_mask = set_pixels(*mask, label_image);
  const cv::Mat* m = mask ? &set_mask : nullptr;

  std::vector<int64_t> keys = wanted;
  std::sort(keys.begin(), keys.end());
  // Repeated labels share one slot: 7, 3, 7 becomes 3, 7, and the loop at the end reads slots 1,
  // 0, 1.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const LabelSlots slots(keys);

  StripeResult total;
  total.tallies.resize(slots.size());
  const int rows = label_image.rows();
  // Stripes of rows in parallel, each with tallies of its own; fewer
  // stripes when there are many labels, to bound the memory.
  const size_t pixels = label_image.total();
  // At least 1, so that the division below also works when no label is wanted.
  const size_t per_stripe = std::max<size_t>(slots.size() * sizeof(LabelTally), 1);
  // With tallies of 24 bytes, 100000 labels need 2400000 bytes per stripe, and the 64 MiB allow 27
  // stripes.
  const int by_memory = static_cast<int>(std::max<size_t>((64u << 20) / per_stripe, 1));
  // Small images stay in one stripe; otherwise a stripe has at least 64 rows where the image has
  // that many. An image of 1000 x 1000 gives 1000 / 64 = 15 stripes if memory allows.
  const int stripes = pixels < (1u << 18) ? 1 : std::clamp(std::min(rows / 64, by_memory), 1, 64);
  std::mutex merge_mutex;
  arr::visit_dtype(label_image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    parallel_loop(cv::Range(0, stripes), static_cast<int64_t>(pixels), [&](const cv::Range& range) {
      for (int s = range.start; s < range.end; ++s) {
        StripeResult part;
        part.tallies.resize(slots.size());
        // One stripe ends where the next begins, so each row is visited once: 1000 rows in 15
        // stripes start with 0 to 66 and 66 to 133, ends excluded. The 64-bit product cannot
        // overflow.
        tally_rows<T>(label_image, m, slots, static_cast<int>(int64_t{rows} * s / stripes),
                      static_cast<int>(int64_t{rows} * (s + 1) / stripes), part);
        // Only the merge is serialised. Sums, minima and maxima do not depend on the order in
        // which the stripes finish.
        std::lock_guard<std::mutex> lock(merge_mutex);
        total.any_negative = total.any_negative || part.any_negative;
        for (size_t i = 0; i < part.tallies.size(); ++i)
          merge_into(total.tallies[i], part.tallies[i]);
      }
    });
  });

  LabelTallies out;
  out.any_negative = total.any_negative;
  out.tallies.reserve(wanted.size());
  for (const int64_t label : wanted) {
    // find() cannot return -1 here, since each wanted label is among the keys.
    out.tallies.push_back(total.tallies[static_cast<size_t>(slots.find(label))]);
  }
  return out;
}

cv::Mat object_mask(const Image& label_image, int64_t label, const cv::Rect& box,
                    const cv::Mat* set_mask) {
  check_label_image(label_image);
  if (set_mask) check_set_mask(*set_mask, label_image);
  // Only the part of the box inside the image is read, but the result keeps the size of the whole
  // box, with 0 for what lies outside.
  const cv::Rect inside = box & cv::Rect(0, 0, label_image.cols(), label_image.rows());
  cv::Mat out(box.height, box.width, CV_8UC1, cv::Scalar(0));
  arr::visit_dtype(label_image.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int y = inside.y; y < inside.y + inside.height; ++y) {
      const T* p = label_image.row<T>(y);
      const uint8_t* m = set_mask ? set_mask->ptr<uint8_t>(y) : nullptr;
      uint8_t* o = out.ptr<uint8_t>(y - box.y);
      for (int x = inside.x; x < inside.x + inside.width; ++x) {
        o[x - box.x] = static_cast<int64_t>(p[x]) == label && (!m || m[x]) ? 1 : 0;
      }
    }
  });
  return out;
}

}  // namespace vx::labels

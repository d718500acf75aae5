#include "measurements/induction/ojip_frames.h"

#include <algorithm>
#include <limits>
#include <opencv2/core/utility.hpp>

#include "core/errors.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_frame(const Image& frame) {
  if (frame.dtype() != DType::UInt16 || frame.channels() > 1)
    throw TypeError("Induction frames must be 2-D uint16 arrays");
}

void check_mask(const Image& frame, const Image& mask) {
  if (!mask.same_size(frame) || mask.channels() != 1)
    throw ValueError("Mask shape " + mask.shape_text() + " does not match frame shape " +
                     frame.shape_text());
  if (mask.mat().depth() != CV_8U) throw TypeError("Mask must be a boolean array");
}

// A mean taken in single precision: the exact sum divided by the count,
// rounded to the nearest float.
double as_single(double exact_mean) { return static_cast<double>(static_cast<float>(exact_mean)); }

template <class F>
void for_each_frame(size_t n, F&& f) {
  if (n == 0) return;
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) f(static_cast<size_t>(i));
  });
}

}  // namespace

OjipRecord make_ojip_record(std::optional<int64_t> timestamp_us, std::optional<double> mean,
                            std::optional<std::string> name,
                            std::optional<std::string> ojip_marker) {
  return std::make_shared<const OjipFrameRecord>(
      OjipFrameRecord{timestamp_us, mean, std::move(name), std::move(ojip_marker)});
}

std::vector<TimedMean> valid_pairs(const OjipFrameMap& frames) {
  std::vector<TimedMean> out;
  for (const auto& [idx, rec] : frames) {
    if (rec && rec->timestamp_us && rec->mean) out.push_back({*rec->timestamp_us, *rec->mean});
  }
  return out;
}

std::vector<TimedMean> sorted_valid_pairs(const OjipFrameMap& frames) {
  std::vector<TimedMean> out = valid_pairs(frames);
  std::stable_sort(out.begin(), out.end(), [](const TimedMean& a, const TimedMean& b) {
    return a.timestamp_us < b.timestamp_us;
  });
  return out;
}

int64_t plottable_count(const OjipFrameMap& frames) {
  int64_t n = 0;
  for (const auto& [idx, rec] : frames)
    if (rec && rec->timestamp_us && rec->mean) ++n;
  return n;
}

std::optional<int64_t> index_of_record(const OjipFrameMap& frames, const OjipRecord& record) {
  if (!record) return std::nullopt;
  for (const auto& [idx, rec] : frames)
    if (rec == record) return idx;
  return std::nullopt;
}

OjipRecord record_named(const OjipNameMap& names, const std::string& name) {
  auto it = names.find(name);
  return it == names.end() ? nullptr : it->second;
}

std::optional<double> frame_mean(const Image& frame) {
  check_frame(frame);
  if (frame.total() == 0) return std::nullopt;
  double sum = 0.0;  // exact: uint16 sums stay far below 2^53
  for (int r = 0; r < frame.rows(); ++r) {
    const uint16_t* p = frame.row<uint16_t>(r);
    uint64_t row_sum = 0;
    for (int c = 0; c < frame.cols(); ++c) row_sum += p[c];
    sum += static_cast<double>(row_sum);
  }
  return as_single(sum / static_cast<double>(frame.total()));
}

std::optional<double> masked_frame_mean(const Image& frame, const Image& mask) {
  check_frame(frame);
  check_mask(frame, mask);
  uint64_t sum = 0;
  uint64_t n = 0;
  for (int r = 0; r < frame.rows(); ++r) {
    const uint16_t* p = frame.row<uint16_t>(r);
    const uint8_t* m = mask.row<uint8_t>(r);
    for (int c = 0; c < frame.cols(); ++c) {
      if (m[c]) {
        sum += p[c];
        ++n;
      }
    }
  }
  if (n == 0) return std::nullopt;
  return static_cast<double>(sum) / static_cast<double>(n);
}

std::optional<double> frame_mean_above(const Image& frame, double level) {
  check_frame(frame);
  uint64_t sum = 0;
  uint64_t n = 0;
  for (int r = 0; r < frame.rows(); ++r) {
    const uint16_t* p = frame.row<uint16_t>(r);
    for (int c = 0; c < frame.cols(); ++c) {
      if (static_cast<double>(p[c]) > level) {
        sum += p[c];
        ++n;
      }
    }
  }
  if (n == 0) return std::nullopt;
  return as_single(static_cast<double>(sum) / static_cast<double>(n));
}

std::vector<double> frame_means(std::span<const Image> frames, const Image* mask) {
  for (const Image& f : frames) {
    check_frame(f);
    if (mask) check_mask(f, *mask);
  }
  std::vector<double> out(frames.size(), kNaN);
  for_each_frame(frames.size(), [&](size_t i) {
    if (mask)
      out[i] = masked_frame_mean(frames[i], *mask).value_or(0.0);
    else
      out[i] = frame_mean(frames[i]).value_or(kNaN);
  });
  return out;
}

std::vector<double> frame_means_of_sums(std::span<const uint64_t> sums,
                                        std::span<const Image> frames) {
  if (sums.size() != frames.size()) throw ValueError("One sum per frame is needed");
  std::vector<double> out(frames.size(), kNaN);
  for (size_t i = 0; i < frames.size(); ++i) {
    check_frame(frames[i]);
    const size_t total = frames[i].total();
    if (total != 0) out[i] = as_single(static_cast<double>(sums[i]) / static_cast<double>(total));
  }
  return out;
}

std::vector<double> frame_means_above(std::span<const Image> frames, double level) {
  for (const Image& f : frames) check_frame(f);
  std::vector<double> out(frames.size(), kNaN);
  for_each_frame(frames.size(),
                 [&](size_t i) { out[i] = frame_mean_above(frames[i], level).value_or(kNaN); });
  return out;
}

int64_t mask_pixel_count(const Image& mask) {
  if (mask.empty()) return 0;
  return cv::countNonZero(mask.mat().reshape(1));
}

}  // namespace vx

/*
 * Builds frame records, searches the maps that hold them and reduces images to mean values. The
 * image functions take pixel sums and counts from FrameStack tallies and divide them here, so
 * single images and whole stacks share the same arithmetic. Unmasked and above-level means are
 * rounded to single precision, while masked means keep double precision.
 */
#include "measurements/induction/ojip_frames.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_frame(const Image& frame) {
  if (frame.dtype() != DType::UInt16 || frame.channels() > 1)
    throw TypeError("Induction frames must be 2-D uint16 arrays");
}

// A mean taken in single precision: the exact sum divided by the count,
// rounded to the nearest float (the sum is exact: uint16 sums stay far
// below 2^53).
double single_mean(const SampleTally& t) {
  // Callers rule out a zero count first. A sum of 1 over 3 pixels gives about 0.33333334 here and
  // 0.3333333333333333 from exact_mean.
  return static_cast<double>(
      static_cast<float>(static_cast<double>(t.sum) / static_cast<double>(t.count)));
}

double exact_mean(const SampleTally& t) {
  return static_cast<double>(t.sum) / static_cast<double>(t.count);
}

}  // namespace

OjipRecord make_ojip_record(std::optional<int64_t> timestamp_us, std::optional<double> mean,
                            std::optional<std::string> name,
                            std::optional<std::string> ojip_marker) {
  // Each call creates a distinct record, even for equal values, and index_of_record tells them
  // apart by address.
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
  // Applies the same test as valid_pairs, so the count equals the length of that list.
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
  // Uses find so that a missing name is not added to the map.
  auto it = names.find(name);
  return it == names.end() ? nullptr : it->second;
}

std::optional<double> frame_mean(const Image& frame) {
  check_frame(frame);
  if (frame.total() == 0) return std::nullopt;
  // Wrapping the image in a one-frame stack reuses the stack's tally code; entry 0 is that frame.
  return single_mean(FrameStack({frame}).tallies(0)[0]);
}

std::optional<double> masked_frame_mean(const Image& frame, const Image& mask) {
  check_frame(frame);
  const SampleTally t = FrameStack({frame}).masked_tallies(0, mask)[0];
  if (t.count == 0) return std::nullopt;
  return exact_mean(t);
}

std::optional<double> frame_mean_above(const Image& frame, double level) {
  check_frame(frame);
  const SampleTally t = FrameStack({frame}).tallies_above(0, level)[0];
  if (t.count == 0) return std::nullopt;
  return single_mean(t);
}

std::vector<double> frame_means(const FrameStack& frames, size_t first, const Image* mask) {
  const std::vector<SampleTally> tallies =
      mask ? frames.masked_tallies(first, *mask) : frames.tallies(first);
  // Entry k belongs to frame first + k. Starting from NaN means unmasked frames without pixels
  // need no branch of their own.
  std::vector<double> out(tallies.size(), kNaN);
  for (size_t k = 0; k < tallies.size(); ++k) {
    if (mask) {
      // An empty mask selection gives 0.0 here, whereas masked_frame_mean gives none.
      out[k] = tallies[k].count == 0 ? 0.0 : exact_mean(tallies[k]);
    } else if (tallies[k].count != 0) {
      out[k] = single_mean(tallies[k]);
    }
  }
  return out;
}

std::vector<double> frame_means_above(const FrameStack& frames, size_t first, double level) {
  const std::vector<SampleTally> tallies = frames.tallies_above(first, level);
  std::vector<double> out(tallies.size(), kNaN);
  for (size_t k = 0; k < tallies.size(); ++k) {
    // Frames with no pixel above the level keep the NaN set above.
    if (tallies[k].count != 0) out[k] = single_mean(tallies[k]);
  }
  return out;
}

int64_t mask_pixel_count(const Image& mask) {
  if (mask.empty()) return 0;
  // countNonZero accepts only single-channel data, hence the reshape.
  return cv::countNonZero(mask.mat().reshape(1));
}

}  // namespace vx

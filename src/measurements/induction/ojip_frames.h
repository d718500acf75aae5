#pragma once
// The OJIP frame sequence of the induction measurements (one record per
// frame: time stamp, mean fluorescence, frame name, step letter) and the
// frame means it is built from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame_stack.h"
#include "core/image.h"
#include "core/ordered_map.h"

namespace vx {

struct OjipFrameRecord {
  std::optional<int64_t> timestamp_us;
  std::optional<double> mean;
  std::optional<std::string> name;
  std::optional<std::string> ojip_marker;
};

// Records are immutable and shared: the name map holds the very record that
// the index map holds, so "the index of this record" compares identity.
using OjipRecord = std::shared_ptr<const OjipFrameRecord>;
using OjipFrameMap = OrderedMap<int64_t, OjipRecord>;
using OjipNameMap = OrderedMap<std::string, OjipRecord>;

OjipRecord make_ojip_record(std::optional<int64_t> timestamp_us, std::optional<double> mean,
                            std::optional<std::string> name = std::nullopt,
                            std::optional<std::string> ojip_marker = std::nullopt);

// A (time stamp, mean) pair of a record that has both.
struct TimedMean {
  int64_t timestamp_us = 0;
  double mean = 0.0;
  bool operator==(const TimedMean&) const = default;
};

// Pairs of the records with a time stamp and a mean, in map order.
std::vector<TimedMean> valid_pairs(const OjipFrameMap& frames);
// The same, sorted by time stamp (stable: equal stamps keep map order).
std::vector<TimedMean> sorted_valid_pairs(const OjipFrameMap& frames);
// Number of records with both a time stamp and a mean.
int64_t plottable_count(const OjipFrameMap& frames);
// The first index (insertion order) whose record is `record` itself.
std::optional<int64_t> index_of_record(const OjipFrameMap& frames, const OjipRecord& record);
// The record stored under `name`, or null.
OjipRecord record_named(const OjipNameMap& names, const std::string& name);

// Frame means. Frames are 2-D uint16 images; a mask is a 2-D bool image of
// the frame's shape (a different shape is a ValueError).

// Average of every pixel, as single-precision arithmetic gives it; none for
// a frame without pixels.
std::optional<double> frame_mean(const Image& frame);
// Average of the raw values where the mask is set; none when it selects none.
std::optional<double> masked_frame_mean(const Image& frame, const Image& mask);
// Average of the pixels strictly above `level` (single precision); none
// when no pixel exceeds it.
std::optional<double> frame_mean_above(const Image& frame, double level);

// One mean per frame of frames[first ..], computed frame by frame in
// parallel, for frames held in a frame file from the file's own layout.
// Without a mask: frame_mean() (NaN for a frame without pixels), from the
// sums taken while the file was read; with a mask: masked_frame_mean(), 0.0
// when the mask selects no pixel.
std::vector<double> frame_means(const FrameStack& frames, size_t first, const Image* mask);
// frame_mean_above() per frame of frames[first ..], NaN where no pixel
// exceeds the level.
std::vector<double> frame_means_above(const FrameStack& frames, size_t first, double level);

// Number of set pixels of a mask.
int64_t mask_pixel_count(const Image& mask);

}  // namespace vx

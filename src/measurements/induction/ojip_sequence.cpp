/*
 * Holds the steps shared by the induction builders: checking the header's frame count against the
 * file, building records and picking the frames that become images. Position 0 in a frame file is
 * the base frame, so in the all-frames layout induction frame n sits at position n + 1, while
 * record indices start at 0 with the first induction frame. The file positions from
 * image_positions are meant for PickedFrames, whose find then serves add_all_frames_named_images.
 */
#include "measurements/induction/ojip_sequence.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"
#include "measurements/induction/induction_header.h"

namespace vx {
namespace {

// A file may hold this many times the header's frames, and a few more,
// before it is taken for a header that does not describe it.
constexpr int64_t kFrameCountFactor = 4;
constexpr int64_t kFrameCountSlack = 16;

}  // namespace

NamedFrameLookup named_frame_lookup(const std::vector<NamedFrame>& named) {
  NamedFrameLookup lookup;
  // Stores pointers into the caller's vector, which must outlive the lookup and must not be
  // resized while it is in use.
  for (const NamedFrame& e : named) lookup[e.number] = &e;
  return lookup;
}

int64_t required_header_whole(const Header& header, const std::vector<std::string>& keys,
                              const std::string& owner) {
  if (auto v = header_whole_first(header, keys)) return v->first;
  std::string names;
  // Keys A and B become "A or B" in the error text.
  for (const std::string& k : keys) names += (names.empty() ? "" : " or ") + k;
  throw KeyError(owner + ": header has no usable " + names);
}

void warn_frame_count_mismatch(Logger& log, const std::string& owner, int64_t header_frames,
                               int64_t loaded) {
  log.warning(owner + ": Number of frames in header (" + std::to_string(header_frames) +
              ") does not match number of frames loaded (" + std::to_string(loaded) +
              "). OJIP curve may be inaccurate.");
}

int64_t described_frame_count(bool all_frames_layout, int64_t header_frames, size_t named) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  // A negative header count is treated as 0, leaving just the base frame. A count of 100 gives 101
  // frames, and five named frames give 6.
  const int64_t rest = all_frames_layout ? std::max<int64_t>(header_frames, 0)
                                         : static_cast<int64_t>(std::min<size_t>(named, kLargest));
  // Adding the base frame to the largest value would overflow, so the result stays at that value.
  return rest >= kLargest ? kLargest : rest + 1;
}

void check_induction_frame_count(const Header& header, const std::vector<std::string>& keys,
                                 const std::string& owner, int64_t frames_in_file, Logger& log) {
  const auto count = header_whole_first(header, keys);
  if (!count) return;
  const int64_t header_frames = std::max<int64_t>(count->first, 0);
  // Leaves out the base frame; an empty file gives 0, not -1.
  const int64_t induction = std::max<int64_t>(frames_in_file - 1, 0);
  // Counts this large allow any file (and would overflow the bound).
  constexpr int64_t kLargestBounded =
      (std::numeric_limits<int64_t>::max() - kFrameCountSlack) / kFrameCountFactor - 1;
  // Below this limit, 4 * (header_frames + 1) + 16 fits in 64 bits, so the next test cannot
  // overflow.
  if (header_frames >= kLargestBounded) return;
  // A header count of 100 allows 4 * 101 + 16 = 420 induction frames and rejects 421; a count of 0
  // still allows 20.
  if (induction <= kFrameCountFactor * (header_frames + 1) + kFrameCountSlack) return;
  warn_frame_count_mismatch(log, owner, count->first, induction);
  throw ValueError(owner + ": the frame file holds " + std::to_string(frames_in_file) +
                   " frames, far more than the " + std::to_string(count->first) +
                   " induction frames the header describes; check ImageRows and ImageCols");
}

void add_all_frames_records(const std::vector<double>& means,
                            const std::optional<std::vector<Header::TimePoint>>& time_points,
                            const NamedFrameLookup& lookup, OjipFrameMap& frames_by_idx,
                            OjipNameMap& frames_by_name) {
  const size_t n_times = time_points ? time_points->size() : 0;
  // The means decide how many records are made. Surplus time points are ignored, and records
  // beyond the last time point get no time stamp.
  for (size_t i = 0; i < means.size(); ++i) {
    const auto idx = static_cast<int64_t>(i);
    std::optional<int64_t> ts;
    if (i < n_times) ts = (*time_points)[i].time;
    auto it = lookup.find(idx);
    const NamedFrame* e = it == lookup.end() ? nullptr : it->second;
    OjipRecord rec =
        make_ojip_record(ts, means[i], e ? std::optional<std::string>(e->name) : std::nullopt,
                         e ? std::optional<std::string>(e->marker) : std::nullopt);
    // Both maps receive the same shared record, which lets index_of_record find the index of a
    // record taken from the name map.
    frames_by_idx[idx] = rec;
    // If two frames carry the same name, the one with the higher index stays in the name map.
    if (e) frames_by_name[e->name] = rec;
  }
}

PickedFrames::PickedFrames(const FrameStack& frames, const std::vector<size_t>& positions) {
  for (size_t p : positions) {
    // Drops positions beyond the stack and repeats, so a frame that is both base and named, or
    // named twice, is read once.
    if (p < frames.size() && std::find(positions_.begin(), positions_.end(), p) == positions_.end())
      positions_.push_back(p);
  }
  // Runs after the list is complete because find uses an index into positions_ to select from
  // images_.
  images_ = frames.frames(positions_);
}

// The returned pointer refers to an image owned by this object and is valid only while the object
// lives.
const Image* PickedFrames::find(size_t position) const {
  const auto it = std::find(positions_.begin(), positions_.end(), position);
  return it == positions_.end() ? nullptr : &images_[static_cast<size_t>(it - positions_.begin())];
}

std::vector<size_t> image_positions(const std::vector<NamedFrame>& named, bool all_frames_layout) {
  std::vector<size_t> out{0};
  for (size_t k = 1; k <= named.size(); ++k) {
    const int64_t number = named[k - 1].number;
    // In the named-frames layout the order in the list decides the position and the header number
    // is ignored. In the all-frames layout number 7 gives position 8.
    if (!all_frames_layout) {
      out.push_back(k);
    } else if (number >= 0 && number < std::numeric_limits<int64_t>::max()) {
      out.push_back(static_cast<size_t>(number + 1));
    }
  }
  return out;
}

void add_all_frames_named_images(const std::vector<NamedFrame>& named, const PickedFrames& frames,
                                 ImageSet& images) {
  for (const NamedFrame& e : named) {
    // Numbers are not negative; the largest whole number has no frame either.
    if (e.number < 0 || e.number == std::numeric_limits<int64_t>::max()) continue;
    // A null result, as for a file that ends before this frame, leaves the name without an image.
    if (const Image* frame = frames.find(static_cast<size_t>(e.number + 1)))
      images[e.name] = *frame;
  }
}

void log_frame_summary(Logger& log, const std::string& owner, const OjipFrameMap& frames_by_idx,
                       size_t time_points) {
  size_t with_ts = 0, with_mean = 0, both = 0;
  for (const auto& [idx, rec] : frames_by_idx) {
    // A true condition adds 1 and a false one 0. Records are dereferenced without a null test, so
    // the map must not hold null records.
    with_ts += rec->timestamp_us.has_value();
    with_mean += rec->mean.has_value();
    both += rec->timestamp_us && rec->mean;
  }
  log.info(owner + " OJIP frame summary (SaveAllFrames=1): total=" +
           std::to_string(frames_by_idx.size()) + ", valid_timestamp=" + std::to_string(with_ts) +
           ", valid_mean=" + std::to_string(with_mean) + ", plottable=" + std::to_string(both) +
           " (timestamps_and_means length=" + std::to_string(time_points) + ")");
}

}  // namespace vx

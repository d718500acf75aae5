#pragma once
// What the dark- and light-adapted induction builders share: the named
// frames and their lookup, the header's frame count and its checks, the
// records of the all-frames layout and the summary line about them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"
#include "core/logger.h"
#include "core/ordered_map.h"
#include "measurements/induction/ojip_frames.h"

namespace vx {

// A named frame: its number in the header, its name ("F0", "Fs_prime") and
// its step letter ("O", "Fs").
struct NamedFrame {
  int64_t number = 0;
  std::string name;
  std::string marker;
};

// Frame number -> named frame; a number met again takes the later entry.
using NamedFrameLookup = OrderedMap<int64_t, const NamedFrame*>;
NamedFrameLookup named_frame_lookup(const std::vector<NamedFrame>& named);

// The whole number of the first of `keys` that holds one; KeyError
// "<owner>: header has no usable A or B" otherwise.
int64_t required_header_whole(const Header& header, const std::vector<std::string>& keys,
                              const std::string& owner);

// The warning of the all-frames layout when the header's induction frame
// count differs from the number of induction frames in the file.
void warn_frame_count_mismatch(Logger& log, const std::string& owner, int64_t header_frames,
                               int64_t loaded);

// The frames a header describes for the frame file: the base frame, then
// every induction frame (`header_frames`, the all-frames layout) or only the
// `named` ones; held to the largest whole number.
int64_t described_frame_count(bool all_frames_layout, int64_t header_frames, size_t named);

// Before a frame file is read: when the file holds far more frames than the
// header's induction frame count (the first usable of `keys`) describes,
// the mismatch warning and then ValueError. Nothing when the header has no
// count (the builder reports that).
void check_induction_frame_count(const Header& header, const std::vector<std::string>& keys,
                                 const std::string& owner, int64_t frames_in_file, Logger& log);

// The all-frames layout: record i holds mean i, the time of header time
// point i when there is one, and the name and step letter of frame number i.
void add_all_frames_records(const std::vector<double>& means,
                            const std::optional<std::vector<Header::TimePoint>>& time_points,
                            const NamedFrameLookup& lookup, OjipFrameMap& frames_by_idx,
                            OjipNameMap& frames_by_name);

// The frames of a stack that become images, read once and in parallel (a
// stack's frames in a frame file are read only where an image is needed).
class PickedFrames {
 public:
  // The frames at `positions` that the stack has.
  PickedFrames(const FrameStack& frames, const std::vector<size_t>& positions);
  // The frame at `position`, or null when it was not picked.
  const Image* find(size_t position) const;

 private:
  std::vector<size_t> positions_;
  std::vector<Image> images_;
};

// The file positions of the frames the builders make images of: the base
// frame, and the named frames (the k-th at position k in the named-frames
// layout, at number + 1 in the all-frames layout).
std::vector<size_t> image_positions(const std::vector<NamedFrame>& named, bool all_frames_layout);

// The named images of the all-frames layout: the frame at file position
// number + 1 where the file has it.
void add_all_frames_named_images(const std::vector<NamedFrame>& named, const PickedFrames& frames,
                                 ImageSet& images);

// "<owner> OJIP frame summary (SaveAllFrames=1): total=..., valid_timestamp=...,
// valid_mean=..., plottable=... (timestamps_and_means length=...)".
void log_frame_summary(Logger& log, const std::string& owner, const OjipFrameMap& frames_by_idx,
                       size_t time_points);

}  // namespace vx

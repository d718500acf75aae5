#pragma once
// The raw frames a measurement keeps: every frame of its frame file, in file
// order. The frames are held either as images in memory, or in the frame
// file itself, held open: a frame is read into an image only when it is
// asked for, and the sums the induction curves need are read from the
// file's own layout (each frame column after column), without transposing
// a frame. The file is read once when the stack is made, for the sums of
// the frames' samples; a file changed after that is an error, never other
// frames.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"

namespace vx {

// The sum of some samples and how many they are.
struct SampleTally {
  uint64_t sum = 0;
  uint64_t count = 0;
  bool operator==(const SampleTally&) const = default;
};

class FrameStack {
 public:
  FrameStack() = default;
  // Frames held as images, as they are given (shared, not copied).
  FrameStack(std::vector<Image> frames);  // NOLINT: a list of frames is a stack
  FrameStack(std::initializer_list<Image> frames) : FrameStack(std::vector<Image>(frames)) {}

  // The `count` frames of `rows` x `cols` little-endian uint16 samples at
  // the start of the open file `fd` (the stack closes it): every frame is
  // read once, in parallel, for the sum of its samples; the frames stay in
  // the file. `path` names the file in messages. RuntimeError when the file
  // cannot be read.
  static FrameStack of_file(int fd, std::string path, int rows, int cols, size_t count);
  // The same frames read into images, frame after frame in one buffer of
  // the frames' size (each a view of it).
  static std::vector<Image> read_images(int fd, const std::string& path, int rows, int cols,
                                        size_t count);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // Whether the frames are in a frame file rather than images.
  bool in_file() const { return file_ != nullptr; }

  // Frame i as an image: the stored image, or one read from the file.
  Image operator[](size_t i) const;
  Image back() const { return (*this)[size() - 1]; }
  // Frames `indices` as images, read in parallel.
  std::vector<Image> frames(const std::vector<size_t>& indices) const;
  // Every frame as an image, in order.
  std::vector<Image> images() const;
  // The shape (rows, cols) of frame i.
  std::pair<int, int> frame_shape(size_t i) const;

  // Reductions over frames[first ..], frame by frame in parallel; they do
  // not depend on the order of the samples, so a file's frames are read as
  // they lie. Frames must be 2-D uint16 (TypeError otherwise).
  // All samples of each frame (from the sums taken when the file was read
  // where they still describe the frames).
  std::vector<SampleTally> tallies(size_t first) const;
  // The samples where `mask` (2-D, 8-bit, of each frame's shape: ValueError
  // otherwise) is set.
  std::vector<SampleTally> masked_tallies(size_t first, const Image& mask) const;
  // The samples strictly above `level`.
  std::vector<SampleTally> tallies_above(size_t first, double level) const;

  // The rows and columns of a frame of (rows, cols) that a cut keeps.
  using CutRanges = std::function<std::pair<cv::Range, cv::Range>(int rows, int cols)>;
  // Every frame cut to the ranges `ranges` gives for its shape: images are
  // cut into independent copies; frames in a file stay there, cut when
  // they are read.
  FrameStack cut(const CutRanges& ranges) const;

 private:
  struct File;

  std::vector<Image> images_;
  std::shared_ptr<const File> file_;
  cv::Range rows_, cols_;  // of a file's frames: the part the stack holds
};

}  // namespace vx

/*
 * Gets 16-bit frames out of a column-ordered frame file as row-ordered images, or reduces them to
 * a sum and a count per frame. Work is shared out by whole frames, and strips of columns pass
 * through small buffers by positioned reads. A stack on a file points to one shared File record,
 * and its own row and column ranges say which part of each frame it holds, so a cut moves no
 * samples. The record's size, modification time and frame sums are taken when the stack is built,
 * and later reads are compared with them. A stack of images takes its own branch in each method.
 */
#include "capture/frame_stack.h"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <bit>
#include <cerrno>
#include <exception>
#include <mutex>
#include <opencv2/core/utility.hpp>

#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx {
namespace {

// Samples are stored column by column: a frame file's frame is the
// transpose of a cols x rows block. Strips of whole columns are read into a
// buffer that stays in the processor's cache (and, for images, written row
// by row into their place); threads take whole frames.
constexpr int kStripColumns = 64;
// Strips of very many rows (a header whose sizes lie) take fewer columns,
// down to one, so the buffers stay within the file's size. Below the C
// library's mapping bound, so that a buffer costs no page faults.
constexpr size_t kStripBytes = size_t{128} << 10;

// `rows` must be at least 1, since it divides. 1000 rows would fit 65 columns and are held to 64;
// 2048 rows give 32; 100000 rows give 0, raised to 1, so a strip always moves forward. With `cols`
// 0 the upper bound is still 1, which keeps the bounds of the clamp in order.
int strip_columns(int rows, int cols) {
  const size_t fit = kStripBytes / (static_cast<size_t>(rows) * 2);
  return static_cast<int>(std::clamp<size_t>(fit, 1, std::min(kStripColumns, std::max(cols, 1))));
}

// Loops until all `n` bytes are in, because one read may return fewer than asked. pread takes its
// own offset and leaves the descriptor's position alone, so several threads can read through the
// same `fd` at once.
void read_exactly(int fd, const std::string& file, void* buf, size_t n, int64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    // A signal that interrupts the call is no failure: the same piece is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `n` bytes were found; it is raised like a read error, as
    // the loop would otherwise never finish.
    if (got <= 0) throw RuntimeError("Cannot read frame file: '" + file + "'");
    p += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
}

// Little-endian samples as the machine holds them.
void to_native_order(uint16_t* p, size_t n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint16_t>((p[k] >> 8) | (p[k] << 8));
  }
}

// The sum of n samples.
uint64_t sample_sum(const uint16_t* p, size_t n) {
  uint64_t sum = 0;
  size_t k = 0;
#if defined(__SSE2__)
  // Eight samples at a time: their low and their high bytes summed apart
  // into 64-bit lanes (sum of absolute differences against zero).
  const __m128i zero = _mm_setzero_si128();
  // Splitting each sample into bytes lets one instruction add them without overflow. Sample 258 is
  // 0x0102: it adds 2 to the low sums and 1 to the high sums, and 2 + (1 << 8) gives 258 back.
  const __m128i low_bytes = _mm_set1_epi16(0x00ff);
  __m128i low = zero;
  __m128i high = zero;
  for (; k + 8 <= n; k += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    low = _mm_add_epi64(low, _mm_sad_epu8(_mm_and_si128(v, low_bytes), zero));
    high = _mm_add_epi64(high, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
  }
  // The aligned store below needs 16-byte addresses, hence alignas.
  alignas(16) uint64_t l[2];
  alignas(16) uint64_t h[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), low);
  _mm_store_si128(reinterpret_cast<__m128i*>(h), high);
  sum = l[0] + l[1] + ((h[0] + h[1]) << 8);
#endif
  // Takes the last 0 to 7 samples, or all of them where SSE2 is not available.
  for (; k < n; ++k) sum += p[k];
  return sum;
}

// `src` holds w columns, `stride` samples apart; rows 0 .. rows - 1 of each
// go to columns 0 .. w - 1 of the rows of `dst` (`step` samples apart), in
// blocks of 8 x 8.
void transpose_strip(const uint16_t* src, size_t stride, int rows, int w, uint16_t* dst,
                     size_t step) {
  int r0 = 0;
#if defined(__SSE2__)
  for (; r0 + 8 <= rows; r0 += 8) {
    int c = 0;
    for (; c + 8 <= w; c += 8) {
      // First sample of the 8 x 8 block: column c of the strip, row r0. a[j] then holds eight
      // consecutive rows of column c + j.
      const uint16_t* s = src + static_cast<size_t>(c) * stride + r0;
      __m128i a[8];
      for (int j = 0; j < 8; ++j) {
        a[j] =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + static_cast<size_t>(j) * stride));
      }
      // Three rounds of interleaving turn columns into rows. t0 pairs rows 0 to 3 of columns 0 and
      // 1, u0 holds rows 0 and 1 of columns 0 to 3, and out[0] is row 0 of all eight columns. The
      // order of the u values in `out` matters: u0, u1, u2 and u3 carry rows 0-1, 2-3, 4-5 and
      // 6-7.
      const __m128i t0 = _mm_unpacklo_epi16(a[0], a[1]), t1 = _mm_unpackhi_epi16(a[0], a[1]);
      const __m128i t2 = _mm_unpacklo_epi16(a[2], a[3]), t3 = _mm_unpackhi_epi16(a[2], a[3]);
      const __m128i t4 = _mm_unpacklo_epi16(a[4], a[5]), t5 = _mm_unpackhi_epi16(a[4], a[5]);
      const __m128i t6 = _mm_unpacklo_epi16(a[6], a[7]), t7 = _mm_unpackhi_epi16(a[6], a[7]);
      const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
      const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
      const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
      const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
      const __m128i out[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                              _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                              _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                              _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
      for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<size_t>(r0 + i) * step + c),
                         out[i]);
      }
    }
    // Columns left over when w is no multiple of 8, for these eight rows. With w = 20 the blocks
    // cover columns 0 to 15 and this loop 16 to 19.
    for (; c < w; ++c) {
      for (int i = 0; i < 8; ++i) {
        dst[static_cast<size_t>(r0 + i) * step + c] = src[static_cast<size_t>(c) * stride + r0 + i];
      }
    }
  }
#endif
  // The last rows that fill no block of eight, over all w columns. Without SSE2 r0 is still 0 and
  // this loop does the whole strip.
  for (int r = r0; r < rows; ++r) {
    uint16_t* d = dst + static_cast<size_t>(r) * step;
    for (int c = 0; c < w; ++c) d[c] = src[static_cast<size_t>(c) * stride + r];
  }
}

// The pixels of a frame cut to `rows` and `cols`.
int64_t pixels_of(const cv::Range& rows, const cv::Range& cols) {
  return static_cast<int64_t>(rows.size()) * cols.size();
}

// Runs f(i) for i in [0, n) on OpenCV's threads, whole items per thread,
// with a strip buffer of `strip_samples` samples per range; the first
// failure is raised once all have ended. `item_pixels`: the pixels of one.
template <class F>
void for_each_item(size_t n, int64_t item_pixels, size_t strip_samples, F&& f) {
  if (n == 0) return;
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const int64_t pixels = static_cast<int64_t>(n) * item_pixels;
  // The frame index is an int here, so n must fit in one.
  parallel_loop(cv::Range(0, static_cast<int>(n)), pixels, [&](const cv::Range& range) {
    try {
      // One buffer serves all items of the range. It is made inside the try, so that a failed
      // allocation is carried to the caller too. With `strip_samples` 0 the pointer handed to f
      // must not be used.
      std::vector<uint16_t> strip(strip_samples);
      for (int i = range.start; i < range.end; ++i) f(static_cast<size_t>(i), strip.data());
    } catch (...) {
      // Ranges may fail at the same time, so the first one to take the lock keeps its exception. A
      // failure ends the rest of its own range only; other ranges run on.
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void check_frame_type(const Image& frame) {
  if (frame.dtype() != DType::UInt16 || frame.channels() > 1)
    throw TypeError("Induction frames must be 2-D uint16 arrays");
}

// The shape is compared before the depth, so a mask wrong in both ways is reported for its shape.
void check_mask(int rows, int cols, const Image& mask) {
  if (mask.rows() != rows || mask.cols() != cols || mask.channels() != 1)
    throw ValueError("Mask shape " + mask.shape_text() + " does not match frame shape (" +
                     std::to_string(rows) + ", " + std::to_string(cols) + ")");
  if (mask.mat().depth() != CV_8U) throw TypeError("Mask must be a boolean array");
}

// Tallies of an image frame's samples: all, where `mask` is set, or above
// `level` (one of the two at most).
SampleTally image_tally(const Image& frame, const Image* mask, std::optional<double> level) {
  SampleTally t;
  for (int r = 0; r < frame.rows(); ++r) {
    const uint16_t* p = frame.row<uint16_t>(r);
    const uint8_t* m = mask ? mask->row<uint8_t>(r) : nullptr;
    for (int c = 0, c_end = frame.cols(); c < c_end; ++c) {
      // Written as "not above" so that a NaN level, for which each comparison is false, counts no
      // samples.
      if ((m && !m[c]) || (level && !(static_cast<double>(p[c]) > *level))) continue;
      t.sum += p[c];
      ++t.count;
    }
  }
  return t;
}

}  // namespace

// ------------------------------------------------------------- The file

struct FrameStack::File {
  // Owned by this record and closed with it. Stacks cut from one another share the record, so the
  // descriptor stays open until the last of them is gone; a copied record would close it twice.
  int fd = -1;
  std::string path;
  int rows = 0;
  int cols = 0;
  size_t count = 0;
  off_t size = 0;
  struct timespec mtime {};
  std::vector<uint64_t> sums;  // of each frame's samples, when read

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }

  // Widened before multiplying: 50000 x 50000 samples would overflow an int.
  size_t frame_samples() const { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }

  // The file as it was read, or RuntimeError.
  void check_unchanged() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw RuntimeError("Cannot read frame file: '" + path + "'");
    // fstat looks at the open file itself, not at whatever now stands at `path`. Size and
    // modification time, down to the nanosecond field, must both match.
    if (st.st_size != size || st.st_mtim.tv_sec != mtime.tv_sec ||
        st.st_mtim.tv_nsec != mtime.tv_nsec) {
      throw RuntimeError("Frame file changed since it was read: '" + path + "'");
    }
  }

  // Columns [c0, c0 + w) of frame i, each `rows` samples, into `out`.
  void read_columns(size_t i, int c0, int w, uint16_t* out) const {
    // `rows` is the full column height in the file, even for a cut stack, so callers skip to the
    // cut's first row themselves. In frames of 100 x 50, column 3 of frame 2 begins at sample 2 *
    // 5000 + 3 * 100 = 10300, which is byte 20600.
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(w);
    const int64_t offset =
        static_cast<int64_t>((i * frame_samples() + static_cast<size_t>(c0) * rows) * 2);
    read_exactly(fd, path, out, n * 2, offset);
    to_native_order(out, n);
  }
};

// ----------------------------------------------------------- Building

FrameStack::FrameStack(std::vector<Image> frames) : images_(std::move(frames)) {}

FrameStack FrameStack::of_file(int fd, std::string path, int rows, int cols, size_t count) {
  auto file = std::make_shared<File>();
  // From here the record owns the descriptor, so an exception further down closes it.
  file->fd = fd;
  file->path = std::move(path);
  file->rows = rows;
  file->cols = cols;
  file->count = count;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw RuntimeError("Cannot read frame file: '" + file->path + "'");
  // Taken before the samples are read, so that later checks compare with the state from before the
  // sums were made, and a write during the reading can be noticed.
  file->size = st.st_size;
  file->mtime = st.st_mtim;
  // Sized before the threads start: each frame writes its own element, so no lock is needed.
  file->sums.assign(count, 0);
  // Pieces of the file in order: a frame's sum does not depend on where
  // its columns begin.
  const size_t piece = kStripBytes / 2;
  const size_t frame_samples = file->frame_samples();
  for_each_item(count, static_cast<int64_t>(rows) * cols, std::min(piece, frame_samples),
                [&](size_t i, uint16_t* buf) {
                  const int64_t start = static_cast<int64_t>(i * frame_samples * 2);
                  uint64_t sum = 0;
                  for (size_t k = 0; k < frame_samples; k += piece) {
                    // The last piece may be short. A frame of 300 x 400 has 120000 samples, read
                    // as 65536 and then 54464.
                    const size_t n = std::min(piece, frame_samples - k);
                    read_exactly(fd, file->path, buf, n * 2, start + static_cast<int64_t>(k * 2));
                    to_native_order(buf, n);
                    sum += sample_sum(buf, n);
                  }
                  file->sums[i] = sum;
                });
  FrameStack out;
  // The new stack holds whole frames, which lets tallies() answer from the stored sums.
  out.rows_ = cv::Range(0, rows);
  out.cols_ = cv::Range(0, cols);
  out.file_ = std::move(file);
  return out;
}

// `fd` is only read here and stays the caller's to close. The frames share one buffer, so keeping
// a single frame keeps the memory of all of them. The rows of all frames together must fit in an
// int, since they form one matrix.
std::vector<Image> FrameStack::read_images(int fd, const std::string& path, int rows, int cols,
                                           size_t count) {
  if (count == 0) return {};
  // All frames in one buffer, frame after frame; each frame is a view of it.
  cv::Mat all(static_cast<int>(count) * rows, cols, CV_16UC1);
  const int64_t frame_bytes = static_cast<int64_t>(rows) * cols * 2;
  const int columns = strip_columns(rows, cols);
  // Row distance in samples, not bytes, as transpose_strip counts it.
  const size_t step = all.step1();
  for_each_item(
      count, static_cast<int64_t>(rows) * cols,
      static_cast<size_t>(rows) * static_cast<size_t>(columns), [&](size_t i, uint16_t* strip) {
        uint16_t* frame = all.ptr<uint16_t>(static_cast<int>(i) * rows);
        for (int c0 = 0; c0 < cols; c0 += columns) {
          const int w = std::min(columns, cols - c0);
          const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(w);
          read_exactly(fd, path, strip, n * 2,
                       static_cast<int64_t>(i) * frame_bytes + static_cast<int64_t>(c0) * rows * 2);
          to_native_order(strip, n);
          // Strips of one frame land side by side: c0 moves the target to the strip's first
          // column, while `step` leads from row to row.
          transpose_strip(strip, static_cast<size_t>(rows), rows, w, frame + c0, step);
        }
      });
  std::vector<Image> frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const int first = static_cast<int>(i) * rows;
    frames.emplace_back(all.rowRange(first, first + rows), DType::UInt16);
  }
  return frames;
}

// ------------------------------------------------------------ Frames

size_t FrameStack::size() const { return file_ ? file_->count : images_.size(); }

// Frames in a file all have the shape of the current cut; images may differ from one another. An
// index out of range throws in both branches, as IndexError for a file and std::out_of_range for
// images.
std::pair<int, int> FrameStack::frame_shape(size_t i) const {
  if (file_) {
    if (i >= file_->count) throw IndexError("Frame index out of range");
    return {rows_.size(), cols_.size()};
  }
  const Image& f = images_.at(i);
  return {f.rows(), f.cols()};
}

Image FrameStack::operator[](size_t i) const {
  if (!file_) return images_.at(i);
  // Also checks the index, before an offset is computed from it.
  const auto [h, w] = frame_shape(i);
  cv::Mat out(h, w, CV_16UC1);
  if (h == 0 || w == 0) return Image(out, DType::UInt16);
  file_->check_unchanged();
  const int rows = file_->rows;
  const int columns = strip_columns(rows, w);
  std::vector<uint16_t> strip(static_cast<size_t>(rows) * static_cast<size_t>(columns));
  for (int c = 0; c < w; c += columns) {
    const int n = std::min(columns, w - c);
    file_->read_columns(i, cols_.start + c, n, strip.data());
    // Whole columns were read, so the cut's rows are picked here: the start moves down by
    // rows_.start while the stride stays the full column height. For rows 10 to 30 of 100, h is 20
    // and samples 10 to 29 of each column are taken.
    transpose_strip(strip.data() + rows_.start, static_cast<size_t>(rows), h, n,
                    out.ptr<uint16_t>() + c, out.step1());
  }
  return Image(out, DType::UInt16);
}

// Results follow the order of `indices`, and an index given twice is read twice. No strip buffer
// is asked for, because operator[] makes its own.
std::vector<Image> FrameStack::frames(const std::vector<size_t>& indices) const {
  std::vector<Image> out(indices.size());
  for_each_item(indices.size(), pixels_of(rows_, cols_), 0,
                [&](size_t k, uint16_t*) { out[k] = (*this)[indices[k]]; });
  return out;
}

std::vector<Image> FrameStack::images() const {
  std::vector<size_t> all(size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return frames(all);
}

// --------------------------------------------------------- Reductions

std::vector<SampleTally> FrameStack::tallies(size_t first) const {
  // Sizes are unsigned, so size() - first would wrap round for a `first` past the end. Five frames
  // with first = 7 give an empty result.
  const size_t n = size() > first ? size() - first : 0;
  std::vector<SampleTally> out(n);
  if (file_ && rows_.size() == file_->rows && cols_.size() == file_->cols) {
    // Whole frames: the sums taken when the file was read.
    file_->check_unchanged();
    for (size_t k = 0; k < n; ++k) out[k] = {file_->sums[first + k], file_->frame_samples()};
    return out;
  }
  if (file_) {
    // The stored sums cover whole frames and say nothing about a part, so a cut is read again
    // through a mask with each pixel set.
    const Image all =
        Image(cv::Mat(rows_.size(), cols_.size(), CV_8UC1, cv::Scalar(1)), DType::Bool);
    return masked_tallies(first, all);
  }
  // Types are checked for all frames before the threads start, as image_tally reads the rows as
  // uint16 without looking.
  for (size_t k = 0; k < n; ++k) check_frame_type(images_[first + k]);
  for_each_item(n, pixels_of(rows_, cols_), 0, [&](size_t k, uint16_t*) {
    out[k] = image_tally(images_[first + k], nullptr, std::nullopt);
  });
  return out;
}

std::vector<SampleTally> FrameStack::masked_tallies(size_t first, const Image& mask) const {
  const size_t n = size() > first ? size() - first : 0;
  std::vector<SampleTally> out(n);
  if (!file_) {
    for (size_t k = 0; k < n; ++k) {
      check_frame_type(images_[first + k]);
      check_mask(images_[first + k].rows(), images_[first + k].cols(), mask);
    }
    for_each_item(n, pixels_of(rows_, cols_), 0, [&](size_t k, uint16_t*) {
      out[k] = image_tally(images_[first + k], &mask, std::nullopt);
    });
    return out;
  }
  // The mask has the shape of the cut, not of the frame in the file.
  check_mask(rows_.size(), cols_.size(), mask);
  // With an empty cut each frame keeps a tally of zero, and the file is not touched.
  if (n == 0 || mask.empty()) return out;
  // Column c of the mask is row c of its transpose: the mask laid out as
  // the file lays out the frames.
  cv::Mat by_column;
  cv::transpose(mask.mat(), by_column);
  file_->check_unchanged();
  const int rows = file_->rows;
  const int w = cols_.size();
  const int columns = strip_columns(rows, w);
  // Only an uncut frame is read in full, so only then can its samples be compared with the sum
  // stored for it.
  const bool whole = rows_.size() == rows && w == file_->cols;
  for_each_item(
      n, pixels_of(rows_, cols_), static_cast<size_t>(rows) * static_cast<size_t>(columns),
      [&](size_t k, uint16_t* strip) {
        SampleTally t;
        uint64_t all = 0;
        for (int c = 0; c < w; c += columns) {
          const int m = std::min(columns, w - c);
          file_->read_columns(first + k, cols_.start + c, m, strip);
          // Adds every sample of the strip, masked or not, because the stored sum was taken
          // without a mask.
          if (whole) all += sample_sum(strip, static_cast<size_t>(rows) * m);
          for (int j = 0; j < m; ++j) {
            // File positions take the cut's starts, while the mask is indexed from 0. If the cut
            // begins at row 10 and column 20, mask element (0, 0) belongs to sample (10, 20).
            const uint16_t* s = strip + static_cast<size_t>(j) * rows + rows_.start;
            const uint8_t* on = by_column.ptr<uint8_t>(c + j);
            for (int r = 0; r < rows_.size(); ++r) {
              if (!on[r]) continue;
              t.sum += s[r];
              ++t.count;
            }
          }
        }
        // Whole frames read again must add up as they did.
        if (whole && all != file_->sums[first + k]) {
          // The check of size and time ran once, before the loop; this one also catches samples
          // that changed while the frames were being read, if the sum differs.
          throw RuntimeError("Frame file changed since it was read: '" + file_->path + "'");
        }
        out[k] = t;
      });
  return out;
}

// The comparison is strict: at level 100 a sample of 100 is left out and 101 is counted. Unlike
// masked_tallies, this method does not compare what it reads with the stored sums.
std::vector<SampleTally> FrameStack::tallies_above(size_t first, double level) const {
  const size_t n = size() > first ? size() - first : 0;
  std::vector<SampleTally> out(n);
  if (!file_) {
    for (size_t k = 0; k < n; ++k) check_frame_type(images_[first + k]);
    for_each_item(n, pixels_of(rows_, cols_), 0, [&](size_t k, uint16_t*) {
      out[k] = image_tally(images_[first + k], nullptr, level);
    });
    return out;
  }
  if (n == 0 || rows_.empty() || cols_.empty()) return out;
  file_->check_unchanged();
  const int rows = file_->rows;
  const int w = cols_.size();
  const int columns = strip_columns(rows, w);
  for_each_item(n, pixels_of(rows_, cols_),
                static_cast<size_t>(rows) * static_cast<size_t>(columns),
                [&](size_t k, uint16_t* strip) {
                  SampleTally t;
                  for (int c = 0; c < w; c += columns) {
                    const int m = std::min(columns, w - c);
                    file_->read_columns(first + k, cols_.start + c, m, strip);
                    for (int j = 0; j < m; ++j) {
                      const uint16_t* s = strip + static_cast<size_t>(j) * rows + rows_.start;
                      for (int r = 0; r < rows_.size(); ++r) {
                        if (!(static_cast<double>(s[r]) > level)) continue;
                        t.sum += s[r];
                        ++t.count;
                      }
                    }
                  }
                  out[k] = t;
                });
  return out;
}

// --------------------------------------------------------------- Cuts

FrameStack FrameStack::cut(const CutRanges& ranges) const {
  FrameStack out;
  if (file_) {
    const auto [r, c] = ranges(rows_.size(), cols_.size());
    // The record is shared, so the cut stays usable after the stack it came from is gone.
    out.file_ = file_;
    // `ranges` sees the shape of the current cut and answers in its coordinates, so cuts add up:
    // rows 5 to 20 of a stack that holds rows 10 to 50 become rows 15 to 30 of the file.
    out.rows_ = cv::Range(rows_.start + r.start, rows_.start + r.end);
    out.cols_ = cv::Range(cols_.start + c.start, cols_.start + c.end);
    return out;
  }
  out.images_.reserve(images_.size());
  for (const Image& f : images_) {
    // An empty frame is passed on as it is, without asking `ranges`, so frame indices stay the
    // same in the cut stack.
    if (f.empty()) {
      out.images_.push_back(f);
      continue;
    }
    const auto [r, c] = ranges(f.rows(), f.cols());
    if (r.empty() || c.empty()) {
      // Keeps the shape and type of an empty cut, such as 0 x 40, instead of a bare empty matrix.
      out.images_.emplace_back(cv::Mat(r.size(), c.size(), f.mat().type()), f.dtype());
    } else {
      // Without the clone the cut would be a view: writes would reach the source frame, and the
      // whole source buffer would stay in memory.
      out.images_.emplace_back(f.mat()(r, c).clone(), f.dtype());
    }
  }
  return out;
}

}  // namespace vx

/*
 * Encodes an image as a TIFF through libtiff, either into a string or into a file descriptor.
 * RowReader supplies rows from a matrix or from a block-wise source, write_into() sets the tags
 * and passes each row on with its colours in R, G, B order, and libtiff's callbacks carry the
 * bytes to a Sink. The Sink keeps the position, the size and the first write error, so it must
 * outlive the TIFF handle. For a descriptor, the last buffered bytes go out in a final flush once
 * the handle is closed.
 */
#include "core/tiff_codec.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/image.h"

namespace vx {
namespace {

// The file libtiff writes, through its client procedures: in memory, or
// into a file descriptor through a buffer of the bytes written last.
struct Sink {
  // When set, write() works on this string and leaves fd and the buffer unused.
  std::string* bytes = nullptr;  // in memory
  int fd = -1;                   // or into this file
  toff_t pos = 0;
  toff_t size = 0;  // the file's size so far
  // The buffer holds the file's bytes [buffer_at, buffer_at + buffer.size()).
  std::string buffer;
  toff_t buffer_at = 0;
  int error = 0;  // the first write error

  static constexpr size_t kBuffer = size_t{192} << 10;

  // Writes the buffer at its own file offset and empties it. Short writes are continued and
  // interrupted ones repeated. After a failure the buffer stays as it was and the first errno is
  // kept, EIO standing for a write that made no progress. An empty buffer succeeds at once.
  bool flush() {
    size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done,
                                 static_cast<off_t>(buffer_at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error == 0) error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    buffer_at += buffer.size();
    buffer.clear();
    return true;
  }

  tmsize_t write(const void* data, tmsize_t n) {
    const auto* p = static_cast<const char*>(data);
    const size_t count = static_cast<size_t>(n);
    if (bytes) {
      const size_t end = static_cast<size_t>(pos) + count;
      if (pos == bytes->size()) {
        bytes->append(p, count);
      } else {
        // A write behind the end overwrites in place, and one past the end first fills the gap
        // with zero bytes.
        if (end > bytes->size()) bytes->resize(end);
        std::memcpy(bytes->data() + pos, p, count);
      }
    } else {
      // Bytes that do not follow the buffer's go out after it.
      if (pos != buffer_at + buffer.size() && (!buffer.empty() && !flush())) return -1;
      // With 100 bytes buffered from offset 0, a write at offset 4 first sends those 100 out, then
      // starts a new buffer at 4. Overlapping bytes thus reach the file in the order they were
      // written, and the later ones win.
      if (buffer.empty()) buffer_at = pos;
      buffer.append(p, count);
      if (buffer.size() >= kBuffer && !flush()) return -1;
    }
    // The position moves only after success; a failed flush has already returned -1, which libtiff
    // takes as a failed write.
    pos += count;
    size = std::max(size, pos);
    return n;
  }
};

Sink& sink(thandle_t h) { return *static_cast<Sink*>(h); }

// The sink is write-only: a read would see the end of the file.
tmsize_t no_read(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t write_at(thandle_t h, void* data, tmsize_t n) { return sink(h).write(data, n); }

// Moves the position only; nothing is flushed until a write shows that it does not continue the
// buffer. SEEK_END counts from the tracked size, which includes bytes still buffered.
toff_t seek_to(thandle_t h, toff_t offset, int whence) {
  Sink& f = sink(h);
  switch (whence) {
    case SEEK_SET: f.pos = offset; break;
    case SEEK_CUR: f.pos += offset; break;
    case SEEK_END: f.pos = f.size + offset; break;
    default: break;
  }
  return f.pos;
}

// TIFFClose calls this, but the descriptor belongs to the caller and stays open.
int close_nothing(thandle_t) { return 0; }

toff_t size_of(thandle_t h) { return sink(h).size; }

// libtiff's messages go nowhere: a failure shows as a failed call.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct CloseTiff {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

struct FreeOptions {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Raises RuntimeError so that with_write_errors() can replace it with the system error behind it,
// if there was one.
void check(int ok, const char* what) {
  if (!ok) throw RuntimeError(std::string("TIFF encoding failed: ") + what);
}

}  // namespace

namespace {

// A row of B, G, R (, A) pixels of `Sample`-byte samples as R, G, B (, A).
// The sample size is fixed, so each copy is a plain load and store.
template <size_t Sample>
void rgb_from_bgr(const uint8_t* src, uint8_t* dst, int width, int channels) {
  // Source and target must not overlap: the first copy overwrites the target's first sample, which
  // in place would be the blue still to be read.
  const size_t pixel = Sample * static_cast<size_t>(channels);
  for (int x = 0; x < width; ++x) {
    const uint8_t* s = src + static_cast<size_t>(x) * pixel;
    uint8_t* d = dst + static_cast<size_t>(x) * pixel;
    std::memcpy(d, s + 2 * Sample, Sample);
    std::memcpy(d + Sample, s + Sample, Sample);
    std::memcpy(d + 2 * Sample, s, Sample);
    if (channels == 4) std::memcpy(d + 3 * Sample, s + 3 * Sample, Sample);
  }
}

// The file of `pixels` written into `out` (see encode_tiff).
// ValueError unless the encoder takes the matrix.
void check_holdable(const cv::Mat& pixels, TiffCompression compression) {
  // What passes is one channel of any depth handled below except CV_16F, or three or four channels
  // of CV_8U, CV_16U or, uncompressed, CV_32F. write_into() relies on this when it picks the
  // sample size for colour rows.
  const int channels = pixels.channels();
  const int depth = pixels.depth();
  if (pixels.empty() || pixels.dims != 2) throw ValueError("TIFF: an empty or not 2-D image");
  if (channels != 1 && channels != 3 && channels != 4) {
    throw ValueError("TIFF: " + std::to_string(channels) + " channels");
  }
  if (depth == CV_16F) throw ValueError("TIFF: an unsupported element type");
  // Colour rows go through OpenCV's colour conversion there, which takes
  // these depths only.
  if (channels > 1 && depth != CV_8U && depth != CV_16U && depth != CV_32F) {
    throw ValueError("TIFF: colour images of this element type");
  }
  // OpenCV's encoder writes compressed colour floats as LogLuv.
  if (channels > 1 && depth == CV_32F && compression != TiffCompression::None) {
    throw ValueError("TIFF: compressed colour floats");
  }
}

// Rows of the picture being written, in order.
class RowReader {
 public:
  // Only a pointer to the source is kept, so the matrix or row source must outlive the reader.
  // Each constructor sets one of the two pointers, and the other stays null.
  explicit RowReader(const cv::Mat& pixels) : pixels_(&pixels) {}
  explicit RowReader(const TiffRows& rows) : rows_(&rows) {}
  int rows() const { return pixels_ ? pixels_->rows : rows_->rows; }
  int cols() const { return pixels_ ? pixels_->cols : rows_->cols; }
  int type() const { return pixels_ ? pixels_->type() : rows_->type; }
  const uint8_t* row(int y) {
    if (pixels_) return pixels_->ptr<uint8_t>(y);
    // block_ starts with no rows, so the first call always fills it. If a block is 64 rows and the
    // picture has 100, row 0 fetches rows 0 to 63 and row 64 fetches the remaining 36. A returned
    // pointer into the block holds until a row outside it is asked for.
    if (y < block_start_ || y >= block_start_ + block_.rows) {
      const int end = std::min(rows_->rows, y + Image::block_rows(rows_->cols, rows_->type));
      block_.create(end - y, rows_->cols, rows_->type);
      rows_->fill(cv::Range(y, end), block_);
      block_start_ = y;
    }
    return block_.ptr<uint8_t>(y - block_start_);
  }

 private:
  const cv::Mat* pixels_ = nullptr;
  const TiffRows* rows_ = nullptr;
  cv::Mat block_;
  int block_start_ = 0;
};

void write_into(Sink& out, RowReader pixels, TiffCompression compression) {
  // A row source has no matrix to test, so a one-pixel matrix of the same type stands in for the
  // type rules; the real size is tested next.
  check_holdable(cv::Mat(1, 1, pixels.type()), compression);
  if (pixels.rows() <= 0 || pixels.cols() <= 0) {
    throw ValueError("TIFF: an empty or not 2-D image");
  }
  const int channels = CV_MAT_CN(pixels.type());
  const int depth = CV_MAT_DEPTH(pixels.type());
  int bits = 0;
  // The signed integer depths keep this default; the unsigned and floating ones replace it below.
  uint16_t sample_format = SAMPLEFORMAT_INT;
  int tiff_compression = compression == TiffCompression::Lzw ? COMPRESSION_LZW : COMPRESSION_NONE;
  switch (depth) {
    case CV_8U:
      sample_format = SAMPLEFORMAT_UINT;
      bits = 8;
      break;
    case CV_8S: bits = 8; break;
    case CV_16U:
      sample_format = SAMPLEFORMAT_UINT;
      bits = 16;
      break;
    case CV_16S: bits = 16; break;
    case CV_32S:
      bits = 32;
      // 32-bit and 64-bit samples are stored uncompressed even when LZW was asked for, so LZW
      // applies to 8-bit and 16-bit samples.
      tiff_compression = COMPRESSION_NONE;
      break;
    case CV_32F:
      sample_format = SAMPLEFORMAT_IEEEFP;
      bits = 32;
      tiff_compression = COMPRESSION_NONE;
      break;
    case CV_64F:
      sample_format = SAMPLEFORMAT_IEEEFP;
      bits = 64;
      tiff_compression = COMPRESSION_NONE;
      break;
    default: throw ValueError("TIFF: an unsupported element type");
  }
  const int width = pixels.cols();
  const int height = pixels.rows();
  const size_t file_step = static_cast<size_t>(width) * channels * bits / 8;
  // A strip holds as many whole rows as fit in 8192 bytes, but at least one and no more than the
  // picture has. 640 pixels of three 16-bit samples take 3840 bytes, giving 2 rows; a 12000-byte
  // row would give 0 and is raised to 1.
  const int rows_per_strip =
      std::max(1, std::min(height, static_cast<int>((size_t{1} << 13) / file_step)));

  // Declared before the TIFF handle, so it is freed after it.
  std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
  if (!options) throw RuntimeError("TIFF encoding failed: no memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
  // The Sink's address is the handle that libtiff passes back to each callback.
  std::unique_ptr<TIFF, CloseTiff> tif(TIFFClientOpenExt("", "w", &out, no_read, write_at, seek_to,
                                                         close_nothing, size_of, nullptr, nullptr,
                                                         options.get()));
  if (!tif) throw RuntimeError("TIFF encoding failed: cannot open");
  TIFF* t = tif.get();
  check(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width), "width");
  check(TIFFSetField(t, TIFFTAG_IMAGELENGTH, height), "height");
  check(TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits), "bits");
  check(TIFFSetField(t, TIFFTAG_COMPRESSION, tiff_compression), "compression");
  check(
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK),
      "photometric");
  check(TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels), "samples");
  check(TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), "planar");
  check(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip), "strips");
  check(TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sample_format), "format");
  if (tiff_compression == COMPRESSION_LZW) {
    // The predictor tag belongs to the LZW codec, so it can be set only after the compression tag
    // has selected that codec.
    check(TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), "predictor");
  }
  // A row of its own for every write: libtiff may change what it is given.
  const size_t line = static_cast<size_t>(TIFFScanlineSize(t));
  // The row copies below move file_step bytes into a buffer sized from libtiff's own figure, so
  // the two must agree.
  if (line != file_step) throw RuntimeError("TIFF encoding failed: row size");
  std::vector<uint8_t> buffer(line + 32);
  const size_t sample = static_cast<size_t>(bits / 8);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = pixels.row(y);
    if (channels == 1) {
      std::memcpy(buffer.data(), src, line);
    } else if (sample == 1) {
      rgb_from_bgr<1>(src, buffer.data(), width, channels);
    } else if (sample == 2) {
      rgb_from_bgr<2>(src, buffer.data(), width, channels);
    } else {
      // Colour pictures that passed check_holdable() have samples of 1, 2 or 4 bytes, so this is
      // the 32-bit float case.
      rgb_from_bgr<4>(src, buffer.data(), width, channels);
    }
    // A failed row returns -1, which check() would take as success, hence the comparison with 1.
    check(TIFFWriteScanline(t, buffer.data(), static_cast<uint32_t>(y), 0) == 1, "row");
  }
  check(TIFFWriteDirectory(t), "directory");
  // Closes the handle while the Sink still exists, so anything libtiff writes on closing is in the
  // buffer before the caller's final flush.
  tif.reset();
}

// A failed libtiff call after a failed write is that write's failure.
template <class F>
void with_write_errors(Sink& out, F&& f) {
  try {
    f();
  } catch (const RuntimeError&) {
    // libtiff reports only that a call failed. The errno saved by the Sink tells why, such as a
    // full disk, and is thrown as a system_error.
    if (out.error != 0) throw std::system_error(out.error, std::generic_category());
    throw;
  }
}

}  // namespace

// Runs the encoder's own check and turns its refusal into false, so the two cannot disagree;
// nothing is encoded.
bool tiff_can_hold(const cv::Mat& pixels, TiffCompression compression) {
  try {
    check_holdable(pixels, compression);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

std::string encode_tiff(const cv::Mat& pixels, TiffCompression compression) {
  std::string bytes;
  bytes.reserve(pixels.total() * pixels.elemSize() + 4096);
  Sink out;
  out.bytes = &bytes;
  // write_into() looks only at type, rows and columns, so the matrix itself, with its number of
  // dimensions, is checked here first.
  check_holdable(pixels, compression);
  write_into(out, RowReader(pixels), compression);
  return bytes;
}

namespace {

void write_tiff_rows(int fd, RowReader pixels, TiffCompression compression) {
  Sink out;
  out.fd = fd;
  // The buffer is flushed after an append brings it to kBuffer, so it can overshoot by one write;
  // the extra 64 KiB absorbs that without reallocation.
  out.buffer.reserve(Sink::kBuffer + (size_t{64} << 10));
  with_write_errors(out, [&] {
    write_into(out, std::move(pixels), compression);
    // Flushing inside the wrapper lets a failure of the last write also surface as its system
    // error.
    if (!out.flush()) throw RuntimeError("TIFF encoding failed: write");
  });
}

}  // namespace

// The file is written at absolute offsets from 0, so the descriptor must be seekable. Its own
// position does not move, and it is neither truncated nor closed here.
void write_tiff(int fd, const cv::Mat& pixels, TiffCompression compression) {
  check_holdable(pixels, compression);
  write_tiff_rows(fd, RowReader(pixels), compression);
}

// There is no matrix to check beforehand; write_into() tests the type and size before it asks for
// any row.
void write_tiff(int fd, const TiffRows& pixels, TiffCompression compression) {
  write_tiff_rows(fd, RowReader(pixels), compression);
}

}  // namespace vx

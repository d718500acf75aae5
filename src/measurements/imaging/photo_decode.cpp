#include "measurements/imaging/photo_decode.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <jpeglib.h>
// jerror.h needs jpeglib.h first.
#include <jerror.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/logger.h"
#include "core/process_memory.h"
#include "core/regular_file.h"
#include "core/stderr_capture.h"
#include "core/text_form.h"

namespace vx::photo {
namespace {

std::string size_text(int64_t width, int64_t height) {
  return std::to_string(width) + " \u00d7 " + std::to_string(height) + " pixels";
}

// ValueError when a picture of width x height has a side beyond what
// OpenCV reads, more pixels than `max_pixels` or needs more memory than
// the process may take.
void check_size(const std::string& path, int64_t width, int64_t height, int64_t max_pixels) {
  const std::string head = "Image too large: " + path + " is " + size_text(width, height);
  if (width > kMaxPhotoSide || height > kMaxPhotoSide) {
    throw ValueError(head + "; pictures are read up to " + std::to_string(kMaxPhotoSide) +
                     " pixels a side");
  }
  const PhotoMemory memory = photo_memory();
  const int64_t cost = photo_bytes_per_pixel();
  const int64_t by_memory = memory.bytes / cost;
  const int64_t bound = std::min(max_pixels, by_memory);
  if (width <= bound / std::max<int64_t>(height, 1)) return;
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  const std::string mp = " (" + text::fixed(pixels / 1e6, 1) + " megapixels)";
  if (by_memory <= max_pixels) {
    throw ValueError(head + mp + "; analysing it needs " +
                     need_beyond_text(pixels * static_cast<double>(cost), memory));
  }
  throw ValueError(head + mp + "; at most " + std::to_string(max_pixels / 1'000'000) +
                   " megapixels are loaded");
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The picture at `path` for reading, only when it is a regular file (a
// FIFO is refused without waiting for its writer); null otherwise, with
// `reason` saying why.
File open_picture(const std::string& path, std::string& reason) {
  const OpenedFile opened = open_regular_file(path, O_RDONLY);
  if (opened.fd < 0) {
    reason = opened.error ? std::string("the file cannot be opened: ") + std::strerror(opened.error)
             : opened.folder ? std::string("it is a folder")
                             : std::string("it is not a regular file");
    return nullptr;
  }
  File file(::fdopen(opened.fd, "rb"));
  if (!file) {
    reason = std::string("the file cannot be opened: ") + std::strerror(errno);
    ::close(opened.fd);
  }
  return file;
}

File open_picture(const std::string& path) {
  std::string reason;
  return open_picture(path, reason);
}

// ---- JPEG: libjpeg reads the frame header, as OpenCV's decoder does ----

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

bool jpeg_header(std::FILE* file, PictureSize& size, bool* arithmetic = nullptr) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = &jpeg_fail;
  errors.manager.emit_message = &jpeg_quiet;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  size.width = info.image_width;
  size.height = info.image_height;
  if (arithmetic) *arithmetic = info.arith_code;
  jpeg_destroy_decompress(&info);
  return true;
}

// The file's bytes in order, read a block at a time.
class ByteReader {
 public:
  explicit ByteReader(std::FILE* file) : file_(file), buffer_(size_t{64} << 10) {}
  // The next byte; -1 at the end.
  int next() {
    if (at_ == size_ && !fill()) return -1;
    return buffer_[at_++];
  }
  // Passes over `n` bytes; false at the end.
  bool skip(size_t n) {
    while (n > 0) {
      if (at_ == size_ && !fill()) return false;
      const size_t step = std::min(n, size_ - at_);
      at_ += step;
      n -= step;
    }
    return true;
  }
  // Passes over bytes up to the next 0xFF, which is read; false at the end.
  bool to_ff() {
    for (;;) {
      if (at_ == size_ && !fill()) return false;
      const void* ff = std::memchr(buffer_.data() + at_, 0xFF, size_ - at_);
      if (ff) {
        at_ = static_cast<size_t>(static_cast<const uint8_t*>(ff) - buffer_.data()) + 1;
        return true;
      }
      at_ = size_;
    }
  }
  // Where the next byte is in the file.
  int64_t offset() const { return base_ + static_cast<int64_t>(at_); }

 private:
  bool fill() {
    base_ += static_cast<int64_t>(size_);
    size_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    at_ = 0;
    return size_ > 0;
  }
  std::FILE* file_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0, size_ = 0;
  int64_t base_ = 0;  // where the buffer starts in the file
};

struct JpegSegments {
  int64_t scans = 0;
  bool whole = false;  // the end-of-picture marker is there
  bool arithmetic = false;
  int64_t file_bytes = 0;
  // Where the marker after each scan's coded data is (its code byte), in
  // order; for kMaxJpegScans scans and one more (a file of more is refused).
  std::vector<int64_t> coded_data_ends;
};

// Whether a JPEG file is too small for its picture. Huffman code takes a
// bit at least for every block of the first scan. Arithmetic code takes
// next to nothing for a block that repeats the one before it (a picture of
// one colour codes in a few bytes whatever its size), so its bound is what
// a photograph takes: 1 bit per 64 blocks, what coding whether a block's
// first coefficient changes takes (its entropy) when fewer than one block
// in 700 changes. Measured with libjpeg's encoder, a picture of one colour
// takes 0.001 to 0.004 bits a block, a uniform grey with a camera's noise
// of 1 at quality 75 0.05, a smooth gradient at quality 30 1.3, a
// photograph tens.
bool too_small(const JpegSegments& jpeg, const PictureSize& size) {
  const int64_t blocks = ((size.width + 7) / 8) * ((size.height + 7) / 8);
  return jpeg.file_bytes < blocks / (jpeg.arithmetic ? 512 : 8);
}

// The scans (start-of-scan segments) of a JPEG file: its segments walked
// by their lengths to the end of the picture or of the file. Between them
// (a scan's coded data, or stray bytes the decoder passes over too) the
// next marker is looked for as the decoder looks for it: 0xFF 0x00 is a
// byte of coded data, a restart marker part of it. A file that ends before
// its end-of-picture marker (or within a segment) is not whole.
JpegSegments jpeg_segments(std::FILE* file) {
  std::rewind(file);
  ByteReader in(file);
  JpegSegments out;
  if (std::fseek(file, 0, SEEK_END) == 0) out.file_bytes = std::ftell(file);
  std::rewind(file);
  if (in.next() == 0xFF && in.next() == 0xD8) {
    bool in_scan = false;  // coded data follows the last segment
    for (;;) {
      int m = -1;
      while (m < 0 && in.to_ff()) {
        int b = in.next();
        while (b == 0xFF) b = in.next();
        if (b < 0) break;
        if (b != 0x00 && !(b >= 0xD0 && b <= 0xD7)) m = b;
      }
      if (m >= 0 && in_scan && out.scans <= kMaxJpegScans) {
        out.coded_data_ends.push_back(in.offset() - 1);
      }
      in_scan = false;
      if (m == 0xD9) out.whole = true;
      if (m < 0 || m == 0xD9) break;
      if (m == 0x01) continue;  // no length
      const int high = in.next(), low = in.next();
      if (low < 0 || (high << 8 | low) < 2) break;
      if (!in.skip(static_cast<size_t>((high << 8 | low) - 2))) break;
      if (m == 0xDA) {
        ++out.scans;
        in_scan = true;
      }
    }
  }
  std::rewind(file);
  return out;
}

// ---- JPEG decoding: libjpeg with OpenCV's reader's settings, its
// warnings caught ----

// Up to `n` bytes of the file at `at`; fewer at its end or on a failed read.
size_t bytes_at(int fd, int64_t at, JOCTET* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at) + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The decoder's source: the file's bytes as libjpeg's own file source
// hands them, in blocks of its size (its fast Huffman decoder, which takes
// a bad code for a zero without a warning, runs only while a block holds
// enough bytes) and the end-of-picture marker inserted at the file's end
// with its warning; each block's place in the file known.
struct JpegSource {
  jpeg_source_mgr manager{};
  int fd = -1;
  std::vector<JOCTET> buffer = std::vector<JOCTET>(4096);
  const JOCTET* block = nullptr;  // what the decoder reads from
  int64_t block_at = 0;           // where it starts in the file
  int64_t next_at = 0;            // where the next block starts
  JOCTET end[2] = {0xFF, JPEG_EOI};
  // Where the decoder's next byte is in the file.
  int64_t offset() const { return block ? block_at + (manager.next_input_byte - block) : next_at; }
};

void jpeg_source_nothing(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr info) {
  auto* src = reinterpret_cast<JpegSource*>(info->src);
  const size_t n = bytes_at(src->fd, src->next_at, src->buffer.data(), src->buffer.size());
  if (n == 0) {
    if (src->next_at == 0) ERREXIT(info, JERR_INPUT_EMPTY);
    WARNMS(info, JWRN_JPEG_EOF);
    src->block = src->end;
    src->block_at = src->next_at;
    src->manager.next_input_byte = src->end;
    src->manager.bytes_in_buffer = sizeof src->end;
    return TRUE;
  }
  src->block = src->buffer.data();
  src->block_at = src->next_at;
  src->next_at += static_cast<int64_t>(n);
  src->manager.next_input_byte = src->block;
  src->manager.bytes_in_buffer = n;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr info, long n) {
  jpeg_source_mgr& src = *info->src;
  if (n <= 0) return;
  while (static_cast<size_t>(n) > src.bytes_in_buffer) {
    n -= static_cast<long>(src.bytes_in_buffer);
    jpeg_source_fill(info);
  }
  src.next_input_byte += n;
  src.bytes_in_buffer -= static_cast<size_t>(n);
}

void use_jpeg_source(j_decompress_ptr info, JpegSource& src, int fd) {
  src.fd = fd;
  src.manager.init_source = &jpeg_source_nothing;
  src.manager.fill_input_buffer = &jpeg_source_fill;
  src.manager.skip_input_data = &jpeg_source_skip;
  src.manager.resync_to_restart = &jpeg_resync_to_restart;
  src.manager.term_source = &jpeg_source_nothing;
  info->src = &src.manager;
}

// The file's bytes one at a time around a place, a block read at a time.
class FileBytes {
 public:
  explicit FileBytes(int fd) : fd_(fd), buffer_(size_t{64} << 10) {}
  // The byte at `at`; -1 outside the file.
  int at(int64_t at) {
    if (at < 0) return -1;
    if (at < start_ || at >= start_ + static_cast<int64_t>(size_)) {
      // Blocks centred on the byte asked for: walks go either way.
      start_ = std::max<int64_t>(0, at - static_cast<int64_t>(buffer_.size() / 2));
      size_ = bytes_at(fd_, start_, buffer_.data(), buffer_.size());
      if (at >= start_ + static_cast<int64_t>(size_)) return -1;
    }
    return buffer_[static_cast<size_t>(at - start_)];
  }

 private:
  int fd_;
  std::vector<JOCTET> buffer_;
  int64_t start_ = 0;
  size_t size_ = 0;
};

bool restart_marker(int code) { return code >= 0xD0 && code <= 0xD7; }
bool padding_byte(int b) { return b == 0x00 || b == 0xFF; }

// Whether the bytes the decoder passed over before the marker `code` may
// go: stray bytes between two header segments, or bytes of 0x00 and 0xFF
// after a scan's coded data, as cameras pad it. What is left of the coded
// data of a scan the decoder ended early may not, nor anything before a
// restart marker. The decoder counts `counted` bytes passed over: one a
// byte other than 0xFF, one a run of 0xFF bytes (the zero after it is
// another); its source stands at the run of 0xFF bytes of the marker.
bool harmless_stray_bytes(const JpegSource& src, const std::vector<int64_t>& coded_data_ends,
                          int64_t counted, int code) {
  if (restart_marker(code)) return false;
  FileBytes bytes(src.fd);
  int64_t marker = src.offset();
  while (bytes.at(marker) == 0xFF) ++marker;
  if (marker == 0 || bytes.at(marker) != code || bytes.at(marker - 1) != 0xFF) return false;
  if (!std::binary_search(coded_data_ends.begin(), coded_data_ends.end(), marker)) return true;
  int64_t at = marker - 1;
  while (bytes.at(at) == 0xFF) --at;
  for (int64_t n = 0; n < counted; ++n) {
    const int b = bytes.at(at);
    if (!padding_byte(b)) return false;
    --at;
    if (b == 0xFF) {
      while (bytes.at(at) == 0xFF) --at;
    }
  }
  return true;
}

struct JpegDecodeErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  std::string said;      // the decoder's words
  std::string found;     // what our checks found
  bool damaged = false;  // it warned of a premature end or corrupt data
  const JpegSource* source = nullptr;
  const std::vector<int64_t>* coded_data_ends = nullptr;
};

// The warnings that say the pixels decoded are not the file's picture.
bool damage_warning(const JpegDecodeErrors& errors) {
  const jpeg_error_mgr& err = errors.manager;
  switch (err.msg_code) {
    case JWRN_EXTRANEOUS_DATA:
      return !harmless_stray_bytes(*errors.source, *errors.coded_data_ends, err.msg_parm.i[0],
                                   err.msg_parm.i[1]);
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL: return true;
    default: return false;
  }
}

void keep_message(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegDecodeErrors*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  if (errors->said.size() > 4096) return;
  if (!errors->said.empty()) errors->said += "; ";
  errors->said += text;
}

void jpeg_decode_fail(j_common_ptr info) {
  keep_message(info);
  std::longjmp(reinterpret_cast<JpegDecodeErrors*>(info->err)->jump, 1);
}

// Warnings (level -1) are kept; a damage warning ends the decoding at once.
void jpeg_decode_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* errors = reinterpret_cast<JpegDecodeErrors*>(info->err);
  keep_message(info);
  if (damage_warning(*errors)) {
    errors->damaged = true;
    std::longjmp(errors->jump, 1);
  }
}

// Whether every coefficient of every component of a progressive file has
// all its bits once its scans are read: a file whose later scans are
// missing (cut short, its end marker after the cut) is not whole.
bool progression_complete(const jpeg_decompress_struct& info) {
  for (int ci = 0; ci < info.num_components; ++ci) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (info.coef_bits[ci][k] != 0) return false;
    }
  }
  return true;
}

// Whether rows `first` to the end of `picture` are all of one colour.
bool one_colour_from(const cv::Mat& picture, int first) {
  if (first >= picture.rows) return true;
  const size_t pixel = picture.elemSize();
  const uint8_t* colour = picture.ptr(first);
  for (int y = first; y < picture.rows; ++y) {
    const uint8_t* row = picture.ptr(y);
    for (int x = 0; x < picture.cols; ++x) {
      if (std::memcmp(row + static_cast<size_t>(x) * pixel, colour, pixel) != 0) return false;
    }
  }
  return true;
}

// OpenCV's reader converts CMYK (as an Adobe file stores it, inverted) so.
void cmyk_to_bgr(const uint8_t* cmyk, uint8_t* bgr, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[2] = static_cast<uint8_t>(k - ((255 - cmyk[0]) * k >> 8));
    bgr[1] = static_cast<uint8_t>(k - ((255 - cmyk[1]) * k >> 8));
    bgr[0] = static_cast<uint8_t>(k - ((255 - cmyk[2]) * k >> 8));
  }
}

struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegDecodeErrors errors{};
  JpegSource source;
  bool created = false;
  std::vector<uint8_t> cmyk_rows;  // CMYK rows before they are converted
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Decodes the JPEG file into `out` as OpenCV's reader does with its
// depth and channels unchanged: one channel for a grey file, else blue,
// green, red. False (`out` empty) when libjpeg fails or warns of damage,
// or its arithmetic decoder runs out of coded data.
bool decode_jpeg(std::FILE* file, const JpegSegments& segments, JpegDecoder& d, cv::Mat& out) {
  d.info.err = jpeg_std_error(&d.errors.manager);
  d.errors.manager.error_exit = &jpeg_decode_fail;
  d.errors.manager.emit_message = &jpeg_decode_message;
  d.errors.source = &d.source;
  d.errors.coded_data_ends = &segments.coded_data_ends;
  if (setjmp(d.errors.jump)) {
    out.release();
    return false;
  }
  jpeg_create_decompress(&d.info);
  d.created = true;
  use_jpeg_source(&d.info, d.source, ::fileno(file));
  jpeg_read_header(&d.info, TRUE);
  const bool cmyk = d.info.num_components == 4;
  const bool colour = d.info.num_components > 1;
  d.info.out_color_space = cmyk ? JCS_CMYK : colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
  // A file of many scans is read whole here, before any row is made.
  jpeg_start_decompress(&d.info);
  if (d.info.progressive_mode && !progression_complete(d.info)) {
    d.errors.found = "The JPEG file's scans end before every coefficient of its picture is read";
    return false;
  }
  const int width = static_cast<int>(d.info.output_width);
  const int height = static_cast<int>(d.info.output_height);
  out.create(height, width, colour ? CV_8UC3 : CV_8UC1);
  const int batch = std::max(1, d.info.rec_outbuf_height);
  if (cmyk) d.cmyk_rows.resize(static_cast<size_t>(width) * 4 * static_cast<size_t>(batch));
  // The arithmetic decoder takes a marker met in the coded data for its
  // end and decodes the rest from zeros without a warning, as its encoder
  // leaves out the zero bytes that end the code: the code of a picture
  // whose last rows are all of one colour ends so. Met with rows of blocks
  // still to decode (restart markers aside), every row of blocks but the
  // next must be of one colour; otherwise the coded data ends before the
  // picture does.
  const bool may_run_out = d.info.arith_code && !jpeg_has_multiple_scans(&d.info);
  int64_t ran_out_at = -1;  // the rows of blocks decoded when it was met
  JSAMPROW rows[16];
  while (d.info.output_scanline < d.info.output_height) {
    const int first = static_cast<int>(d.info.output_scanline);
    const int n = std::min({batch, 16, height - first});
    for (int i = 0; i < n; ++i) {
      rows[i] = cmyk ? d.cmyk_rows.data() + static_cast<size_t>(i) * width * 4 : out.ptr(first + i);
    }
    const auto read =
        static_cast<int>(jpeg_read_scanlines(&d.info, rows, static_cast<JDIMENSION>(n)));
    if (cmyk) {
      for (int i = 0; i < read; ++i) {
        cmyk_to_bgr(rows[i], out.ptr(first + i), static_cast<size_t>(width));
      }
    }
    const int marker = d.info.unread_marker;
    if (may_run_out && ran_out_at < 0 && marker != 0 && !restart_marker(marker) &&
        d.info.input_iMCU_row < d.info.total_iMCU_rows) {
      ran_out_at = d.info.input_iMCU_row;
    }
  }
  jpeg_finish_decompress(&d.info);
  const int64_t block_rows = int64_t{d.info.max_v_samp_factor} * DCTSIZE;
  if (ran_out_at >= 0 && !one_colour_from(out, static_cast<int>(std::min<int64_t>(
                                                   height, (ran_out_at + 1) * block_rows)))) {
    d.errors.found = "The JPEG file's coded data ends in row " + std::to_string(ran_out_at) +
                     " of its " + std::to_string(d.info.total_iMCU_rows) + " rows of blocks";
    return false;
  }
  return true;
}

// ---- PNG: the chunks walked, libpng reads the header chunk ----

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

uint32_t big_endian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Bytes the zlib stream of `length` bytes at the file's position holds once
// inflated, counted without keeping them; counting stops past `limit`.
uint64_t inflated_size(std::FILE* file, uint64_t length, uint64_t limit, std::vector<uint8_t>& in,
                       std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  uint64_t total = 0;
  int status = Z_OK;
  while (length > 0 && status == Z_OK && total <= limit) {
    const size_t n = std::fread(in.data(), 1, std::min<uint64_t>(length, in.size()), file);
    if (n == 0) break;
    length -= n;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && status == Z_OK && total <= limit) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      total += out.size() - z.avail_out;
      if (status == Z_BUF_ERROR) status = Z_OK;
      if (z.avail_out != 0 && z.avail_in == 0) break;
    }
  }
  inflateEnd(&z);
  return total;
}

// Where the compressed text of a zTXt, iTXt or iCCP chunk of `length` bytes
// starts in its data, read from the file's position; none when the chunk
// holds no compressed text. Before it: the keyword and its zero and the
// compression method; in an iTXt chunk the compression flag comes before
// the method, and the language tag and the translated keyword, each ended
// by a zero, after it.
std::optional<uint64_t> compressed_text_start(std::FILE* file, const uint8_t* type, uint64_t length,
                                              std::vector<uint8_t>& buffer) {
  const bool itxt = std::memcmp(type, "iTXt", 4) == 0;
  std::optional<uint64_t> keyword_end;  // where the keyword's zero is
  int later_zeros = 0;                  // iTXt: zeros after the method
  for (uint64_t at = 0; at < length;) {
    const size_t n =
        std::fread(buffer.data(), 1, std::min<uint64_t>(length - at, buffer.size()), file);
    if (n == 0) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t pos = at + i;
      const uint8_t c = buffer[i];
      if (!keyword_end) {
        if (c != 0) continue;
        keyword_end = pos;
        if (!itxt) return pos + 2;
      } else if (pos == *keyword_end + 1) {
        if (c == 0) return std::nullopt;  // the text is not compressed
      } else if (pos > *keyword_end + 2 && c == 0 && ++later_zeros == 2) {
        return pos + 1;
      }
    }
    at += n;
  }
  return std::nullopt;
}

// The chunks of a PNG file, walked by their lengths up to IEND.
struct PngChunks {
  bool fit = true;         // every chunk ends within the file
  int64_t compressed = 0;  // zTXt, iTXt with compressed text, iCCP
  uint64_t inflated = 0;   // their bytes once decompressed (counted to a bound)
};

// libpng (here and in OpenCV's decoder) allocates a chunk's stated length
// before reading it, and every reader of the file (the decoder, Exiv2, the
// text reader) decompresses its text: both are known before any of them
// runs.
PngChunks png_chunks(std::FILE* file) {
  PngChunks out;
  if (std::fseek(file, 0, SEEK_END) != 0) return {false};
  const long end = std::ftell(file);
  long at = 8;
  uint8_t head[8];
  std::vector<uint8_t> in(size_t{64} << 10), inflated(size_t{64} << 10);
  const auto limit = static_cast<uint64_t>(kMaxPngTextBytes);
  while (std::fseek(file, at, SEEK_SET) == 0 && std::fread(head, 1, 8, file) == 8) {
    const uint64_t length = big_endian32(head);
    // Its data and its CRC.
    if (length + 4 > static_cast<uint64_t>(end - at) - 8) {
      out.fit = false;
      break;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    const bool text = std::memcmp(head + 4, "zTXt", 4) == 0 ||
                      std::memcmp(head + 4, "iTXt", 4) == 0 ||
                      std::memcmp(head + 4, "iCCP", 4) == 0;
    // Past either bound the file is refused: the rest is only walked.
    const bool within = out.compressed <= kMaxPngTextChunks && out.inflated <= limit;
    if (text && within) {
      const std::optional<uint64_t> start = compressed_text_start(file, head + 4, length, in);
      if (start && *start < length) {
        ++out.compressed;
        if (std::fseek(file, at + 8 + static_cast<long>(*start), SEEK_SET) == 0) {
          out.inflated += inflated_size(file, length - *start, limit - out.inflated, in, inflated);
        }
      }
    }
    at += static_cast<long>(length) + 12;
  }
  std::rewind(file);
  return out;
}

// ValueError unless the file's compressed text is within its bounds.
void check_png_text(const std::string& path, const PngChunks& chunks) {
  if (chunks.compressed > kMaxPngTextChunks) {
    throw ValueError("PNG text too large: " + path + " holds " + std::to_string(chunks.compressed) +
                     " compressed text chunks (zTXt, iTXt, iCCP); at most " +
                     std::to_string(kMaxPngTextChunks) + " are read");
  }
  if (chunks.inflated > static_cast<uint64_t>(kMaxPngTextBytes)) {
    throw ValueError("PNG text too large: " + path + " holds more than " +
                     std::to_string(kMaxPngTextBytes >> 20) +
                     " MB of compressed text (zTXt, iTXt, iCCP chunks), the most that is read");
  }
}

bool png_header(std::FILE* file, PictureSize& size) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_quiet);
  if (!png) return false;
  set_png_limits(png);
  // The header chunks only: text and colour profiles are passed over, not
  // decompressed.
  static const png_byte kSkipped[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0,
                                      'i', 'T', 'X', 't', 0, 'i', 'C', 'C', 'P', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 4);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_read_info(png, info);
    size.width = png_get_image_width(png, info);
    size.height = png_get_image_height(png, info);
    ok = true;
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return ok;
}

// ---- TIFF and BMP: the few header fields, read here ----
// (libtiff's headers are not installed; the decoded size is checked again.)

uint64_t number(const uint8_t* p, size_t n, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v |= static_cast<uint64_t>(p[big_endian ? n - 1 - i : i]) << (8 * i);
  }
  return v;
}

bool read_at(std::FILE* file, uint64_t offset, uint8_t* out, size_t n) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<long>::max())) return false;
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
         std::fread(out, 1, n, file) == n;
}

// ImageWidth (256) and ImageLength (257) of the first directory, which is
// the picture OpenCV's reader decodes; classic and big TIFF. The first of
// repeated entries counts.
bool tiff_header(std::FILE* file, const uint8_t* head, PictureSize& size) {
  const bool big_endian = head[0] == 'M';
  const bool big_tiff = number(head + 2, 2, big_endian) == 43;
  uint8_t buf[16] = {};
  uint64_t directory = 0;
  if (big_tiff) {
    if (!read_at(file, 8, buf, 8)) return false;
    directory = number(buf, 8, big_endian);
  } else {
    directory = number(head + 4, 4, big_endian);
  }
  const size_t count_bytes = big_tiff ? 8 : 2;
  const size_t entry_bytes = big_tiff ? 20 : 12;
  if (!read_at(file, directory, buf, count_bytes)) return false;
  const uint64_t entries = std::min<uint64_t>(number(buf, count_bytes, big_endian), 65535);
  bool width = false, height = false;
  for (uint64_t i = 0; i < entries && !(width && height); ++i) {
    uint8_t e[20] = {};
    if (!read_at(file, directory + count_bytes + i * entry_bytes, e, entry_bytes)) return false;
    const uint64_t tag = number(e, 2, big_endian);
    if (tag != 256 && tag != 257) continue;
    // A repeated tag is ignored, as libtiff ignores it: the first one holds.
    if (tag == 256 ? width : height) continue;
    const uint64_t type = number(e + 2, 2, big_endian);
    const uint8_t* value = e + (big_tiff ? 12 : 8);
    uint64_t v = 0;
    if (type == 3) {
      v = number(value, 2, big_endian);  // SHORT
    } else if (type == 4) {
      v = number(value, 4, big_endian);  // LONG
    } else if (type == 16 && big_tiff) {
      v = number(value, 8, big_endian);  // LONG8
    } else {
      return false;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    (tag == 256 ? size.width : size.height) = static_cast<int64_t>(v);
    (tag == 256 ? width : height) = true;
  }
  return width && height;
}

// The info header's width and height: 16-bit in the old 12-byte header,
// 32-bit (a negative height: rows top to bottom) in the others.
bool bmp_header(std::FILE* file, PictureSize& size) {
  uint8_t h[26] = {};
  if (!read_at(file, 0, h, sizeof h)) return false;
  const uint64_t header_size = number(h + 14, 4, false);
  if (header_size == 12) {
    size.width = static_cast<int64_t>(number(h + 18, 2, false));
    size.height = static_cast<int64_t>(number(h + 20, 2, false));
  } else {
    size.width = static_cast<int32_t>(number(h + 18, 4, false));
    const auto height = static_cast<int32_t>(number(h + 22, 4, false));
    size.height = height < 0 ? -static_cast<int64_t>(height) : height;
  }
  return size.width > 0 && size.height > 0;
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Skips the data blocks that follow an extension's first block.
bool skip_blocks(GifFileType* gif, GifByteType* block) {
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// The first image of the file drawn on its logical screen.
cv::Mat draw_first_image(GifFileType* gif, int transparent, const std::string& path,
                         int64_t max_pixels) {
  const GifImageDesc& d = gif->Image;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || d.Width <= 0 || d.Height <= 0) return {};
  // The frame's own rectangle is decoded line by line; the screen is drawn.
  check_size(path, d.Width, d.Height, max_pixels);
  const int width = gif->SWidth > 0 ? gif->SWidth : d.Left + d.Width;
  const int height = gif->SHeight > 0 ? gif->SHeight : d.Top + d.Height;
  check_size(path, width, height, max_pixels);
  cv::Mat canvas = cv::Mat::zeros(height, width, CV_8UC3);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));

  auto draw_line = [&](int y) {
    if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
    const int row = d.Top + y;
    if (row < 0 || row >= height) return true;
    uint8_t* out = canvas.ptr<uint8_t>(row);
    for (int x = 0; x < d.Width; ++x) {
      const int col = d.Left + x;
      const int index = line[static_cast<size_t>(x)];
      if (col < 0 || col >= width || index == transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      out[3 * col] = c.Blue;
      out[3 * col + 1] = c.Green;
      out[3 * col + 2] = c.Red;
    }
    return true;
  };
  if (d.Interlace) {
    static const int start[] = {0, 4, 2, 1};
    static const int step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < d.Height; y += step[pass]) {
        if (!draw_line(y)) return {};
      }
    }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (!draw_line(y)) return {};
    }
  }
  return canvas;
}

// OpenCV's image reader, from its codec library loaded when the first
// photograph is read: that library brings a hundred and more others (GDAL
// and its formats), whose loading would slow every start of the program.
cv::Mat opencv_imread(const std::string& path, int flags) {
  using Imread = cv::Mat (*)(const std::string&, int);
  static const Imread imread = []() -> Imread {
    void* library = ::dlopen(VX_OPENCV_IMGCODECS, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    // cv::imread(const cv::String&, int); cv::String is std::string.
    return reinterpret_cast<Imread>(
        ::dlsym(library, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"));
  }();
  if (!imread) throw RuntimeError("OpenCV's image codecs (" VX_OPENCV_IMGCODECS ") are missing");
  // The reader prints its failures (the path as it is) on std::cerr; the
  // caller says why a picture cannot be read, the log keeps OpenCV's words.
  const StderrCapture opencv_says;
  cv::Mat read = imread(path, flags);
  if (!opencv_says.text().empty()) {
    std::string said = opencv_says.text();
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    logger.debug("OpenCV's image reader: " + said);
  }
  return read;
}

// The netpbm header (P1 to P6): the magic number, then width and height as
// decimal numbers between white space and "#" comments; a PAM file (P7)
// names them WIDTH and HEIGHT on lines of their own.
bool pnm_header(std::FILE* file, const uint8_t* head, PictureSize& size) {
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  size_t pos = 2;
  const auto next_word = [&]() -> std::string {
    for (;;) {
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      if (pos < text.size() && text[pos] == '#') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    const size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return text.substr(start, pos - start);
  };
  const auto whole = [](const std::string& word, int64_t& out) {
    if (word.empty() || word.size() > 12) return false;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
    }
    out = std::stoll(word);
    return true;
  };
  if (head[1] != '7') return whole(next_word(), size.width) && whole(next_word(), size.height);
  bool width = false, height = false;
  for (std::string word = next_word(); !word.empty() && word != "ENDHDR"; word = next_word()) {
    if (word == "WIDTH") width = whole(next_word(), size.width);
    if (word == "HEIGHT") height = whole(next_word(), size.height);
  }
  return width && height;
}

}  // namespace

namespace {

bool gif_signature(const uint8_t* head) {
  return std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0;
}

}  // namespace

bool is_gif(const std::string& path) {
  const File file = open_picture(path);
  uint8_t sig[6] = {};
  return file && std::fread(sig, 1, sizeof sig, file.get()) == sizeof sig && gif_signature(sig);
}

cv::Mat read_gif(const std::string& path, int64_t max_pixels) {
  const OpenedFile opened = open_regular_file(path, O_RDONLY);
  if (opened.fd < 0) return {};
  int error = 0;
  // giflib owns the descriptor from here, also when it fails.
  GifFileType* gif = DGifOpenFileHandle(opened.fd, &error);
  if (!gif) return {};
  GifCloser closer{gif};
  check_size(path, gif->SWidth, gif->SHeight, max_pixels);
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return {};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return {};
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      if (!skip_blocks(gif, block)) return {};
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return {};
      return draw_first_image(gif, transparent, path, max_pixels);
    } else if (type == TERMINATE_RECORD_TYPE) {
      return {};
    }
  }
}

namespace {

enum class Format { None, Jpeg, Png, Tiff, Bmp, Netpbm };

const char* format_name(Format f) {
  switch (f) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Tiff: return "TIFF";
    case Format::Bmp: return "BMP";
    case Format::Netpbm: return "netpbm";
    case Format::None: break;
  }
  return "picture";
}

// What the start of a file says: its format, the size its header states
// (when it can be read), for a PNG file its chunks and for a JPEG file the
// number of its scans and whether it is whole (when `scans` is asked).
struct Header {
  Format format = Format::None;
  std::optional<PictureSize> size;
  PngChunks png;
  JpegSegments jpeg;
};

Header read_header(std::FILE* file, bool scans = false) {
  Header h;
  uint8_t head[8] = {};
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return h;
  std::rewind(file);
  PictureSize size;
  bool ok = false;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    h.format = Format::Jpeg;
    bool arithmetic = false;
    ok = jpeg_header(file, size, &arithmetic);
    if (ok && scans) {
      h.jpeg = jpeg_segments(file);
      h.jpeg.arithmetic = arithmetic;
    }
  } else if (png_sig_cmp(head, 0, 8) == 0) {
    h.format = Format::Png;
    h.png = png_chunks(file);
    ok = h.png.fit && png_header(file, size);
  } else if ((std::memcmp(head, "II", 2) == 0 && (head[2] == 42 || head[2] == 43) &&
              head[3] == 0) ||
             (std::memcmp(head, "MM", 2) == 0 && head[2] == 0 &&
              (head[3] == 42 || head[3] == 43))) {
    h.format = Format::Tiff;
    ok = tiff_header(file, head, size);
  } else if (head[0] == 'B' && head[1] == 'M') {
    h.format = Format::Bmp;
    ok = bmp_header(file, size);
  } else if (head[0] == 'P' && head[1] >= '1' && head[1] <= '7') {
    h.format = Format::Netpbm;
    ok = pnm_header(file, head, size);
  }
  if (ok) h.size = size;
  return h;
}

[[noreturn]] void unreadable(const std::string& path, const std::string& reason) {
  throw ValueError("Failed to load image from " + path + ": " + reason);
}

const char* const kDamaged = " (the file is damaged or cut short)";

}  // namespace

void set_png_limits(png_struct_def* png) {
  // libpng keeps two chunks fewer than the number it is given.
  png_set_chunk_cache_max(png, static_cast<png_uint_32>(kMaxPngTextChunks + 2));
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(kMaxPngTextBytes));
}

void check_png_text(const std::string& path) {
  const File file = open_picture(path);
  if (!file) return;
  uint8_t head[8] = {};
  if (std::fread(head, 1, sizeof head, file.get()) != sizeof head || png_sig_cmp(head, 0, 8)) {
    return;
  }
  check_png_text(path, png_chunks(file.get()));
}

PhotoMemory photo_memory() { return memory_at_hand(kMaxPhotoBytes, "a photograph may take"); }

namespace {
std::atomic<int64_t> bytes_per_pixel{kPhotoBytesPerPixel};
}  // namespace

int64_t photo_bytes_per_pixel() { return bytes_per_pixel; }

void set_photo_bytes_per_pixel(int64_t bytes) { bytes_per_pixel = std::max<int64_t>(bytes, 1); }

std::string analysis_memory_text(int64_t width, int64_t height) {
  return gigabytes_text(static_cast<double>(width) * static_cast<double>(height) *
                        static_cast<double>(photo_bytes_per_pixel()));
}

std::optional<PictureSize> header_size(const std::string& path) {
  const File file = open_picture(path);
  if (!file) return std::nullopt;
  return read_header(file.get()).size;
}

cv::Mat read_unchanged(const std::string& path, int64_t max_pixels) {
  std::string reason;
  const File file = open_picture(path, reason);
  if (!file) unreadable(path, reason);
  uint8_t head[6] = {};
  const bool gif =
      std::fread(head, 1, sizeof head, file.get()) == sizeof head && gif_signature(head);
  if (gif) {
    cv::Mat read = read_gif(path, max_pixels);
    if (read.empty()) unreadable(path, std::string("its GIF data cannot be decoded") + kDamaged);
    return read;
  }
  std::rewind(file.get());
  const Header h = read_header(file.get(), /*scans=*/true);
  if (h.format == Format::None) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == 0 && !ec) unreadable(path, "the file is empty");
    unreadable(path, "it is not a JPEG, PNG, TIFF, BMP, GIF or netpbm picture");
  }
  if (!h.size) {
    unreadable(path,
               std::string("its ") + format_name(h.format) + " header cannot be read" + kDamaged);
  }
  check_size(path, h.size->width, h.size->height, max_pixels);
  if (h.format == Format::Png) check_png_text(path, h.png);
  if (h.jpeg.scans > kMaxJpegScans) {
    throw ValueError("JPEG of too many scans: " + path + " holds " + std::to_string(h.jpeg.scans) +
                     " scans; at most " + std::to_string(kMaxJpegScans) + " are read");
  }
  const std::string undecodable =
      std::string("its ") + format_name(h.format) + " data cannot be decoded" + kDamaged;
  cv::Mat read;
  if (h.format == Format::Jpeg) {
    // A file that ends before its picture does is refused before any of
    // it is decoded (its header may claim gigabytes).
    if (!h.jpeg.whole) {
      logger.debug("The JPEG file ends before its end-of-picture marker");
      unreadable(path, undecodable);
    }
    if (too_small(h.jpeg, *h.size)) {
      logger.debug("The JPEG file's " + std::to_string(h.jpeg.file_bytes) +
                   " bytes are fewer than its picture of " +
                   size_text(h.size->width, h.size->height) + " takes");
      unreadable(path, undecodable);
    }
    try {
      JpegDecoder decoder;
      const bool decoded = decode_jpeg(file.get(), h.jpeg, decoder, read);
      if (!decoder.errors.said.empty()) logger.debug("libjpeg: " + decoder.errors.said);
      if (!decoder.errors.found.empty()) logger.debug(decoder.errors.found);
      if (!decoded) read.release();
    } catch (const cv::Exception& e) {
      if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
      throw;
    }
    if (read.empty()) unreadable(path, undecodable);
  } else {
    try {
      read = opencv_imread(path, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
      if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
      // OpenCV's own checks, in its words: the reason is said plainly below.
      read.release();
    }
    if (read.empty()) unreadable(path, undecodable);
  }
  // What was decoded, should it differ from the header.
  check_size(path, read.cols, read.rows, max_pixels);
  return read;
}

}  // namespace vx::photo

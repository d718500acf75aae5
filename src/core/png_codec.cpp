#include "core/png_codec.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/parallel_loops.h"

namespace vx {
namespace {

// Rows are compressed in strips of about this many bytes, in parallel; each
// strip ends on a byte boundary (a sync flush), so that the strips joined
// are one zlib stream. A strip starts with an empty window: the file grows
// by a few bytes a strip.
constexpr size_t kStripBytes = size_t{128} << 10;

// Never destroyed: a writer may still be encoding while the program exits.
tbb::task_arena& strip_arena() {
  static tbb::task_arena* arena = new tbb::task_arena();
  return *arena;
}

// pHYs value: pixels per metre, 0 when out of range.
uint32_t pixels_per_metre(double dpi) {
  const double ppm = std::round(dpi / 0.0254);
  return ppm >= 1 && ppm < 4294967295.0 ? static_cast<uint32_t>(ppm) : 0;
}

// The colour type of the file's header: grey, RGB or RGBA.
uint8_t png_color_type(int channels) {
  switch (channels) {
    case 1: return 0;
    case 3: return 2;
    case 4: return 6;
    default:
      throw ValueError("PNG encoding takes 1, 3 or 4 channels, not " + std::to_string(channels));
  }
}

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// One chunk: length, type, data, and the CRC-32 of type and data.
void put_chunk(std::string& out, const char (&type)[5], const uint8_t* data, size_t size) {
  put_u32(out, static_cast<uint32_t>(size));
  out.append(type, 4);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  uint32_t crc = libdeflate_crc32(0, type, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);  // a null buffer restarts it
  put_u32(out, crc);
}

// The signature, IHDR and, with a resolution, pHYs.
void put_head(std::string& out, int width, int height, int channels, int bit_depth,
              std::optional<double> dpi) {
  out.append("\x89PNG\r\n\x1a\n", 8);
  uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (24 - 8 * i));
  }
  ihdr[8] = static_cast<uint8_t>(bit_depth);
  ihdr[9] = png_color_type(channels);  // compression, filter method and interlace stay 0
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  if (dpi) {
    const uint32_t v = pixels_per_metre(*dpi);
    uint8_t phys[9] = {};
    for (int i = 0; i < 4; ++i) phys[i] = phys[4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    phys[8] = 1;  // the unit is the metre
    put_chunk(out, "pHYs", phys, sizeof phys);
  }
}

constexpr size_t kHeadBytes = 8 + 25 + 21;  // signature, IHDR, pHYs
constexpr size_t kChunkBytes = 12;          // length, type and CRC

uint8_t filter_type(PngFilter f) {
  switch (f) {
    case PngFilter::None: return 0;
    case PngFilter::Sub: return 1;
    case PngFilter::Up: return 2;
    case PngFilter::Paeth: return 4;
  }
  return 0;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Row r of the picture in the file's sample order: R, G, B (A), 16-bit
// samples big-endian.
void file_row(const PngRows& rows, int r, uint8_t* out) {
  const uint8_t* in = rows.data + static_cast<size_t>(r) * rows.stride;
  const size_t width = static_cast<size_t>(rows.width);
  const int bytes = rows.bit_depth / 8;
  const int in_pixel = (rows.channels + (rows.drop_fourth ? 1 : 0)) * bytes;
  const int out_pixel = rows.channels * bytes;
  const bool swap16 = bytes == 2 && std::endian::native == std::endian::little;
  if (!rows.bgr && !rows.drop_fourth && !swap16) {
    std::memcpy(out, in, width * static_cast<size_t>(out_pixel));
    return;
  }
  // The 8-bit layouts pictures and figures come in, pixel by pixel with
  // fixed strides (the loop below looks the layout up for every sample).
  if (bytes == 1 && rows.channels >= 3) {
    const int r_at = rows.bgr ? 2 : 0, b_at = rows.bgr ? 0 : 2;
    if (rows.channels == 3 && rows.drop_fourth) {
      size_t c = 0;
      if (rows.bgr && std::endian::native == std::endian::little) {
        // B, G, R, X read as one word; reversed and shifted it is R, G, B
        // in its three low bytes. Four bytes are stored: the fourth is the
        // next pixel's first, written over next (the last pixel goes below).
        for (; c + 1 < width; ++c, in += 4, out += 3) {
          uint32_t px = 0;
          std::memcpy(&px, in, 4);
          px = __builtin_bswap32(px) >> 8;
          std::memcpy(out, &px, 4);
        }
      }
      for (; c < width; ++c, in += 4, out += 3) {
        out[0] = in[r_at];
        out[1] = in[1];
        out[2] = in[b_at];
      }
      return;
    }
    if (rows.channels == 3 && rows.bgr) {
      for (size_t c = 0; c < width; ++c, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      return;
    }
    if (rows.channels == 4 && rows.bgr && !rows.drop_fourth) {
      for (size_t c = 0; c < width; ++c, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = in[3];
      }
      return;
    }
  }
  for (size_t c = 0; c < width; ++c) {
    const uint8_t* p = in + c * static_cast<size_t>(in_pixel);
    uint8_t* o = out + c * static_cast<size_t>(out_pixel);
    for (int k = 0; k < rows.channels; ++k) {
      // With bgr the first three samples come in reverse order.
      const int from = rows.bgr && rows.channels >= 3 && k < 3 ? 2 - k : k;
      const uint8_t* s = p + from * bytes;
      if (bytes == 1) {
        o[k] = s[0];
      } else if (swap16) {
        o[2 * k] = s[1];
        o[2 * k + 1] = s[0];
      } else {
        o[2 * k] = s[0];
        o[2 * k + 1] = s[1];
      }
    }
  }
}

// o[i] = a[i] - b[i] modulo 256, eight bytes at a time: the high bit of
// each byte is set aside so that no borrow crosses into the next byte.
void subtract_bytes(uint8_t* o, const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t d = ((x | kHigh) - (y & ~kHigh)) ^ ((x ^ ~y) & kHigh);
    std::memcpy(o + i, &d, 8);
  }
  for (; i < n; ++i) o[i] = static_cast<uint8_t>(a[i] - b[i]);
}

// `row` filtered against `above` (null for the first row) into out[1..],
// its filter type in out[0]; `bpp` bytes to the pixel on the left.
void filter_row(uint8_t type, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                uint8_t* out) {
  out[0] = type;
  uint8_t* o = out + 1;
  switch (type) {
    case 0: std::memcpy(o, row, n); break;
    case 1: {
      const size_t first = std::min(bpp, n);
      std::memcpy(o, row, first);
      subtract_bytes(o + first, row + first, row, n - first);
      break;
    }
    case 2:
      if (!above) {
        std::memcpy(o, row, n);
      } else {
        subtract_bytes(o, row, above, n);
      }
      break;
    default:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t a = i >= bpp ? row[i - bpp] : 0;
        const uint8_t b = above ? above[i] : 0;
        const uint8_t c = above && i >= bpp ? above[i - bpp] : 0;
        o[i] = static_cast<uint8_t>(row[i] - paeth(a, b, c));
      }
      break;
  }
}

struct Strip {
  std::string deflated;
  uLong adler = 1;
  size_t raw_bytes = 0;
};

// What a thread needs to deflate strips, kept from strip to strip: the
// compressors' tables and the row buffers are then reused, not allocated
// (and faulted in) for every strip.
struct StripScratch {
  z_stream z{};
  bool ready = false;
  int level = -1;
  bool rle = false;
  std::unique_ptr<isal_zstream> isal;
  std::vector<uint8_t> isal_level_buffer;
  std::vector<uint8_t> above, row, raw, out;

  ~StripScratch() {
    if (ready) deflateEnd(&z);
  }
  // A raw-deflate stream at the level and strategy asked for, started afresh.
  z_stream& stream(int new_level, bool new_rle) {
    if (ready && (level != new_level || rle != new_rle)) {
      deflateEnd(&z);
      ready = false;
    }
    if (!ready) {
      z = z_stream{};
      if (deflateInit2(&z, new_level, Z_DEFLATED, -15, 8, new_rle ? Z_RLE : Z_DEFAULT_STRATEGY) !=
          Z_OK) {
        throw RuntimeError("PNG encoding failed: cannot start the compressor");
      }
      ready = true;
      level = new_level;
      rle = new_rle;
    } else if (deflateReset(&z) != Z_OK) {
      throw RuntimeError("PNG encoding failed: cannot start the compressor");
    }
    return z;
  }

  // ISA-L's level 1 stream, started afresh.
  isal_zstream& isal_stream() {
    if (!isal) {
      isal = std::make_unique<isal_zstream>();
      isal_level_buffer.resize(ISAL_DEF_LVL1_SMALL);  // larger ones gain nothing on strips
    }
    isal_deflate_init(isal.get());
    isal->level = 1;
    isal->level_buf = isal_level_buffer.data();
    isal->level_buf_size = static_cast<uint32_t>(isal_level_buffer.size());
    return *isal;
  }
};

// Level 1 without the run-length strategy goes to ISA-L: as small as zlib's
// level 1 on pictures and figures, and four to five times faster.
bool isal_compresses(const PngOptions& options) { return options.level == 1 && !options.rle; }

// `raw` deflated by ISA-L into `out`, ending on a sync flush or finished
// when `last`; the number of bytes written. `out` only grows: it is not
// filled anew for every strip.
size_t isal_deflate_strip(StripScratch& scratch, std::vector<uint8_t>& raw, bool last,
                          std::vector<uint8_t>& out) {
  isal_zstream& st = scratch.isal_stream();
  st.flush = last ? NO_FLUSH : SYNC_FLUSH;
  st.end_of_stream = last ? 1 : 0;
  st.next_in = raw.data();
  st.avail_in = static_cast<uint32_t>(raw.size());
  const size_t room = raw.size() + raw.size() / 8 + 1024;
  if (out.size() < room) out.resize(room);
  size_t written = 0;
  for (;;) {
    st.next_out = out.data() + written;
    st.avail_out = static_cast<uint32_t>(out.size() - written);
    if (isal_deflate(&st) != COMP_OK) {
      throw RuntimeError("PNG encoding failed: compression failed");
    }
    written = out.size() - st.avail_out;
    // Room left over means that all input is flushed.
    const bool done =
        last ? st.internal_state.state == ZSTATE_END
             : st.avail_in == 0 && (st.avail_out != 0 || st.internal_state.state == ZSTATE_NEW_HDR);
    if (done) break;
    if (st.avail_out != 0) throw RuntimeError("PNG encoding failed: compression failed");
    out.resize(out.size() * 2);  // more output than room: go on with more
  }
  return written;
}

// Rows [r0, r1) filtered and deflated (raw deflate, ending on a sync flush,
// or finished when `last`).
void deflate_strip(const PngRows& rows, const PngOptions& options, int r0, int r1, bool last,
                   Strip& strip) {
  const size_t n = static_cast<size_t>(rows.width) * static_cast<size_t>(rows.channels) *
                   static_cast<size_t>(rows.bit_depth / 8);
  const size_t bpp = static_cast<size_t>(rows.channels) * static_cast<size_t>(rows.bit_depth / 8);
  const uint8_t type = filter_type(options.filter);
  thread_local StripScratch scratch;
  std::vector<uint8_t>& above = scratch.above;
  std::vector<uint8_t>& row = scratch.row;
  std::vector<uint8_t>& raw = scratch.raw;
  // Every byte is written before it is read: the first row has no row above.
  above.resize(n);
  row.resize(n);
  raw.resize(static_cast<size_t>(r1 - r0) * (1 + n));
  if (type == 0) {
    // Unfiltered rows go straight to their place.
    for (int r = r0; r < r1; ++r) {
      uint8_t* o = raw.data() + static_cast<size_t>(r - r0) * (1 + n);
      o[0] = 0;
      file_row(rows, r, o + 1);
    }
  } else {
    if (r0 > 0 && type >= 2) file_row(rows, r0 - 1, above.data());
    for (int r = r0; r < r1; ++r) {
      file_row(rows, r, row.data());
      filter_row(type, row.data(), r > 0 ? above.data() : nullptr, n, bpp,
                 raw.data() + static_cast<size_t>(r - r0) * (1 + n));
      above.swap(row);
    }
  }
  strip.raw_bytes = raw.size();
  strip.adler = libdeflate_adler32(1, raw.data(), raw.size());

  std::vector<uint8_t>& out = scratch.out;
  if (isal_compresses(options)) {
    const size_t written = isal_deflate_strip(scratch, raw, last, out);
    strip.deflated.assign(reinterpret_cast<const char*>(out.data()), written);
    return;
  }
  z_stream& z = scratch.stream(options.level, options.rle);
  out.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (status != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
    throw RuntimeError("PNG encoding failed: compression failed");
  }
  strip.deflated.assign(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
}

}  // namespace

std::string encode_png(const PngRows& rows, const PngOptions& options) {
  if (rows.width <= 0 || rows.height <= 0 || rows.data == nullptr) {
    throw ValueError("PNG encoding needs a picture with pixels");
  }
  png_color_type(rows.channels);
  if (rows.bit_depth != 8 && rows.bit_depth != 16) {
    throw ValueError("PNG encoding takes 8- or 16-bit samples");
  }
  if (options.level < 0 || options.level > 9) {
    throw ValueError("PNG compression level must be 0 to 9");
  }
  const size_t row_bytes = static_cast<size_t>(rows.width) * static_cast<size_t>(rows.channels) *
                           static_cast<size_t>(rows.bit_depth / 8);
  const int strip_rows =
      static_cast<int>(std::clamp<size_t>(kStripBytes / (row_bytes + 1), 1, 1 << 20));
  const int strips = (rows.height + strip_rows - 1) / strip_rows;
  std::vector<Strip> parts(static_cast<size_t>(strips));
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&](int begin, int end) {
    for (int s = begin; s < end; ++s) {
      try {
        const int r0 = s * strip_rows;
        const int r1 = std::min(rows.height, r0 + strip_rows);
        deflate_strip(rows, options, r0, r1, s == strips - 1, parts[static_cast<size_t>(s)]);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  if (strips > 1 && !loops_run_serially()) {
    // In an arena of their own: a thread that waits for the rows of its own
    // parallel loop (an operation running meanwhile) never picks up a strip,
    // which takes far longer than a block of rows.
    strip_arena().execute([&] {
      tbb::parallel_for(tbb::blocked_range<int>(0, strips, 1),
                        [&](const tbb::blocked_range<int>& r) { run(r.begin(), r.end()); });
    });
  } else {
    // One strip, or a thread that runs its loops serially: all of them here.
    run(0, strips);
  }
  if (failure) std::rethrow_exception(failure);

  // The file in one buffer: its head, then the IDAT chunk holding the zlib
  // header (deflate, 32 KiB window, no dictionary), the strips and the
  // Adler-32 of all the filtered rows, then IEND.
  size_t stream_bytes = 2 + 4;
  for (const Strip& p : parts) stream_bytes += p.deflated.size();
  if (stream_bytes > 0x7fffffff) throw RuntimeError("PNG encoding failed: picture too large");
  std::string out;
  out.reserve(kHeadBytes + stream_bytes + 2 * kChunkBytes);
  put_head(out, rows.width, rows.height, rows.channels, rows.bit_depth, options.dpi);
  put_u32(out, static_cast<uint32_t>(stream_bytes));
  out.append("IDAT", 4);
  const size_t stream_at = out.size();
  out.append("\x78\x01", 2);
  uLong adler = parts[0].adler;
  for (size_t s = 0; s < parts.size(); ++s) {
    out += parts[s].deflated;
    if (s > 0)
      adler = adler32_combine(adler, parts[s].adler, static_cast<z_off_t>(parts[s].raw_bytes));
    std::string().swap(parts[s].deflated);
  }
  put_u32(out, static_cast<uint32_t>(adler));
  put_u32(out, libdeflate_crc32(libdeflate_crc32(0, "IDAT", 4), out.data() + stream_at,
                                out.size() - stream_at));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

PngRows png_rows(const cv::Mat& pixels) {
  PngRows rows;
  rows.data = pixels.data;
  rows.stride = pixels.step[0];
  rows.width = pixels.cols;
  rows.height = pixels.rows;
  rows.channels = pixels.channels();
  rows.bit_depth = pixels.depth() == CV_8U ? 8 : 16;
  return rows;
}

std::string encode_png(const cv::Mat& pixels, const PngOptions& options) {
  const int depth = pixels.depth();
  if (depth != CV_8U && depth != CV_16U) {
    throw ValueError("PNG encoding takes 8- or 16-bit unsigned samples");
  }
  return encode_png(png_rows(pixels), options);
}

}  // namespace vx

/*
 * Makes small picture files for tests, many of them odd on purpose: headers stating a size their
 * data does not fill, changed bytes in coded data, or large numbers of scans, text chunks and
 * directory entries. Some are put together byte by byte with the put_ helpers and png_chunk(),
 * some are written by the image libraries, and some are encoded JPEGs patched at a place that
 * segment() finds. Bytes built in memory go out through write_file, while the library writers open
 * the file themselves. Failures that are checked here are thrown as std::runtime_error.
 */
#include "support/photo_files.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "support/temp_dir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace vx::test {
namespace {

// libpng requires that its error handler does not return, so the message leaves as an exception in
// place of the usual longjmp.
[[noreturn]] void png_throw(png_structp, png_const_charp msg) { throw std::runtime_error(msg); }

// Picks the texts that belong before the picture data, or after it with `after`. The entries point
// into the strings of `texts`, which must outlive them and stay unchanged; a kind other than Plain
// or Compressed becomes an uncompressed iTXt.
std::vector<png_text> chunks(const std::vector<PngText>& texts, bool after) {
  std::vector<png_text> out;
  for (const PngText& t : texts) {
    if (t.after_image != after) continue;
    png_text c{};
    c.compression = t.kind == PngText::Plain        ? PNG_TEXT_COMPRESSION_NONE
                    : t.kind == PngText::Compressed ? PNG_TEXT_COMPRESSION_zTXt
                                                    : PNG_ITXT_COMPRESSION_NONE;
    c.key = const_cast<char*>(t.key.c_str());
    c.text = const_cast<char*>(t.text.c_str());
    c.text_length = t.text.size();
    out.push_back(c);
  }
  return out;
}

// Highest byte first, as PNG wants it: 258 gives 00 00 01 02.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void put_le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Lowest byte first: 0x01020304 gives 04 03 02 01.
void put_le32(std::string& out, uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, v >> 16);
}

// One PNG chunk: length, type, data, CRC of type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  // The length counts the data without the type, so the 13 bytes of an IHDR make a chunk of 4 + 4
  // + 13 + 4 = 25 bytes.
  put_be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put_be32(out, static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// A classic TIFF directory entry holding its value in place.
void put_entry(std::string& out, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  // The entry takes 2 + 2 + 4 + 4 = 12 bytes, which the offset sums further down rely on. A single
  // 16-bit value may be passed as 32 bits too, since little-endian order puts its two bytes first.
  put_le16(out, tag);
  put_le16(out, type);
  put_le32(out, count);
  put_le32(out, value);
}

// A libjpeg compressor writing `file`: the picture's size and colours set,
// the defaults applied; the file is closed after the compressor goes.
struct JpegOut {
  JpegOut(const std::filesystem::path& file, int width, int height, int components,
          J_COLOR_SPACE colours)
      : out(std::fopen(file.c_str(), "wb"), &std::fclose) {
    if (!out) throw std::runtime_error("cannot write " + file.string());
    // Set before the compressor is created, because creating it can already report an error. The
    // standard manager ends the process on a fatal one instead of returning.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out.get());
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = colours;
    // Derives its settings from in_color_space, so the colours must be known by now; callers
    // change single settings afterwards.
    jpeg_set_defaults(&info);
  }
  ~JpegOut() { jpeg_destroy_compress(&info); }
  // info points to errors and to the open file, so a copy would refer to the members of another
  // object.
  JpegOut(const JpegOut&) = delete;
  JpegOut& operator=(const JpegOut&) = delete;

  // A member outlives the destructor's body, so the file is still open while the compressor is
  // destroyed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
};

// Where the first segment of `marker` of a JPEG starts, its segments
// walked by their lengths; with `past` where it ends.
size_t segment(const std::string& jpeg, uint8_t marker, bool past) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(jpeg.at(i)); };
  // Starts behind the two bytes of the start-of-image marker. A segment's length counts its own
  // two bytes but not the marker's two: one at 2 with length 16 is followed by the next at 2 + 2 +
  // 16 = 20. A place that does not hold 0xFF ends the walk, and the marker counts as not found.
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    if (byte(at) != 0xFF) break;
    const size_t length = size_t{byte(at + 2)} << 8 | byte(at + 3);
    if (byte(at + 1) == marker) return past ? at + 2 + length : at;
    at += 2 + length;
  }
  throw std::runtime_error("no such segment");
}

// `jpeg` with its frame header stating width x height.
std::string claiming(std::string jpeg, uint16_t width, uint16_t height) {
  // The marker of the frame header depends on the coding, so the four are tried in turn; the
  // exception from segment() here just means to try the next.
  for (const uint8_t frame : {0xC0, 0xC2, 0xC9, 0xCA}) {
    size_t sof = 0;
    try {
      sof = segment(jpeg, frame, false);
    } catch (const std::runtime_error&) {
      continue;
    }
    // Marker, length and one byte of sample precision fill the first 5 bytes; then come height and
    // width, high byte first. A width of 300 is stored as 01 2C. The coded data stays as it was.
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height & 0xff);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width & 0xff);
    return jpeg;
  }
  throw std::runtime_error("no frame header");
}

}  // namespace

// The size goes into the header unchecked, while the picture data inflates to 64 zero bytes
// whatever the size. At 1000 x 1000 the rows would take 1000 * (1 + 3 * 1000) bytes. Lengths and
// CRCs are computed from the real contents, so the chunks themselves are well formed.
void write_png_claiming(const std::filesystem::path& file, uint32_t width, uint32_t height) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // The count 5 is needed because a plain literal would end at its first zero byte.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
  const std::string zeros(64, '\0');
  std::string idat(static_cast<size_t>(compressBound(zeros.size())), '\0');
  // Holds the room on entry and the packed size afterwards, to which the buffer is then cut.
  uLongf n = idat.size();
  compress(reinterpret_cast<Bytef*>(idat.data()), &n, reinterpret_cast<const Bytef*>(zeros.data()),
           zeros.size());
  idat.resize(n);
  write_file(file, "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
                       png_chunk("IEND", ""));
}

// Packs one run of the same letter once and repeats it in `chunks` chunks of type `kind`, under
// the keywords Comment0, Comment1 and so on. Such a run shrinks to a small fraction, so the file
// stays small while its texts inflate to chunks * inflated_bytes: 10 chunks of 1000000 make
// 10000000 bytes.
void write_png_with_compressed_text(const std::filesystem::path& file, const std::string& kind,
                                    int chunks, size_t inflated_bytes) {
  const std::string text(inflated_bytes, 'a');
  std::string packed(static_cast<size_t>(compressBound(text.size())), '\0');
  uLongf n = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &n,
            reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  packed.resize(n);
  std::string ihdr;
  put_be32(ihdr, 2);
  put_be32(ihdr, 2);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  std::string out = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
  for (int i = 0; i < chunks; ++i) {
    // Keyword, its zero, then: zTXt and iCCP the method; iTXt the flag,
    // the method, an empty language tag and translated keyword.
    std::string data = "Comment" + std::to_string(i) + std::string(1, '\0');
    data += kind == "iTXt" ? std::string("\x01\x00\x00\x00", 4) : std::string(1, '\0');
    out += png_chunk(kind, data + packed);
  }
  // A real 2 x 2 picture, so the file can be decoded to its end: each row is a filter byte of 0
  // and two grey pixels.
  const std::string rows("\x00\x10\x20\x00\x30\x40", 6);
  std::string idat(static_cast<size_t>(compressBound(rows.size())), '\0');
  n = idat.size();
  compress(reinterpret_cast<Bytef*>(idat.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
           rows.size());
  idat.resize(n);
  write_file(file, out + png_chunk("IDAT", idat) + png_chunk("IEND", ""));
}

// The coded data is that of a plain 16 x 16 picture; just the size in the frame header is
// replaced, so a larger claim has no data behind it.
void write_jpeg_claiming(const std::filesystem::path& file, uint16_t width, uint16_t height,
                         bool progressive) {
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 20, 30)), jpeg,
               {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
  write_file(file, claiming(std::string(jpeg.begin(), jpeg.end()), width, height));
}

// Encodes in memory with libjpeg directly, which gives control over arithmetic coding and restart
// markers. The result is a complete JPEG file as bytes, at quality 90.
std::string jpeg_of(const cv::Mat& picture, JpegCoding coding, int restart_rows) {
  // The rows are handed to libjpeg as bytes and the colour space is chosen from the channel count,
  // so other depths or counts would be misread.
  if (picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3)) {
    throw std::runtime_error("not 8-bit grey or colour");
  }
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(picture.cols);
  info.image_height = static_cast<JDIMENSION>(picture.rows);
  info.input_components = picture.channels();
  // OpenCV keeps colour as blue, green, red; naming that order spares a swapped copy of the rows.
  info.in_color_space = picture.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  const bool arithmetic =
      coding == JpegCoding::Arithmetic || coding == JpegCoding::ArithmeticProgressive;
  // Must follow jpeg_set_defaults, which resets it to Huffman coding.
  info.arith_code = arithmetic ? TRUE : FALSE;
  if (coding == JpegCoding::Progressive || coding == JpegCoding::ArithmeticProgressive) {
    jpeg_simple_progression(&info);
  }
  // Counted in rows of coding blocks, not of pixels; 0 writes no restart markers.
  info.restart_in_rows = restart_rows;
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < picture.rows; ++y) {
    JSAMPROW rows[] = {const_cast<uint8_t*>(picture.ptr<uint8_t>(y))};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // buffer and size hold their final values once the picture is finished, since the buffer may
  // move as it grows. libjpeg allocates it but leaves it to the caller, so it is copied and then
  // given back with free().
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return bytes;
}

void write_jpeg_claiming(const std::filesystem::path& file, uint16_t width, uint16_t height,
                         JpegCoding coding) {
  write_file(file, claiming(jpeg_of(cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 20, 30)), coding),
                            width, height));
}

// Changes one byte of the coded data and keeps the file's length. `at` is the share of the way
// from the end of the first scan header to the end-of-image marker: with start 600, end 1600 and
// 0.5 the search begins at 1100 and goes forward. At 1.0 there is nothing left to try and it
// throws. With several scans the stretch also covers the later scans' headers.
std::string with_byte_flipped(const std::string& jpeg, double at, uint8_t mask) {
  const size_t start = segment(jpeg, 0xDA, true);
  const size_t end = jpeg.size() - 2;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  for (size_t i = start + static_cast<size_t>(static_cast<double>(end - start) * at); i < end;
       ++i) {
    // In coded data 0xFF begins a marker or an escaped byte. Bytes that are 0xFF, stand next to
    // one or would become one are passed over, so that the change neither makes nor breaks a
    // marker; a result of 0x00 is passed over as well.
    const uint8_t flipped = byte(i) ^ mask;
    if (byte(i - 1) == 0xFF || byte(i) == 0xFF || byte(i + 1) == 0xFF || flipped == 0xFF ||
        flipped == 0x00) {
      continue;
    }
    std::string out = jpeg;
    out[i] = static_cast<char>(flipped);
    return out;
  }
  throw std::runtime_error("no byte to change");
}

std::string with_stray_header_bytes(const std::string& jpeg) {
  std::string out = jpeg;
  // The scan header comes first although it lies later in the file. With the stray bytes already
  // in front of the 0xDB segment, segment() would meet a byte other than 0xFF on its way and
  // throw.
  out.insert(segment(out, 0xDA, false), "\x5A", 1);
  out.insert(segment(out, 0xDB, false), "\x01\x02\x03", 3);
  return out;
}

// Stores the four channels without colour conversion, in 4-byte pixels. With `adobe` the file gets
// the Adobe marker and inverted values, as is the custom for such files: an ink value of 0 is
// stored as 255, and 200 as 55.
void write_cmyk_jpeg(const std::filesystem::path& file, const cv::Mat& cmyk, bool adobe,
                     int sampling) {
  if (cmyk.type() != CV_8UC4) throw std::runtime_error("not 8-bit CMYK");
  JpegOut jpeg(file, cmyk.cols, cmyk.rows, 4, JCS_CMYK);
  jpeg_compress_struct& info = jpeg.info;
  info.write_Adobe_marker = adobe ? TRUE : FALSE;
  // Applies to the first channel alone. The others keep their factor of 1, so a sampling of 2
  // stores them at half the width and height.
  info.comp_info[0].h_samp_factor = sampling;
  info.comp_info[0].v_samp_factor = sampling;
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(cmyk.cols) * 4);
  for (int y = 0; y < cmyk.rows; ++y) {
    const uint8_t* in = cmyk.ptr<uint8_t>(y);
    for (size_t i = 0; i < row.size(); ++i) row[i] = adobe ? 255 - in[i] : in[i];
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
}

// Spreads the coefficients over as many scans as it can without splitting their bits: one scan for
// the first coefficient of the three components, then one for each of the other 63 of each
// component, 1 + 3 * 63 = 190.
void write_jpeg_of_190_scans(const std::filesystem::path& file) {
  cv::Mat picture(64, 64, CV_8UC3);
  // The upper bound is exclusive, so the bytes run from 0 to 255. Noise makes it likely that the
  // high coefficients are not zero.
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  JpegOut jpeg(file, picture.cols, picture.rows, 3, JCS_RGB);
  jpeg_compress_struct& info = jpeg.info;
  std::vector<jpeg_scan_info> scans;
  // Three components, coefficients 0 to 0, full precision at once. In a progressive file the first
  // coefficient may share a scan between components, the others may not, hence the
  // single-component scans below.
  scans.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int component = 0; component < 3; ++component) {
    for (int k = 1; k < 64; ++k) scans.push_back({1, {component, 0, 0, 0}, k, k, 0, 0});
  }
  // libjpeg keeps this pointer, so scans must stay unchanged until the picture is finished.
  info.scan_info = scans.data();
  info.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < picture.rows; ++y) {
    JSAMPROW rows[] = {picture.ptr<uint8_t>(y)};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
}

// Puts `extra` further scan headers, with no coded data behind them, between the last real scan
// and the end-of-image marker. One takes 10 bytes, so 1000 of them lengthen the file by 10000.
void write_jpeg_with_extra_scans(const std::filesystem::path& file, int extra) {
  cv::Mat picture(64, 64, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  std::string bytes(jpeg.begin(), jpeg.end());
  // The insertion below counts back 2 bytes from the end, which is right only if the end marker is
  // the last thing in the file.
  if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0) {
    throw std::runtime_error("no end of picture");
  }
  // Start of scan, 8 bytes long: one component (1, tables 0), coefficients
  // 0 to 0, bit 1 refined to bit 0.
  const std::string scan("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x10", 10);
  std::string scans;
  scans.reserve(scan.size() * static_cast<size_t>(extra));
  for (int i = 0; i < extra; ++i) scans += scan;
  bytes.insert(bytes.size() - 2, scans);
  write_file(file, bytes);
}

// Writes a header and one directory, with no picture data behind them, so the file has the same
// small length whatever size is stated. rows_per_strip must not be 0.
void write_tiff_claiming(const std::filesystem::path& file, uint32_t width, uint32_t height,
                         uint32_t rows_per_strip, uint16_t compression) {
  // Rounded up: 100 rows at 30 a strip give 129 / 30 = 4 strips.
  const uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  std::string out = "II*";
  // Added by itself, because the zero at the end of the 4-byte signature would not survive in a
  // plain literal.
  out += '\0';
  put_le32(out, 8);
  // Must equal the number of put_entry calls below, whose tags have to ascend.
  put_le16(out, 9);
  const uint32_t beyond = 1u << 30;  // where no byte of the file is
  put_entry(out, 256, 4, 1, width);
  put_entry(out, 257, 4, 1, height);
  put_entry(out, 258, 3, 1, 8);
  put_entry(out, 259, 3, 1, compression);
  put_entry(out, 262, 3, 1, 1);
  // With one strip the entry holds the strip's offset itself, here 8, where the directory stands.
  // With more it holds the place of a list of offsets, which lies past the end of the file; the
  // byte counts in 279 follow the same pattern.
  put_entry(out, 273, 4, strips, strips == 1 ? 8 : beyond);
  put_entry(out, 277, 3, 1, 1);
  put_entry(out, 278, 4, 1, rows_per_strip);
  put_entry(out, 279, 4, strips, strips == 1 ? 1 : beyond);
  put_le32(out, 0);
  write_file(file, out);
}

// States a picture of any size but lists a single tile of one byte, which lies at offset 8 on the
// directory itself. If tile_side is smaller than the picture, the tiles needed to cover it are not
// listed.
void write_tiff_of_one_tile(const std::filesystem::path& file, uint32_t width, uint32_t height,
                            uint32_t tile_side) {
  std::string out = "II*";
  out += '\0';
  put_le32(out, 8);
  put_le16(out, 10);
  put_entry(out, 256, 4, 1, width);
  put_entry(out, 257, 4, 1, height);
  put_entry(out, 258, 3, 1, 8);
  put_entry(out, 259, 3, 1, 1);
  put_entry(out, 262, 3, 1, 1);
  put_entry(out, 277, 3, 1, 1);
  put_entry(out, 322, 4, 1, tile_side);
  put_entry(out, 323, 4, 1, tile_side);
  put_entry(out, 324, 4, 1, 8);
  put_entry(out, 325, 4, 1, 1);
  put_le32(out, 0);
  write_file(file, out);
}

// The data is nothing but the end-of-picture code, so the file sets no pixel of the width x height
// it states. It is 1080 bytes long for any size.
void write_rle8_bmp(const std::filesystem::path& file, int32_t width, int32_t height) {
  std::string palette;
  // A grey ramp of 4 bytes an entry, 1024 in all, which puts the data at 14 + 40 + 1024 = 1078.
  for (int i = 0; i < 256; ++i) palette += std::string(3, static_cast<char>(i)) + '\0';
  const std::string data("\x00\x01", 2);  // the end of the picture
  const auto offset = static_cast<uint32_t>(14 + 40 + palette.size());
  std::string out = "BM";
  put_le32(out, offset + static_cast<uint32_t>(data.size()));
  put_le32(out, 0);
  put_le32(out, offset);
  put_le32(out, 40);
  put_le32(out, static_cast<uint32_t>(width));
  put_le32(out, static_cast<uint32_t>(height));
  put_le16(out, 1);  // planes
  put_le16(out, 8);  // bits a pixel
  put_le32(out, 1);  // BI_RLE8
  put_le32(out, static_cast<uint32_t>(data.size()));
  put_le32(out, 2835);
  put_le32(out, 2835);
  put_le32(out, 256);
  put_le32(out, 0);
  write_file(file, out + palette + data);
}

// Writes `frames` pictures of one pixel that alternate between black and white, so that the number
// of frames can grow with little data.
void write_animated_gif(const std::filesystem::path& file, int frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(file.c_str(), false, &error);
  if (!gif) throw std::runtime_error("cannot write " + file.string());
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  // Extensions need the later GIF version, and the version goes out with the screen description,
  // so it is chosen before that.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 1, 1, 1, 0, map);
  const GifByteType loop[] = {1, 0, 0};
  // The loop extension is one leader, the 11-byte name, 3 bytes of data and a trailer, in this
  // order; it stands ahead of the first frame.
  EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
  EGifPutExtensionBlock(gif, 3, loop);
  EGifPutExtensionTrailer(gif);
  for (int k = 0; k < frames; ++k) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = 1;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    // Without a colour map of its own the frame uses the one of the screen.
    EGifPutImageDesc(gif, 0, 0, 1, 1, false, nullptr);
    GifPixelType pixel = static_cast<GifPixelType>(k % 2);
    EGifPutLine(gif, &pixel, 1);
  }
  EGifCloseFile(gif, &error);
  // giflib works with its own copy of the map, so this one is still ours to free.
  GifFreeMapObject(map);
}

// Gives a small grey JPEG an Exif segment whose directory states `entries` entries. If they do not
// fit into one segment, the count stays as stated while just those that fit are written.
void write_jpeg_with_exif_entries(const std::filesystem::path& file, int entries) {
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC1, cv::Scalar(128)), jpeg);
  // "Exif" header, TIFF header, the directory's count and entries, no next
  // directory; a segment's length counts itself and holds at most 65535.
  std::string tiff = "II*";
  tiff += '\0';
  put_le32(tiff, 8);
  put_le16(tiff, static_cast<uint32_t>(entries));
  // What is left of 65535 after the length (2), the Exif header (6), the 10 bytes of tiff so far
  // and the next-directory field (4): 65513 / 12 gives room for 5459 entries.
  const size_t room = (65535 - 2 - 6 - tiff.size() - 4) / 12;
  const int written = static_cast<int>(std::min<size_t>(static_cast<size_t>(entries), room));
  for (int i = 0; i < written; ++i) {
    // The tags rise from 0x8000 and would start again after 0x7000 of them, which is more than
    // there is room for, so no tag repeats.
    put_entry(tiff, static_cast<uint16_t>(0x8000 + i % 0x7000), 3, 1, static_cast<uint32_t>(i));
  }
  if (written == entries) put_le32(tiff, 0);
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xff\xe1";
  // JPEG lengths have the high byte first, unlike the TIFF data inside; the 2 added is for the
  // length field itself.
  segment += static_cast<char>(((body.size() + 2) >> 8) & 0xff);
  segment += static_cast<char>((body.size() + 2) & 0xff);
  segment += body;
  std::string bytes(jpeg.begin(), jpeg.end());
  bytes.insert(2, segment);  // right after the start-of-image marker
  write_file(file, bytes);
}

// Writes a picture of one grey pixel whose directory is filled up to `entries` entries with
// private tags. Below 9 entries the list of its own tags is cut short. The count is a 16-bit
// field, so entries must not exceed 65535.
void write_tiff_with_entries(const std::filesystem::path& file, int entries) {
  // The pixel follows the header, the count, the entries and the next-directory field: with 12
  // entries at 8 + 2 + 144 + 4 = 158.
  const uint32_t pixel_at = 8 + 2 + 12 * static_cast<uint32_t>(entries) + 4;
  std::string out = "II*";
  out += '\0';
  put_le32(out, 8);
  put_le16(out, static_cast<uint32_t>(entries));
  // Width, length, bits, no compression, black is zero, the strip, one
  // sample, rows per strip, strip bytes; the private tags in ascending order.
  const uint16_t own[][4] = {{256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 1, 8},
                             {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 0},
                             {277, 3, 1, 1}, {278, 3, 1, 1}, {279, 4, 1, 1}};
  int written = 0;
  for (const auto& e : own) {
    if (written == entries) break;
    // Tag 273 says where the strip is, which depends on the number of entries, so its value in the
    // table is a mere filler.
    put_entry(out, e[0], e[1], e[2], e[0] == 273 ? pixel_at : e[3]);
    ++written;
  }
  for (int i = 0; written < entries; ++i, ++written) {
    // Spreads the tags over 65000 to 65499 without ever falling. With 1000 entries two neighbours
    // share a tag: 65000, 65000, 65001.
    put_entry(out, static_cast<uint16_t>(65000 + i * 500 / std::max(1, entries)), 3, 1, 7);
  }
  put_le32(out, 0);
  out += '\x80';
  write_file(file, out);
}

void write_float_tiff(const std::filesystem::path& file, int rows, int cols,
                      const std::vector<float>& values) {
  cv::Mat picture(rows, cols, CV_32FC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // values runs row by row: with 3 columns, row 1 and column 2 read entry 5. A list that is
      // too short throws here; surplus values are ignored.
      const float v = values.at(static_cast<size_t>(r * cols + c));
      // The same value in the three channels makes their order in the file irrelevant.
      picture.at<cv::Vec3f>(r, c) = cv::Vec3f(v, v, v);
    }
  }
  if (!cv::imwrite(file.string(), picture))
    throw std::runtime_error("cannot write " + file.string());
}

// Writes a 2 x 2 PNG with its texts before or after the picture data. libpng writes what is set on
// info ahead of the rows and what is set on the second info struct behind them.
void write_png_with_text(const std::filesystem::path& file, const std::vector<PngText>& texts,
                         bool palette) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) throw std::runtime_error("cannot write " + file.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_throw, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f.get());
  png_set_IHDR(png, info, 2, 2, 8, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // 41 colours, because the pixels below serve as palette indexes too and the highest is 40. The
  // red of the last one, 6 * 40 = 240, still fits a byte.
  png_color colours[41] = {};
  png_byte alpha[1] = {0};
  if (palette) {
    for (int i = 0; i < 41; ++i) colours[i] = {static_cast<png_byte>(6 * i), 100, 200};
    png_set_PLTE(png, info, colours, 41);
    // One alpha value covers entry 0 alone, which becomes fully transparent; entries without a
    // value are opaque.
    png_set_tRNS(png, info, alpha, 1, nullptr);
  }
  std::vector<png_text> before = chunks(texts, false), after = chunks(texts, true);
  if (!before.empty()) png_set_text(png, info, before.data(), static_cast<int>(before.size()));
  png_write_info(png, info);
  png_byte rows[2][2] = {{10, 20}, {30, 40}};
  for (auto& row : rows) png_write_row(png, row);
  // A struct of its own, so that png_write_end gets the late texts without those already written.
  png_infop end = png_create_info_struct(png);
  if (!after.empty()) png_set_text(png, end, after.data(), static_cast<int>(after.size()));
  png_write_end(png, end);
  // Goes first, since destroying it needs the write struct that the next call frees.
  png_destroy_info_struct(png, &end);
  png_destroy_write_struct(&png, &info);
}

// Writes one picture from rows of palette indexes. rows must not be empty, and its rows must be as
// long as the first, whose length becomes the width. A negative `transparent` leaves out the
// graphics control block, so no colour is transparent.
void write_gif(const std::filesystem::path& file, const std::vector<std::vector<uint8_t>>& rows,
               const std::vector<std::array<uint8_t, 3>>& palette, int transparent,
               bool interlaced) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(file.c_str(), false, &error);
  if (!gif) throw std::runtime_error("cannot write " + file.string());
  // A GIF colour map has a power of two of entries, so 5 colours get a map of 8, the spare ones
  // black.
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  std::vector<GifColorType> colours(static_cast<size_t>(size));
  for (size_t i = 0; i < palette.size(); ++i)
    colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  const int height = static_cast<int>(rows.size());
  const int width = static_cast<int>(rows[0].size());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr);
  std::vector<int> order;
  // giflib just notes the flag in the header; the lines must be handed over in the order of the
  // four passes. For 10 rows that is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  if (interlaced) {
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
      for (int y = start[p]; y < height; y += step[p]) order.push_back(y);
  } else {
    for (int y = 0; y < height; ++y) order.push_back(y);
  }
  for (int y : order) {
    // Copied because EGifPutLine takes a pointer to changeable pixels, while rows is const.
    std::vector<GifPixelType> line(rows[static_cast<size_t>(y)].begin(),
                                   rows[static_cast<size_t>(y)].end());
    EGifPutLine(gif, line.data(), width);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
}

void add_exif(const std::filesystem::path& jpeg, const std::vector<ExifEntry>& entries) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(jpeg.string());
  // Writing replaces the file's metadata with what the image object holds, so the present entries
  // are read first to be kept.
  image->readMetadata();
  Exiv2::ExifData& data = image->exifData();
  for (const ExifEntry& e : entries) {
    // e.type is the name of an Exiv2 type; the value of that type then parses e.value from its
    // text form.
    Exiv2::Value::AutoPtr v = Exiv2::Value::create(Exiv2::TypeInfo::typeId(e.type));
    v->read(e.value);
    // Adds without looking for the key, so an entry that is already there stays beside the new
    // one. The value is cloned, and v frees its own.
    data.add(Exiv2::ExifKey(e.key), v.get());
  }
  image->writeMetadata();
}

}  // namespace vx::test

#pragma GCC diagnostic pop

/*
 * Reads the EXIF tags of a photograph through Exiv2 and the text chunks of a PNG file through
 * libpng, and turns both into plain structures of strings and numbers. read_exif copies each tag
 * of two Exiv2 groups by way of tag_of, value_of and element. read_png_text first checks the text
 * bounds, then builds a small PNG in memory without the pixels and lets libpng parse that, with a
 * PngPass carrying the read position and the error message between the callbacks. Failures of
 * either library reach the caller as RuntimeError. The text helpers at the end are shared with the
 * code that stores or logs these values.
 */
#include "measurements/imaging/photo_metadata.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/logger.h"
#include "core/regular_file.h"
#include "measurements/imaging/photo_decode.h"

// Exiv2 0.27 declares its owning pointers as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace vx::photo {
namespace {

// The file at `path` opened for reading when it is a regular file (nothing
// waits on a FIFO); RuntimeError "Cannot open <path>" otherwise.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> open_regular(const std::string& path) {
  // The descriptor belongs to this function until fdopen succeeds; from then on fclose closes it.
  // When fdopen fails the descriptor is closed by hand below, or it would leak.
  const OpenedFile opened = open_regular_file(path, O_RDONLY);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      opened.fd < 0 ? nullptr : ::fdopen(opened.fd, "rb"), &std::fclose);
  if (!file) {
    if (opened.fd >= 0) ::close(opened.fd);
    // No descriptor and no error code together mean the path was refused for its file type, which
    // is the case the longer message names.
    throw RuntimeError("Cannot open " + path +
                       (opened.fd < 0 && !opened.error ? ": it is not a regular file" : ""));
  }
  return file;
}

// ------------------------------------------------------------------ texts

// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4. A continuation byte or 0xF8 and above matches none and gives 0. For C3 A9, 0xC3
  // >> 5 is 6, so the length is 2.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is invalid, and the test keeps the loop below from
  // reading past it.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 followed by less than 90 is overlong, and F4 followed by 90 or more would lie beyond
    // U+10FFFF, the last code point.
    if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;
  }
  return n;
}

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Latin-1 codes equal the first 256 code points, so a high byte becomes two: E9 gives C0 | 3
      // = C3 and 80 | 29 = A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ------------------------------------------------------------------- EXIF

void exiv2_log(int level, const char* msg) {
  // Warnings and errors of Exiv2 go to the debug log alone. The message can quote bytes of the
  // file, so control characters are escaped to keep it on one log line.
  if (level >= Exiv2::LogMsg::warn) logger.debug("Exiv2: " + log_safe(msg ? msg : ""));
}

void init_exiv2() {
  static std::once_flag once;
  // XmpParser::initialize is not thread-safe, so the first caller runs it while any other thread
  // arriving meanwhile waits here.
  std::call_once(once, [] {
    Exiv2::LogMsg::setHandler(&exiv2_log);
    Exiv2::XmpParser::initialize();
  });
}

template <class T>
const std::vector<T>* values_of(const Exiv2::Value& v) {
  // Null when the value does not hold elements of type T, which lets element try one type after
  // another.
  const auto* typed = dynamic_cast<const Exiv2::ValueType<T>*>(&v);
  return typed ? &typed->value_ : nullptr;
}

// The i-th component of a value as a scalar; i must be below v.count(), as the float branches
// index the stored vector directly.
ExifValue element(const Exiv2::Value& v, Exiv2::TypeId type, long i) {
  ExifValue out;
  switch (type) {
    case Exiv2::unsignedRational:
    case Exiv2::signedRational: {
      const Exiv2::Rational r = v.toRational(i);
      out.kind = ExifValue::Kind::Rational;
      out.numerator = r.first;
      out.denominator = r.second;
      if (type == Exiv2::unsignedRational) {
        // Exiv2 returns signed 32-bit parts even for an unsigned rational, so 4294967295 arrives
        // as -1; the cast brings it back before it is widened to 64 bits.
        out.numerator = static_cast<uint32_t>(r.first);
        out.denominator = static_cast<uint32_t>(r.second);
      }
      break;
    }
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble: {
      out.kind = ExifValue::Kind::Real;
      // The stored vectors are read directly because toFloat returns a float, which would round a
      // double. It remains as the fallback for other value classes.
      if (const auto* f = values_of<float>(v)) {
        out.real = (*f)[static_cast<size_t>(i)];
      } else if (const auto* d = values_of<double>(v)) {
        out.real = (*d)[static_cast<size_t>(i)];
      } else {
        out.real = v.toFloat(i);
      }
      break;
    }
    default:
      out.kind = ExifValue::Kind::Whole;
      out.whole = v.toLong(i);
      // Where long has 32 bits, an unsigned value above 2147483647 comes back negative; the cast
      // undoes that.
      if (type == Exiv2::unsignedLong || type == Exiv2::tiffIfd) {
        out.whole = static_cast<uint32_t>(out.whole);
      }
  }
  return out;
}

ExifValue value_of(const Exiv2::Exifdatum& datum) {
  ExifValue out;
  const Exiv2::Value* held = nullptr;
  try {
    // Exiv2 throws here when the tag holds no value; the result then stays Absent.
    held = &datum.value();
  } catch (const Exiv2::AnyError&) {
    return out;  // a tag without a value
  }
  const Exiv2::Value& v = *held;
  const Exiv2::TypeId type = v.typeId();
  switch (type) {
    case Exiv2::unsignedByte:
    case Exiv2::undefined:
    // The kind is recorded without the bytes themselves, so that a caller can tell undecoded data
    // from a missing value.
    case Exiv2::comment: out.kind = ExifValue::Kind::Bytes; return out;
    case Exiv2::asciiString:
    case Exiv2::string:
      out.kind = ExifValue::Kind::Text;
      out.text = v.toString();
      return out;
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::unsignedRational:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::signedRational:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
    case Exiv2::tiffIfd:
    case Exiv2::unsignedLongLong:
    case Exiv2::signedLongLong:
    case Exiv2::tiffIfd8: {
      const long n = v.count();
      // One component is returned as a scalar, several as a Tuple: a tag of four rationals gives
      // four Rational items. A count of zero gives an empty Tuple.
      if (n == 1) return element(v, type, 0);
      out.kind = ExifValue::Kind::Tuple;
      for (long i = 0; i < n; ++i) out.items.push_back(element(v, type, i));
      return out;
    }
    default:
      out.kind = ExifValue::Kind::Text;
      out.text = v.toString();
      return out;
  }
}

// The number is filled in whether or not the tag has a name, so a caller can filter by it and fall
// back on it for a key.
ExifTag tag_of(const Exiv2::Exifdatum& datum) {
  ExifTag tag;
  tag.number = datum.tag();
  const std::string name = datum.tagName();
  // Exiv2 names a tag it does not know by its number in hexadecimal.
  if (name.rfind("0x", 0) != 0) tag.name = name;
  tag.value = value_of(datum);
  return tag;
}

// -------------------------------------------------------------------- PNG

struct PngPass {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Borrowed: the string must outlive the reading.
  const std::string* stream = nullptr;
  // Next byte of the stream to hand to libpng, at most the stream's size.
  size_t offset = 0;
  // A plain array rather than a string, so that the jump out of libpng skips no destructor; it
  // stays empty until libpng reports an error.
  char message[256] = "";
};

// libpng's error handler, which must not return. It keeps the message, cut to 255 characters, and
// jumps to the setjmp in png_read_header_chunks.
void png_fail(png_structp png, png_const_charp msg) {
  auto* pass = static_cast<PngPass*>(png_get_error_ptr(png));
  std::snprintf(pass->message, sizeof pass->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* pass = static_cast<PngPass*>(png_get_io_ptr(png));
  // png_error does not return, so a read past the end copies nothing and leaves the offset where
  // it was.
  if (pass->offset + length > pass->stream->size()) png_error(png, "Read error: unexpected end");
  std::memcpy(out, pass->stream->data() + pass->offset, length);
  pass->offset += length;
}

// No C++ object lives across the jump.
bool png_read_header_chunks(PngPass* pass) {
  // setjmp gives 0 on the first pass and 1 when png_fail jumps back here, so false means that
  // pass->message has been written.
  if (setjmp(png_jmpbuf(pass->png))) return false;
  png_set_read_fn(pass->png, pass, &png_from_memory);
  // png_read_info stops at the first IDAT chunk. Text that followed the pixels in the file is
  // therefore found only because the stream places it before that chunk.
  png_read_info(pass->png, pass->info);
  return true;
}

// Each byte is widened before its shift, so a high first byte cannot overflow int. The bytes 00 00
// 01 02 give 258.
uint32_t big_endian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A PNG stream of the file's signature, its IHDR chunk, its PLTE chunk (a
// palette picture needs one before its data), its text chunks in file order
// (before and after the image data) and an empty IDAT chunk, so that libpng
// parses every text chunk without decoding the pixels. The chunks in between
// are skipped by their lengths.
std::string text_chunks_stream(std::FILE* file) {
  static constexpr size_t kMaxCollected = size_t{64} << 20;
  std::string out(8, '\0');
  if (std::fread(out.data(), 1, 8, file) != 8) return out;
  unsigned char head[8];
  while (std::fread(head, 1, 8, file) == 8) {
    const uint32_t length = big_endian(head);
    // The PNG standard limits a chunk's length to 2^31 - 1, so a larger one means a damaged file.
    if (length > 0x7FFFFFFFu) throw RuntimeError("PNG chunk length out of range");
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IEND") break;
    const bool keep =
        type == "IHDR" || type == "PLTE" || type == "tEXt" || type == "zTXt" || type == "iTXt";
    // A chunk takes 12 bytes beside its data: length, type and checksum, 4 each. A text chunk of
    // 20 bytes adds 32. One that would pass the bound is skipped like an unwanted chunk, and later
    // smaller ones may still fit.
    if (keep && out.size() + length + 12 <= kMaxCollected) {
      const size_t at = out.size();
      out.append(reinterpret_cast<const char*>(head), 8);
      out.resize(at + 8 + length + 4);
      if (std::fread(out.data() + at + 8, 1, length + 4, file) != length + 4) {
        // A chunk cut off by the end of the file is taken out again, so the stream holds whole
        // chunks.
        out.resize(at);
        break;
      }
    } else if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0) {
      break;
    }
  }
  static const unsigned char empty_idat[] = {0,   0,   0,    0,    'I',  'D',
                                             'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
  out.append(reinterpret_cast<const char*>(empty_idat), sizeof empty_idat);
  return out;
}

void collect_text(png_structp png, png_infop info,
                  std::vector<std::pair<std::string, std::string>>& out) {
  png_textp text = nullptr;
  int count = 0;
  if (!info || png_get_text(png, info, &text, &count) == 0) return;
  for (int i = 0; i < count; ++i) {
    // libpng keeps the length of iTXt text in itxt_length and that of the other two kinds in
    // text_length; the compression field tells them apart.
    const bool itxt = text[i].compression == PNG_ITXT_COMPRESSION_NONE ||
                      text[i].compression == PNG_ITXT_COMPRESSION_zTXt;
    const size_t length = itxt ? text[i].itxt_length : text[i].text_length;
    std::string value = text[i].text ? std::string(text[i].text, length) : std::string();
    std::string key = latin1_to_utf8(text[i].key ? text[i].key : "");
    // iTXt is UTF-8 by the standard but is still checked, and the other kinds are Latin-1. The
    // value goes out at full length, so capping it is left to the caller.
    out.emplace_back(capped_text(std::move(key)), itxt ? utf8_text(value) : latin1_to_utf8(value));
  }
}

}  // namespace

ExifDirectories read_exif(const std::string& path) {
  init_exiv2();
  ExifDirectories dirs;
  try {
    // A regular file, never an address: the path is not handed to Exiv2's
    // URL readers.
    (void)open_regular(path);
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
    // The factory takes over io and returns null for a type it does not know, hence the test
    // below.
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (!image.get()) throw RuntimeError("The file contains data of an unknown image type");
    image->readMetadata();
    for (const Exiv2::Exifdatum& datum : image->exifData()) {
      const std::string group = datum.groupName();
      // Tags of any other group, such as GPS or maker notes, are left out.
      if (group == "Image") {
        dirs.main.push_back(tag_of(datum));
      } else if (group == "Photo") {
        dirs.exif.push_back(tag_of(datum));
      }
    }
  } catch (const Exiv2::AnyError& e) {
    throw RuntimeError(e.what());
  }
  return dirs;
}

std::vector<std::pair<std::string, std::string>> read_png_text(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file = open_regular(path);
  png_byte signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    return out;
  }
  // text_chunks_stream reads the signature itself, so the file goes back to its start.
  std::rewind(file.get());
  // Text beyond the bounds is refused before any of it is decompressed.
  check_png_text(path);
  const std::string stream = text_chunks_stream(file.get());

  PngPass pass;
  pass.stream = &stream;
  pass.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &pass, &png_fail, &png_quiet);
  if (!pass.png) throw RuntimeError("libpng could not start");
  // The limits must be in place before the first chunk is parsed.
  set_png_limits(pass.png);
  pass.info = png_create_info_struct(pass.png);
  const bool ok = pass.info && png_read_header_chunks(&pass);
  if (ok) collect_text(pass.png, pass.info, out);
  // Runs after success and failure alike, ahead of the throw, so the libpng structures do not
  // leak. The message survives because it lives in pass.
  png_destroy_read_struct(&pass.png, pass.info ? &pass.info : nullptr, nullptr);
  if (!ok) throw RuntimeError(pass.message[0] ? pass.message : "libpng could not read the file");
  return out;
}

std::string capped_text(std::string s) {
  if (s.size() <= kMaxTextBytes) return s;
  // Leaves room for the three dots, so the result is at most kMaxTextBytes long. s[cut] is the
  // first byte dropped: if it is a continuation byte, the cut moves back to the start of its
  // character. A two-byte character at 4092 moves it from 4093 to 4092.
  size_t cut = kMaxTextBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s + "...";
}

std::string utf8_text(const std::string& bytes) {
  // Decided for the text as a whole: one invalid byte makes all of it be read as Latin-1.
  return valid_utf8(bytes) ? bytes : latin1_to_utf8(bytes);
}

std::string log_safe(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Two hexadecimal digits, high half first: 0x1B is written as a backslash, x, 1, b. Bytes
      // from 0x80 up pass unchanged, so UTF-8 text stays readable.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace vx::photo

#pragma GCC diagnostic pop

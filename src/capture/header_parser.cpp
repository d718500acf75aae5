#include "capture/header_parser.h"

#include <iconv.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "capture/registry.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {
namespace {

// Headers are kilobytes (one line per frame at most); a file of this size
// is read in about a hundred megabytes.
constexpr uintmax_t kMaxHeaderBytes = uintmax_t{16} << 20;
constexpr const char* kMaxHeaderText = "(a header holds at most 16 MiB)";

// ---- Text decoding: UTF-8, else Windows-1252 (headers are written on Windows).

// Converts `bytes` with iconv, a block at a time into `out` (only checks
// them when `out` is null); on an undefined byte returns false and its offset.
bool convert(const char* from, const std::string& bytes, std::string* out, size_t& bad_offset) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw RuntimeError(std::string("No decoder for ") + from);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char block[1 << 16];
  bool ok = true;
  while (in_left > 0) {
    char* dst = block;
    size_t out_left = sizeof block;
    const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    if (out) out->append(block, sizeof block - out_left);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      bad_offset = bytes.size() - in_left;
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

// Whether the bytes are UTF-16 text: a byte-order mark, or text whose
// first characters each come with a zero byte. Read as single bytes such a
// file holds no key the program knows, so it is refused as what it is.
bool utf16_text(const std::string& bytes) {
  if (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0) return true;
  const size_t n = std::min<size_t>(bytes.size(), 64) & ~size_t{1};
  if (n < 4) return false;
  bool little = true, big = true;
  for (size_t i = 0; i < n; i += 2) {
    little = little && bytes[i] != '\0' && bytes[i + 1] == '\0';
    big = big && bytes[i] == '\0' && bytes[i + 1] != '\0';
  }
  return little || big;
}

// The header's text: its bytes as they are when they are UTF-8, else read as
// Windows-1252. Never more than the text itself is held besides the bytes.
std::string decode(std::string bytes, const std::string& path) {
  if (utf16_text(bytes)) {
    throw ValueError("Cannot decode header file " + path +
                     ": it is UTF-16 text, and a header is read as UTF-8 or Windows-1252 text");
  }
  std::string text;
  size_t bad = 0;
  if (convert("UTF-8", bytes, nullptr, bad)) {
    text = std::move(bytes);
  } else {
    text.reserve(bytes.size() + bytes.size() / 8);
    if (!convert("WINDOWS-1252", bytes, &text, bad)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[bad]));
      throw ValueError("Cannot decode header file " + path + ": byte " + hex + " in position " +
                       std::to_string(bad) + " is neither UTF-8 nor Windows-1252 text");
    }
  }
  // A byte-order mark is no part of the first key.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

// ---- Stripping as the instrument's text tools do: Unicode white space.

// Length of the white-space character at s[i], 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && next(1) == 0x80) {
    const unsigned char d = next(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of a white-space character ending right before `end`, or npos.
size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return end - len;
  }
  return std::string_view::npos;
}

std::string strip(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    const size_t p = space_before(s, e);
    if (p == std::string_view::npos || p < b) break;
    e = p;
  }
  return std::string(s.substr(b, e - b));
}

// ---- Number forms: decimal digits with single "_" between digits.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits (with inner underscores) at s[i]; appends them to `out`.
bool digits(std::string_view s, size_t& i, std::string& out) {
  const size_t start = i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i > start && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i > start;
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// A real number as the program's float() reads it: sign, digits with an
// optional point, optional exponent; "inf", "infinity" and "nan" too.
bool to_real(std::string_view text, double& out) {
  const std::string s = strip(text);
  size_t i = 0;
  std::string clean;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  const std::string rest = text::lower(std::string_view(s).substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    out = rest == "nan" ? std::nan("") : HUGE_VAL;
    if (!clean.empty() && clean[0] == '-') out = -out;
    return true;
  }
  const bool whole = digits(s, i, clean);
  bool frac = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac = digits(s, i, clean);
  }
  if (!whole && !frac) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!digits(s, i, clean)) return false;
  }
  if (i != s.size()) return false;
  out = strtod_l(clean.c_str(), nullptr, c_locale());  // overflow gives inf, as float() does
  return true;
}

// A whole number as int() reads text: sign and digits; false beyond int64.
bool to_int(std::string_view text, int64_t& out) {
  const std::string s = strip(text);
  size_t i = 0;
  std::string clean;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  if (!digits(s, i, clean) || i != s.size()) return false;
  if (clean[0] == '+') clean.erase(0, 1);
  return text::parse_int(clean, out);
}

// A header value as a whole number: reals are cut toward zero.
int64_t whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_real()) return text::trunc_int(v.as_real());
  const std::string t = Header::value_text(v);
  int64_t n = 0;
  if (!to_int(t, n)) throw ValueError("Not a whole number: " + text::quoted(t));
  return n;
}

int64_t whole_text(const std::string& t) { return whole_number(Value(t)); }

double real_text(const std::string& t) {
  double x = 0;
  if (!to_real(t, x)) throw ValueError("Not a number: " + text::quoted(t));
  return x;
}

// ---- Calendar (proleptic Gregorian), days counted from 1970-01-01.

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday;  // weekday 0 = Monday
};

Civil civil_from(int64_t days, int64_t second_of_day) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(second_of_day / 3600);
  c.minute = static_cast<int>(second_of_day / 60 % 60);
  c.second = static_cast<int>(second_of_day % 60);
  c.weekday = static_cast<int>(text::floor_mod(days + 3, 7));  // 1970-01-01 was a Thursday
  return c;
}

// 30 December 1899 plus `days` (an OLE Automation date), to the nearest
// microsecond with halves to even, then cut to the second.
Civil ole_date(double days) {
  if (std::isnan(days)) throw ValueError("A date value is NaN");
  if (std::isinf(days)) throw OverflowError("A date value is infinite");
  constexpr int64_t kUsPerDay = 86400000000LL;
  double whole_days = 0;
  const double day_frac = std::modf(days, &whole_days);
  // Beyond the years 1 to 9999 either way.
  if (std::fabs(whole_days) > 4.0e6) throw OverflowError("date value out of range");
  int64_t us = static_cast<int64_t>(whole_days) * kUsPerDay;
  double whole_us = 0;
  const double leftover = std::modf(day_frac * static_cast<double>(kUsPerDay), &whole_us);
  us += static_cast<int64_t>(whole_us);
  double rounded = std::round(leftover);
  if (std::fabs(rounded - leftover) == 0.5) {
    const double odd = static_cast<double>(us & 1);
    rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
  }
  us += static_cast<int64_t>(rounded);

  const int64_t base = days_from_civil(1899, 12, 30);
  const int64_t day = base + text::floor_div(us, kUsPerDay);
  const int64_t second = text::floor_mod(us, kUsPerDay) / 1000000;
  Civil c = civil_from(day, second);
  if (c.year < 1 || c.year > 9999) throw OverflowError("date value out of range");
  return c;
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string four(int64_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04lld", static_cast<long long>(v));
  return b;
}

// "%A, %B %d, %Y %H:%M:%S".
std::string long_date_time(const Civil& c) {
  static const char* const kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  return std::string(kDays[c.weekday]) + ", " + kMonths[c.month - 1] + " " + two(c.day) + ", " +
         four(c.year) + " " + two(c.hour) + ":" + two(c.minute) + ":" + two(c.second);
}

double capture_days(const Header& h) {
  if (!h.has_key("TimeStamp")) throw KeyError("'TimeStamp'");
  const Value v = h.get_value("TimeStamp");
  if (v.is_number()) return v.as_real();
  return real_text(Header::value_text(v));
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whole-number strings compared by value (no overflow for long digit runs).
bool number_less(const std::string& a, const std::string& b) {
  auto trim = [](const std::string& s) {
    const size_t p = s.find_first_not_of('0');
    return p == std::string::npos ? std::string() : s.substr(p);
  };
  const std::string x = trim(a), y = trim(b);
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

}  // namespace

// ------------------------------------------------------------------ Header

Header::Header(const std::filesystem::path& file_path) {
  const std::string path = path_text(file_path);
  logger.debug("Loading header from " + path);

  // Regular files only (a pipe would block the run, a device never ends),
  // and no larger than any header can be: they are kilobytes.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(file_path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    throw FileNotFoundError("No such file or directory: '" + path + "'");
  }
  if (st.type() == std::filesystem::file_type::directory) {
    throw RuntimeError("Is a directory: '" + path + "'");
  }
  if (!ec && st.type() != std::filesystem::file_type::regular) {
    throw RuntimeError("Not a regular file: '" + path + "'");
  }
  const uintmax_t size = std::filesystem::file_size(file_path, ec);
  if (!ec && size > kMaxHeaderBytes) {
    throw RuntimeError("Header file too large: '" + path + "' holds " + std::to_string(size) +
                       " bytes " + kMaxHeaderText);
  }
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw RuntimeError("Cannot open header file: '" + path + "'");
  // Read with the same bound, in case the file grows meanwhile.
  std::string bytes;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxHeaderBytes) {
      throw RuntimeError("Header file too large: '" + path + "' " + kMaxHeaderText);
    }
  }
  if (in.bad()) throw RuntimeError("Cannot read header file: '" + path + "'");
  const std::string text = decode(std::move(bytes), path);

  size_t repeated = 0;
  std::string first_repeated;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = strip(std::string_view(text).substr(pos, end - pos));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      ++end;
    }
    pos = end + 1;
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    std::string key = strip(std::string_view(line).substr(0, eq));
    Stored value = stored(_parse_value(strip(std::string_view(line).substr(eq + 1))));
    // A repeated key keeps its first place and takes the later value.
    auto [it, added] = values_.try_emplace(std::move(key));
    if (!added && repeated++ == 0) first_repeated = it->first;
    it.value() = std::move(value);
  }
  if (repeated > 0) {
    logger.warning("Header " + path + ": " + std::to_string(repeated) +
                   " line(s) repeat the key of an earlier line (the first: '" + first_repeated +
                   "'); each key keeps the value of its last line");
  }

  // Fails here without a usable "TimeStamp".
  const Civil when = ole_date(capture_days(*this));

  const std::string completed = text::join(get_completed_measurements(), ",");
  metadata_["Device"] = get_value("Device");
  metadata_["DeviceCode"] = get_value("DeviceCode");
  metadata_["ExperimentNo"] = get_value("ExperimentNo");
  metadata_["PlantNo"] = get_value("PlantNo");
  metadata_["ImageNo"] = get_value("ImageNo");
  metadata_["Info Message set at capture"] = get_value("MeasurementInfo");
  metadata_["Capture Date and Time"] = long_date_time(when);
  metadata_["BinningMode"] = get_value("BinningMode");
  metadata_["ImageWidth"] = get_value("ImageCols");
  metadata_["ImageHeight"] = get_value("ImageRows");
  metadata_["FrameRate"] = get_value("FrameRate");
  metadata_["SaveAllFrames"] = get_value("SaveAllFrames");
  metadata_["AllCompletedMeasurements"] = completed;
}

Value Header::get_value(const std::string& key, const Value& dflt) const {
  auto it = values_.find(key);
  return it == values_.end() ? dflt : value_of(it->second);
}

bool Header::has_key(const std::string& key) const { return values_.count(key) != 0; }

Header::Stored Header::stored(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_real()) return v.as_real();
  return v.as_text();
}

Value Header::value_of(const Stored& s) {
  return std::visit([](const auto& x) { return Value(x); }, s);
}

std::vector<std::string> Header::get_keys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

Value Header::_parse_value(std::string_view value) {
  if (value.find('.') != std::string_view::npos) {
    double x = 0;
    if (to_real(value, x)) return Value(x);
  } else {
    int64_t n = 0;
    if (to_int(value, n)) return Value(n);
  }
  return Value(std::string(value));
}

std::string Header::value_text(const Value& v) {
  if (v.is_text()) return v.as_text();
  return text::str(v);
}

std::vector<std::string> Header::get_completed_measurements() const {
  const HeaderKeyMap& key_map = get_header_key_map();
  std::vector<std::string> codes;
  for (const auto& [key, held] : values_) {
    if (!ends_with(key, "MeasDone")) continue;
    const Value v = value_of(held);
    if (!v.is_number() || v.as_real() != 1.0) continue;
    std::string prefix;
    for (size_t i = 0; i < key.size();) {
      if (key.compare(i, 8, "MeasDone") == 0) {
        i += 8;
      } else {
        prefix += key[i++];
      }
    }
    auto it = key_map.find(prefix);
    if (it != key_map.end() && !it->second.empty()) {
      codes.push_back(it->second);
    } else {
      logger.warning("Unknown measurement type for key: " + key);
    }
  }
  return codes;
}

std::vector<double> Header::get_monitor_times(const std::string& monitor_time_field) const {
  // The key is the field (a pattern) and then the item number's digits. The
  // digits are found by hand: a regex repetition recurses once per character
  // and overflowed the stack on a key with tens of thousands of digits. As
  // the field's match is tried longest first, the item number is the
  // shortest run of trailing digits after a match of the field.
  const std::regex field("^" + monitor_time_field + "$");
  struct Item {
    std::string number;
    double value;
  };
  std::vector<Item> items;
  for (const auto& [key, held] : values_) {
    size_t first_digit = key.size();
    while (first_digit > 0 && is_digit(key[first_digit - 1])) --first_digit;
    size_t split = key.size();  // none
    for (size_t at = key.size(); at-- > first_digit;) {
      if (std::regex_match(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(at), field)) {
        split = at;
        break;
      }
    }
    if (split == key.size()) continue;
    const Value v = value_of(held);
    if (!v.is_number()) {
      throw ValueError("Invalid time value for " + key + ": " + value_text(v));
    }
    items.push_back(Item{key.substr(split), v.as_real()});
  }
  if (items.empty()) throw ValueError("No monitor times found for field " + monitor_time_field);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (number_less(a.number, b.number)) return true;
    if (number_less(b.number, a.number)) return false;
    return a.value < b.value;
  });
  std::vector<double> seconds;
  seconds.reserve(items.size());
  for (const Item& it : items) seconds.push_back(it.value / 1000000.0);
  return seconds;
}

std::pair<std::string, std::string> Header::get_capture_name_and_time() const {
  const Civil c = ole_date(capture_days(*this));
  return {four(c.year) + two(c.month) + two(c.day), two(c.hour) + two(c.minute) + two(c.second)};
}

double Header::get_ojip_band_measurement_time(const std::string& band_name) const {
  const std::string tail = "Frame" + band_name;
  const std::string* frame_key = nullptr;
  for (const auto& [key, value] : values_) {
    if (ends_with(key, tail)) {
      frame_key = &key;
      break;
    }
  }
  if (!frame_key) {
    throw ValueError("Frame number for band " + band_name + " not found in header");
  }
  const Value frame_value = get_value(*frame_key);
  const std::string frame_text = value_text(frame_value);
  const size_t comma = frame_text.find(',');
  const int64_t frame = comma != std::string::npos ? whole_text(frame_text.substr(0, comma))
                                                   : whole_number(frame_value);

  std::string time_key = "DkOjipTimePoint" + std::to_string(frame);
  if (!has_key(time_key)) time_key = "FvFmTimePoint" + std::to_string(frame);
  if (!has_key(time_key)) {
    throw ValueError("Time point for frame " + std::to_string(frame) +
                     " not found in header for band " + band_name);
  }
  std::string t = value_text(get_value(time_key));
  if (const size_t c = t.find(','); c != std::string::npos) t = t.substr(0, c);
  return real_text(t);
}

std::optional<std::vector<Header::TimePoint>> Header::get_mean_values_for_ojip_frames(
    const std::string& header_key) const {
  const std::string count_key = header_key + "Frames";
  if (!has_key(count_key)) {
    logger.warning("Total frames key " + count_key + " not found in header.");
    return std::nullopt;
  }
  const Value count = get_value(count_key);
  if (!count.is_int()) {
    throw TypeError("Header entry '" + count_key + "' must be a whole number, got " +
                    count.kind_phrase());
  }
  // Only the frame numbers whose time key the header holds are read: a
  // count far beyond the header's keys (a damaged file) costs no more than
  // the keys themselves. A long run of missing keys is logged in one line.
  const int64_t frames = count.as_int();
  const std::string stem = header_key + "TimePoint";
  std::vector<int64_t> held;
  for (const auto& [key, value] : values_) {
    if (key.size() <= stem.size() || key.compare(0, stem.size(), stem) != 0) continue;
    const std::string digits = key.substr(stem.size());
    int64_t i = 0;
    if (text::parse_int(digits, i) && i >= 0 && i < frames && std::to_string(i) == digits) {
      held.push_back(i);
    }
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  auto missing = [&](int64_t from, int64_t to) {
    constexpr int64_t kLongRun = 100;
    if (to - from > kLongRun) {
      logger.warning("Keys " + stem + std::to_string(from) + " to " + stem +
                     std::to_string(to - 1) + " not found in header.");
      return;
    }
    for (int64_t i = from; i < to; ++i) {
      logger.warning("Key " + stem + std::to_string(i) + " not found in header.");
    }
  };

  std::vector<TimePoint> points;
  int64_t next = 0;
  for (const int64_t i : held) {
    missing(next, i);
    next = i + 1;
    const std::string key = stem + std::to_string(i);
    const std::string t = value_text(get_value(key));
    const size_t comma = t.find(',');
    if (comma != std::string::npos) {
      const size_t second_comma = t.find(',', comma + 1);
      int64_t time = 0;
      double mean = 0;
      const std::string mean_text =
          t.substr(comma + 1, second_comma == std::string::npos ? std::string::npos
                                                                : second_comma - comma - 1);
      if (!to_int(t.substr(0, comma), time) || !to_real(mean_text, mean)) {
        logger.warning("Unable to parse mean value from " + key + ": " + t);
        continue;
      }
      points.push_back(TimePoint{time, mean});
    } else {
      int64_t time = 0;
      if (!to_int(t, time)) {
        logger.warning("Unable to parse time value from " + key + ": " + t);
        continue;
      }
      points.push_back(TimePoint{time, std::nullopt});
    }
  }
  missing(next, frames);
  return points;
}

}  // namespace vx

/*
 * Turns numbers and values into the program's printed text and reads numbers back from text. Reals
 * go through shortest(), which takes digits from std::to_chars and leaves their placing to
 * layout(); repr() walks a Value recursively, passing reals to real() and texts and map keys to
 * quoted(). round() with zero or more decimals reads back the text of fixed(), so a rounded number
 * agrees with its printed form. The functions share no state. The parsers and whole_number()
 * report failure through their result, while integer division and trunc_int() throw.
 */
#include "core/text_form.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/errors.h"

namespace vx::text {
namespace {

// Lays out shortest scientific digits ("d.ddde±XX") in the program's form.
std::string layout(const char* sci) {
  std::string s(sci);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  std::string mant = s.substr(0, e);
  const int exp = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  const int decpt = exp + 1;  // value = 0.digits * 10^decpt
  const int n = static_cast<int>(digits.size());
  // With digits "12345" and decpt 4 the point falls inside: "1234.5". 1e+02 has one digit and
  // decpt 3, so two zeros and ".0" are added: "100.0". 1e-04 has decpt -3 and gives "0.0001",
  // while 1e-05 has decpt -4 and falls through to the exponent form.
  if (decpt > -4 && decpt <= 16) {
    std::string out;
    if (decpt <= 0) {
      out = "0." + std::string(-decpt, '0') + digits;
    } else if (decpt >= n) {
      out = digits + std::string(decpt - n, '0') + ".0";
    } else {
      out = digits.substr(0, decpt) + "." + digits.substr(decpt);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  char ebuf[16];
  // The exponent has a sign and at least two digits: "1e-05", "1.5e+16", "1e+100".
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return sign + out + ebuf;
}

// F stays float for real32(): 0.1f gives "0.1", where the same number widened to double would need
// "0.10000000149011612".
template <class F>
std::string shortest(F x) {
  // NaN and infinity have no exponent for layout() to find, so they are answered before the
  // conversion.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  // One byte is held back for the terminator, because layout() reads a C string.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::scientific);
  *r.ptr = '\0';
  return layout(buf);
}

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string real(double x) { return shortest(x); }
std::string real32(float x) { return shortest(x); }

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so 400 bytes plus the decimals leave room
  // for the sign and the point too. A negative count of decimals is taken as 0.
  std::string buf(400 + std::max(decimals, 0), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                         std::max(decimals, 0));
  buf.resize(r.ptr - buf.data());
  return buf;
}

double round(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  if (decimals < 0) {
    // Negative places round to tens, hundreds and so on: 1250 at -2 becomes 12.5, then 12 by half
    // to even, then 1200.
    const double p = std::pow(10.0, -decimals);
    return round_even(x / p) * p;
  }
  // Going through text rounds the exact binary value. 2.675 is stored slightly below that, so two
  // places give 2.67, where scaling by 100 first could land on a false tie.
  const std::string s = fixed(x, decimals);
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  // A negative number that rounds to zero keeps its sign: -0.04 at one place is -0.0.
  if (out == 0 && std::signbit(x)) out = -0.0;
  return out;
}

// nearbyint follows the current rounding mode, which is half to even unless the program changes
// it: 2.5 gives 2, 3.5 gives 4.
double round_even(double x) { return std::nearbyint(x); }

std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has none of its own, so a quote needs escaping
  // just when the text holds both kinds; then single quotes enclose it and each ' inside becomes
  // \'.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  // Read as unsigned, the bytes of multi-byte UTF-8 letters lie above 0x7f and are copied as they
  // are; as signed chars they would pass the c < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

// Lists and maps recurse, so text inside them is quoted at any depth. Map entries come in the
// order in which as_map() yields them.
std::string repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "None";
    case Value::Kind::Bool: return boolean(v.as_bool());
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Real: return real(v.as_real());
    case Value::Kind::Text: return quoted(v.as_text());
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + repr(item);
      }
      return out + "}";
    }
    case Value::Kind::Image: {
      const Image& img = v.as_image();
      return "array(shape=" + img.shape_text() + ", dtype=" + dtype_name(img.dtype()) + ")";
    }
  }
  return "";
}

// Only a text at the top loses its quotes; a list goes to repr(), so its texts keep theirs.
std::string str(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

std::string tuple(const std::vector<int64_t>& items) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(items[i]);
  }
  if (items.size() == 1) out += ",";
  return out + ")";
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

std::string counted(int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string counted(int64_t n, std::string_view noun, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? noun : plural);
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // True after a letter, so the next letter is lower-cased. Digits and apostrophes reset it: "3d
  // model" becomes "3D Model" and "it's" becomes "It'S".
  bool prev_cased = false;
  for (unsigned char c : s) {
    if (is_ascii_alpha(c)) {
      out += static_cast<char>(prev_cased ? std::tolower(c) : std::toupper(c));
      prev_cased = true;
    } else {
      out += static_cast<char>(c);
      // Bytes of a multi-byte UTF-8 letter count as cased, unchanged.
      prev_cased = c >= 0x80;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  // Only ASCII letters change, whatever the locale; the length and the bytes of UTF-8 letters stay
  // the same.
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string strip(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // A blank or empty text ends here, before npos could enter the length computed below.
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool contains_ci(std::string_view s, std::string_view part) {
  // An empty part is found in any text.
  return lower(s).find(lower(part)) != std::string::npos;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  int64_t q = a / b;
  // Division truncates toward zero, so an inexact quotient of operands with unlike signs is one
  // too high: -7 / 2 gives -3 and becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  int64_t m = a % b;
  // The result takes the divisor's sign: -7 % 2 gives -1, and adding 2 makes it 1, which matches
  // floor_div: -4 * 2 + 1 = -7.
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// A zero divisor does not throw here, unlike the integer form: the result is infinite or NaN.
double floor_div(double a, double b) { return std::floor(a / b); }

double floor_mod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

int64_t trunc_int(double x) {
  if (std::isnan(x)) throw ValueError("NaN cannot be made a whole number");
  const double t = std::trunc(x);
  // The range is tested before the cast, since casting a double that does not fit is undefined.
  // -2^63 fits an int64_t but 2^63 does not, hence the half-open bounds; infinity fails them too.
  if (!(t >= -kWholeNumberLimit && t < kWholeNumberLimit)) {
    throw OverflowError(whole_number_range_error(x));
  }
  return static_cast<int64_t>(t);
}

std::string whole_number_range_error(double x) {
  return "value " + real(x) + " is beyond the whole-number range";
}

std::optional<int64_t> whole_number(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_real()) {
    const double t = std::trunc(v.as_real());
    if (!(t >= -kWholeNumberLimit && t < kWholeNumberLimit)) return std::nullopt;  // NaN too
    return static_cast<int64_t>(t);
  }
  int64_t n = 0;
  // A text such as "3.5" is refused here, not truncated as a real would be.
  if (v.is_text() && parse_int(v.as_text(), n)) return n;
  return std::nullopt;
}

std::string local_time(const char* format) {
  // The clock the log records are stamped by: time() reads a coarser one
  // that may still show the previous second for a few milliseconds.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[128];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

bool parse_int(std::string_view s, int64_t& out) {
  std::string t = strip(s);
  // from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // A number followed by other characters, such as "12ab", is refused, but from_chars has by then
  // stored 12 in out; callers may use out only after true.
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool parse_real(std::string_view s, double& out) {
  std::string t = strip(s);
  if (t.empty()) return false;
  bool neg = false;
  std::string body = t;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  const std::string lb = lower(body);
  if (lb == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (lb == "inf" || lb == "infinity") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // The sign has already been removed, so a second one, as in "--5", must be refused here;
  // from_chars would accept the minus.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged when the magnitude is out of range. strtod supplies the limit
    // value instead: infinity for 1e999, zero for 1e-999.
    v = std::strtod(body.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace vx::text

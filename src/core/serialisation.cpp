/*
 * Turns YAML text into Value trees and back, and loads and saves such documents as files. Reading
 * takes three passes over one node table: libyaml's events are composed into nodes linked by
 * index, the nodes are measured with aliases expanded, and only then are Values built, so the
 * limits on depth, node count and size are met before anything is expanded. Writing walks a Value
 * and feeds events to libyaml's emitter. Both directions share resolve_plain: the reader types
 * unquoted scalars with it, and the writer asks it which texts need quotes to come back as texts.
 * Failures in the document are thrown as YamlError, on reading with the position where one is
 * known.
 */
#include "core/serialisation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/file_write.h"
#include "core/paths.h"
#include "core/text_form.h"

namespace vx {
namespace {

// libyaml hands over tags already expanded, so "!!int" in a document arrives as this prefix
// followed by "int".
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------
// YAML 1.1 implicit typing of plain scalars.

enum class Implicit { Null, Bool, Int, Float, Merge, Timestamp, Value, Str };

// Hand-written scanners for the YAML 1.1 patterns (a regex engine that
// backtracks recursively overflows the stack on long texts). Each takes the
// whole text.

// Reads text[i...] against a small grammar; every step is linear.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool end() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Looks k characters ahead without reading; past the end of the text the answer is false.
  bool digit_at(size_t k = 0) const {
    return i_ + k < s_.size() && s_[i_ + k] >= '0' && s_[i_ + k] <= '9';
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // Reads one character at most; eat_all reads a whole run.
  bool eat_any(std::string_view chars) {
    if (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) {
      ++i_;
      return true;
    }
    return false;
  }
  // i_ never passes the end, so substr cannot throw here; near the end it gives a shorter piece,
  // which then fails to match.
  bool eat_text(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // Characters of `chars`, as many as there are; how many were read.
  size_t eat_all(std::string_view chars) {
    const size_t from = i_;
    while (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) ++i_;
    return i_ - from;
  }
  size_t eat_digits() { return eat_all("0123456789"); }
  // [0-9]{min,max} followed by something that is not a digit.
  bool eat_digits(size_t min, size_t max) {
    // The whole run of digits is read before it is counted, so "20245" fails a {4,4} instead of
    // leaving a 5 for the next step.
    const size_t n = eat_digits();
    return n >= min && n <= max;
  }
  // ":" [0-5]?[0-9], one or more times.
  bool eat_base60_parts() {
    // Only a part of two digits has its first digit checked: ":5" and ":59" pass, ":75" and ":100"
    // do not. A colon without digits after it fails as well.
    size_t parts = 0;
    while (eat(':')) {
      const size_t from = i_;
      const size_t n = eat_digits();
      if (n == 0 || n > 2 || (n == 2 && s_[from] > '5')) return false;
      ++parts;
    }
    return parts > 0;
  }
  // ([eE][-+][0-9]+)?
  bool eat_exponent() {
    // No exponent at all is a success. Once the e is read, a sign and a digit are required, so
    // "1.5e+3" is a number and "1.5e3" stays a text.
    if (!eat_any("eE")) return true;
    return eat_any("-+") && eat_digits() > 0;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Underscores may group digits, as in 1_000; the construct functions drop them before they
// convert.
constexpr std::string_view kDec = "0123456789_";

// Only these exact spellings count: "yEs" without a tag stays a text.
bool is_yaml_bool(std::string_view s) {
  static constexpr std::string_view words[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                               "true", "True", "TRUE", "false", "False", "FALSE",
                                               "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Each prefix decides the form for good, since no branch falls through to the next: 0b binary, 0x
// hexadecimal, another leading 0 octal, otherwise decimal or base 60. Whatever fits none of them
// whole ends up as text.
bool is_yaml_int(std::string_view s) {
  Scan sc(s);
  sc.eat_any("-+");
  if (sc.eat_text("0b")) return sc.eat_all("01_") > 0 && sc.end();
  if (sc.eat_text("0x")) return sc.eat_all("0123456789abcdefABCDEF_") > 0 && sc.end();
  // "0" alone is zero and "017" is octal; "089" has digits that octal lacks, so it is no number
  // and stays a text.
  if (sc.eat('0')) return sc.end() || (sc.eat_all("01234567_") > 0 && sc.end());
  if (!sc.eat_any("123456789")) return false;
  sc.eat_all(kDec);
  if (sc.end()) return true;
  // What is left after the leading digits has to be base-60 parts up to the end, as in "1:30".
  return sc.eat_base60_parts() && sc.end();
}

// A point is required in every form, which keeps this pattern apart from is_yaml_int: "12" and
// "1e+5" are refused here, while "12." and "1.0e+5" are accepted.
bool is_yaml_float(std::string_view s) {
  Scan sc(s);
  const bool sign = sc.eat_any("-+");
  if (sc.peek('.')) {
    Scan rest = sc;
    rest.eat('.');
    if (rest.eat_text("inf") || rest.eat_text("Inf") || rest.eat_text("INF")) return rest.end();
    // After a sign only infinity may start with the point: "-.inf" is a number, but "-.5" stays a
    // text and has to be written "-0.5".
    if (sign) return false;
    if (rest.eat_text("nan") || rest.eat_text("NaN") || rest.eat_text("NAN")) return rest.end();
    // .5, .5e+3
    if (!rest.digit_at()) return false;
    rest.eat_all(kDec);
    return rest.eat_exponent() && rest.end();
  }
  // The first character must be a digit because kDec also holds the underscore; without this test
  // "_1.5" would pass.
  if (!sc.digit_at()) return false;
  sc.eat_all(kDec);
  if (sc.eat('.')) {
    // 1.5, 1., 1.5e-3
    sc.eat_all(kDec);
    return sc.eat_exponent() && sc.end();
  }
  // 1:30.5
  if (!sc.eat_base60_parts() || !sc.eat('.')) return false;
  sc.eat_all(kDec);
  return sc.end();
}

// Accepts a date alone or a date with a time, then an optional fraction and an optional zone, as
// in "2024-01-05 10:20:30.5 +02:00". Only the shape is checked, not whether the month or hour
// exists.
bool is_yaml_timestamp(std::string_view s) {
  Scan sc(s);
  if (!sc.eat_digits(4, 4) || !sc.eat('-') || !sc.eat_digits(1, 2) || !sc.eat('-') ||
      !sc.eat_digits(1, 2)) {
    return false;
  }
  if (sc.end()) {
    // A date alone has two-digit month and day.
    return s.size() == 10;
  }
  // Between date and time stands either a single T or t, or a run of blanks.
  if (!sc.eat_any("Tt") && sc.eat_all(" \t") == 0) return false;
  if (!sc.eat_digits(1, 2) || !sc.eat(':') || !sc.eat_digits(2, 2) || !sc.eat(':') ||
      !sc.eat_digits(2, 2)) {
    return false;
  }
  if (sc.eat('.')) sc.eat_digits();
  if (sc.end()) return true;
  // Blanks may come before the zone. Once the text goes on past the seconds a zone must follow, so
  // trailing blanks alone are refused.
  sc.eat_all(" \t");
  if (sc.eat('Z')) return sc.end();
  if (!sc.eat_any("-+") || !sc.eat_digits(1, 2)) return false;
  if (sc.eat(':') && !sc.eat_digits(2, 2)) return false;
  return sc.end();
}

// Gives the type of a scalar that stands without quotes. The empty text is null, which is how
// "key:" with nothing after it reads. Reader and Writer both depend on this answer: a change here
// changes what files mean and also which texts get quoted.
Implicit resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Implicit::Null;
  if (s == "<<") return Implicit::Merge;
  if (s == "=") return Implicit::Value;
  if (is_yaml_bool(s)) return Implicit::Bool;
  if (is_yaml_float(s)) return Implicit::Float;
  if (is_yaml_int(s)) return Implicit::Int;
  if (is_yaml_timestamp(s)) return Implicit::Timestamp;
  return Implicit::Str;
}

// ---------------------------------------------------------------------------
// Scalar construction.

std::string without_underscores(std::string_view s) {
  // "1_000" becomes "1000"; nothing checks where the underscores stood.
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Digits of `s` in `base` (2, 8, 10, 16) into a non-negative magnitude.
bool parse_magnitude(std::string_view s, int base, uint64_t& out) {
  // from_chars stops at the first character that is no digit of the base and still reports
  // success, so the end position is compared as well: "12a" is refused. It takes no sign for an
  // unsigned number, which keeps "--5" out once construct_int has removed one minus.
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The negative range reaches one further than the positive: 2^63 is allowed with a minus and
// refused without. That one magnitude does not fit int64_t before it is negated, so the minimum is
// returned directly.
int64_t apply_sign(uint64_t magnitude, bool negative, const std::string& text) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > max + (negative ? 1 : 0)) {
    throw YamlError("integer out of range: " + text);
  }
  if (negative)
    return magnitude == max + 1 ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Strips underscores and sign, picks the base by prefix and converts the magnitude as unsigned;
// apply_sign checks the range last. Scalars tagged !!int come here without having passed
// is_yaml_int, so every branch must still refuse malformed text. The messages quote the text as
// written, not the stripped copy.
int64_t construct_int(const std::string& text) {
  std::string v = without_underscores(text);
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  const auto invalid = [&] { return YamlError("not a whole number: '" + text + "'"); };
  uint64_t mag = 0;
  if (v == "0") return 0;
  if (v.rfind("0b", 0) == 0) {
    if (!parse_magnitude(std::string_view(v).substr(2), 2, mag)) throw invalid();
  } else if (v.rfind("0x", 0) == 0) {
    if (!parse_magnitude(std::string_view(v).substr(2), 16, mag)) throw invalid();
  } else if (!v.empty() && v[0] == '0') {
    // The leading zero may stay, as it adds nothing in base 8: "017" gives 15.
    if (!parse_magnitude(v, 8, mag)) throw invalid();
  } else if (v.find(':') != std::string::npos) {
    // Base 60: "1:30" is 90.
    size_t start = 0;
    while (true) {
      // For the last part `end` is npos, and substr cuts the huge length down to what is left.
      // With "1:30" the first round makes mag 0 * 60 + 1 = 1, the second 1 * 60 + 30 = 90.
      const size_t end = v.find(':', start);
      uint64_t part = 0;
      if (!parse_magnitude(std::string_view(v).substr(start, end - start), 10, part)) {
        throw invalid();
      }
      // Unsigned arithmetic would wrap without notice, and a long enough chain of parts could then
      // land on a value that looks valid.
      if (__builtin_mul_overflow(mag, 60, &mag) || __builtin_add_overflow(mag, part, &mag)) {
        throw YamlError("integer out of range: " + text);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } else if (!parse_magnitude(v, 10, mag)) {
    // A text of nothing but digits can only have failed by being too large, so it gets the message
    // about range rather than the one about form.
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw YamlError("integer out of range: " + text);
    throw invalid();
  }
  return apply_sign(mag, negative, text);
}

// `s` may be one part of a base-60 number, while the message quotes the whole scalar `text`.
double parse_float_part(std::string_view s, const std::string& text) {
  double out = 0;
  if (!text::parse_real(s, out)) throw YamlError("not a real number: '" + text + "'");
  return out;
}

// Lower case brings .Inf, .INF and .NaN down to one spelling each. The sign is held apart and
// applied at the end, so that it covers the whole of a base-60 number: "-1:30.5" is -(1 * 60 +
// 30.5) = -90.5.
double construct_float(const std::string& text) {
  std::string v = text::lower(without_underscores(text));
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') != std::string::npos) {
    double value = 0;
    size_t start = 0;
    while (true) {
      const size_t end = v.find(':', start);
      value = value * 60 + parse_float_part(std::string_view(v).substr(start, end - start), text);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return sign * value;
  }
  return sign * parse_float_part(v, text);
}

// Wider than is_yaml_bool, since it ignores case: a scalar tagged !!bool may say "yEs". The final
// throw serves tagged scalars too, as an untagged one comes here only with a listed word.
bool construct_bool(const std::string& text) {
  const std::string v = text::lower(text);
  if (v == "yes" || v == "true" || v == "on") return true;
  if (v == "no" || v == "false" || v == "off") return false;
  throw YamlError("invalid boolean: '" + text + "'");
}

// Decodes base64 by shifting six bits per character into `acc` and taking out a byte whenever
// eight are there. "TQ==" gives 19 and 16, which is 1232 in twelve bits; shifted right by the four
// left over that is 77, the letter M. Blanks and line breaks are skipped, since long data is
// folded over lines.
std::string construct_binary(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  for (unsigned char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      d = c - '0' + 52;
    } else if (c == '+') {
      d = 62;
    } else if (c == '/') {
      d = 63;
    } else if (c == '=') {
      ++padding;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else {
      throw YamlError("failed to decode base64 data");
    }
    // Padding may only end the data: a further character after "=" is an error.
    if (padding) throw YamlError("failed to decode base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits stay above the wanted byte in `acc` and are masked off; those shifted out at
      // the top were used long ago.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean that a group held a single character, which is too little for a byte.
  // Two or four left over are normal before padding.
  if (bits >= 6 || padding > 2) throw YamlError("failed to decode base64 data");
  return out;
}

// ---------------------------------------------------------------------------
// Reading: events -> node graph -> checked expansion -> Value.

struct Node {
  enum class Kind { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  std::string tag;  // empty: no tag
  std::string value;
  bool plain = false;  // plain scalar without tag: typed implicitly
  bool key = false;    // a mapping key: read as its text, whatever it says
  int target = -1;     // alias: the anchored node
  std::string anchor;  // alias: the anchor's name
  // Indexes into the reader's node table. A mapping holds key, value, key, value: keys at even
  // places, values at odd ones.
  std::vector<int> items;
  yaml_mark_t mark{};
};

// libyaml counts lines and columns from 0, people from 1.
std::string mark_text(const std::string& source, const yaml_mark_t& m) {
  return "in \"" + source + "\", line " + std::to_string(m.line + 1) + ", column " +
         std::to_string(m.column + 1);
}

// Reads one document, once: the parser and the tables are used up by read(). The parser keeps a
// pointer to the text it is given and does not copy it, so the text must outlive the reader. Nodes
// refer to each other by index because the table moves in memory while it grows.
class Reader {
 public:
  Reader(std::string_view text, std::string source) : source_(std::move(source)) {
    if (!yaml_parser_initialize(&parser_)) throw YamlError("out of memory");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  // A copy would share the parser's buffers, and both destructors would free them.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The order is fixed: measure() needs the finished node table, and construct() relies on
  // measure() having refused cycles and oversized expansions. A stream without a document leaves
  // root_ at -1 and reads as null.
  Value read() {
    compose();
    if (root_ < 0) return Value();
    measure();
    return construct(root_);
  }

 private:
  // An event that frees itself.
  struct Event {
    // Zeroed, so that deleting it is harmless when the parser fails before it fills the event. The
    // destructor also runs when a handler throws in the middle of compose().
    yaml_event_t e{};
    ~Event() { yaml_event_delete(&e); }
  };

  [[noreturn]] void parser_error() {
    std::string msg;
    // A reader error concerns the raw bytes, for instance a broken encoding, so it is told by byte
    // offset; the other errors have a line and a column.
    switch (parser_.error) {
      case YAML_MEMORY_ERROR: throw YamlError("out of memory while reading \"" + source_ + "\"");
      case YAML_READER_ERROR:
        msg = std::string(parser_.problem ? parser_.problem : "cannot read the document") +
              " at byte " + std::to_string(parser_.problem_offset) + " in \"" + source_ + "\"";
        throw YamlError(msg);
      default: break;
    }
    if (parser_.context)
      msg = std::string(parser_.context) + " " + mark_text(source_, parser_.context_mark) + "; ";
    msg += std::string(parser_.problem ? parser_.problem : "invalid document") + " " +
           mark_text(source_, parser_.problem_mark);
    throw YamlError(msg);
  }

  [[noreturn]] void fail(const std::string& problem, const yaml_mark_t& m) {
    throw YamlError(problem + " " + mark_text(source_, m));
  }

  // Whether a scalar that is not a key is read as a text (not a number, a
  // truth value or null).
  static bool read_as_text(const Node& n) {
    // Merge signs, dates and "=" count as text here because construct_scalar keeps them as their
    // text.
    if (n.plain) {
      const Implicit kind = resolve_plain(n.value);
      return kind != Implicit::Null && kind != Implicit::Bool && kind != Implicit::Int &&
             kind != Implicit::Float;
    }
    return !is_std_tag(n.tag, "null") && !is_std_tag(n.tag, "bool") && !is_std_tag(n.tag, "int") &&
           !is_std_tag(n.tag, "float");
  }

  // What a node takes once read, without what it holds: its Value, and its
  // text when it is read as one (keys always are). So a document counts the
  // same when it is written and read again. A Value is counted at a fixed
  // size, so the bound a file meets does not move with the Value's layout.
  static constexpr uint64_t kNodeBytes = 112;
  // For "a: 12" that is 112 for the mapping, 112 + 1 for the key and 112 for the number, 337 in
  // all; the digits of the number are not counted.
  static uint64_t own_bytes(const Node& n) {
    if (n.kind != Node::Kind::Scalar) return kNodeBytes;
    return kNodeBytes + (n.key || read_as_text(n) ? n.value.size() : 0);
  }

  int add_node(Node n) {
    // The document as written, before its aliases count: refused as soon
    // as it is too large, not once all of it is held.
    if (n.kind != Node::Kind::Alias) {
      // An alias adds nothing here, as its cost depends on its target; measure() counts it.
      written_bytes_ += own_bytes(n);
      if (written_bytes_ > kYamlMaxExpandedBytes) too_large(n.mark);
    }
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Whether the next node is a key of the mapping being read.
  bool next_is_key() const {
    // Every finished or started child is in `items` already, so an even count means that the last
    // key has its value and a key comes next. At the top level there is no mapping to be in.
    if (stack_.empty()) return false;
    const Node& parent = nodes_[stack_.back()];
    return parent.kind == Node::Kind::Mapping && parent.items.size() % 2 == 0;
  }

  // Links a node to the innermost open collection, or makes it the root. A collection has to be
  // attached before it is pushed on stack_, or it would become its own child.
  void attach(int idx) {
    if (stack_.empty()) {
      root_ = idx;
    } else {
      nodes_[stack_.back()].items.push_back(idx);
    }
  }

  void define_anchor(const yaml_char_t* anchor, int idx, const yaml_mark_t& m) {
    if (!anchor) return;
    const std::string name(reinterpret_cast<const char*>(anchor));
    // emplace leaves an existing entry alone, so `it` then points at the first node with that
    // name, whose position the message gives.
    auto [it, inserted] = anchors_.emplace(name, idx);
    if (!inserted) {
      fail("found duplicate anchor '" + name + "'; first occurrence " +
               mark_text(source_, nodes_[it->second].mark) + "; second occurrence",
           m);
    }
  }

  static std::string tag_of(const yaml_char_t* tag) {
    return tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
  }

  // Runs through the events in a loop without recursion; stack_ holds the open collections. A
  // node's anchor is registered as soon as the node starts, so an alias inside its own target is
  // found here and refused later by measure_node().
  void compose() {
    int documents = 0;
    yaml_mark_t first_document{};
    while (true) {
      Event ev;
      if (!yaml_parser_parse(&parser_, &ev.e)) parser_error();
      const yaml_mark_t m = ev.e.start_mark;
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT: return;
        case YAML_DOCUMENT_START_EVENT:
          // The second document is refused when it starts, before its nodes join those of the
          // first.
          if (++documents > 1) {
            fail("expected a single document in the stream " + mark_text(source_, first_document) +
                     "; but found another document",
                 m);
          }
          first_document = m;
          break;
        case YAML_SCALAR_EVENT: {
          Node n;
          n.kind = Node::Kind::Scalar;
          n.tag = tag_of(ev.e.data.scalar.tag);
          n.value.assign(reinterpret_cast<const char*>(ev.e.data.scalar.value),
                         ev.e.data.scalar.length);
          // The non-specific tag "!" asks for implicit typing, as for plain text.
          n.plain =
              (n.tag.empty() && ev.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) || n.tag == "!";
          // Has to be settled before add_node(), which counts the text of a key even if it looks
          // like a number, and before attach(), which changes the parity.
          n.key = next_is_key();
          n.mark = m;
          const int idx = add_node(std::move(n));
          define_anchor(ev.e.data.scalar.anchor, idx, m);
          attach(idx);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
          // Tested before the push, so at most kYamlMaxDepth collections are open at once. This
          // also bounds the recursion of measure_node() and construct().
          if (static_cast<int>(stack_.size()) >= kYamlMaxDepth) {
            fail("document is nested deeper than " + std::to_string(kYamlMaxDepth) + " levels", m);
          }
          Node n;
          n.kind = seq ? Node::Kind::Sequence : Node::Kind::Mapping;
          n.tag = tag_of(seq ? ev.e.data.sequence_start.tag : ev.e.data.mapping_start.tag);
          n.mark = m;
          const int idx = add_node(std::move(n));
          define_anchor(seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor, idx,
                        m);
          attach(idx);
          stack_.push_back(idx);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: stack_.pop_back(); break;
        case YAML_ALIAS_EVENT: {
          const std::string name(reinterpret_cast<const char*>(ev.e.data.alias.anchor));
          auto it = anchors_.find(name);
          // Only anchors that came earlier in the text are known; an alias cannot point forward.
          if (it == anchors_.end()) fail("found undefined alias '" + name + "'", m);
          Node n;
          n.kind = Node::Kind::Alias;
          n.target = it->second;
          n.anchor = name;
          n.mark = m;
          attach(add_node(std::move(n)));
          break;
        }
        default: break;
      }
      // Checked after each event, so the table is never more than one node over the limit.
      if (nodes_.size() > kYamlMaxNodes) too_many_nodes(m);
    }
  }

  [[noreturn]] void too_large(const yaml_mark_t& m) {
    fail("document expands to more than " + std::to_string(kYamlMaxExpandedBytes) +
             " bytes once read",
         m);
  }

  [[noreturn]] void too_many_nodes(const yaml_mark_t& m) {
    fail("document expands to more than " + std::to_string(kYamlMaxNodes) + " nodes", m);
  }

  // Height, node count and size of every node with aliases expanded, so that
  // an alias bomb or a deep alias chain is refused before anything is built.
  void measure() {
    // Four tables parallel to nodes_, indexed alike; they are sized here because the node table is
    // complete now.
    height_.assign(nodes_.size(), 0);
    size_.assign(nodes_.size(), 0);
    bytes_.assign(nodes_.size(), 0);
    state_.assign(nodes_.size(), 0);
    measure_node(root_);
    if (height_[root_] > kYamlMaxDepth) {
      fail("document is nested deeper than " + std::to_string(kYamlMaxDepth) + " levels",
           nodes_[root_].mark);
    }
    if (size_[root_] > kYamlMaxNodes) too_many_nodes(nodes_[root_].mark);
    if (bytes_[root_] > kYamlMaxExpandedBytes) too_large(nodes_[root_].mark);
  }

  void measure_node(int idx) {
    // The reference stays valid through the recursion because nodes_ no longer grows after
    // compose().
    Node& n = nodes_[idx];
    if (state_[idx] == 2) return;
    if (n.kind == Node::Kind::Alias) {
      // State 1 means that the target is still open further up, so the alias lies within the node
      // it names, as in "&a [*a]", and expanding it would never end.
      if (state_[n.target] == 1) fail("found recursive alias '" + n.anchor + "'", n.mark);
      // Nodes are visited in the order of the text and a target stands before its alias, so it is
      // already done and this returns at once. The recursion is therefore no deeper than the
      // written nesting.
      measure_node(n.target);
      height_[idx] = height_[n.target];
      size_[idx] = size_[n.target];
      bytes_[idx] = bytes_[n.target];
      state_[idx] = 2;
      return;
    }
    state_[idx] = 1;
    size_t height = 0;
    uint64_t size = 1;
    uint64_t bytes = own_bytes(n);
    for (int child : n.items) {
      measure_node(child);
      height = std::max(height, height_[child]);
      // Capped at one above the limit: the sums cannot overflow, yet an excess still shows at the
      // root. Ten levels of lists with ten aliases each stand for some 10^10 nodes but take only
      // about a hundred additions.
      size = std::min<uint64_t>(size + size_[child], kYamlMaxNodes + 1);
      bytes = std::min<uint64_t>(bytes + bytes_[child], kYamlMaxExpandedBytes + 1);
    }
    // A scalar has height 0 and "[[1]]" has 2, the same count of open collections that compose()
    // limits.
    height_[idx] = n.kind == Node::Kind::Scalar ? 0 : height + 1;
    size_[idx] = size;
    bytes_[idx] = bytes;
    state_[idx] = 2;
  }

  // Anchors are set on scalars and collections only, so a target is never an alias itself and the
  // loop takes one step at most.
  const Node& resolved(int idx) const {
    while (nodes_[idx].kind == Node::Kind::Alias) idx = nodes_[idx].target;
    return nodes_[idx];
  }

  // The size test rules out a bare prefix; the name must match to the end, so "integer" does not
  // pass for "int".
  static bool is_std_tag(const std::string& tag, const char* name) {
    return tag.size() > std::strlen(kTagPrefix) &&
           tag.compare(0, std::strlen(kTagPrefix), kTagPrefix) == 0 &&
           tag.compare(std::strlen(kTagPrefix), std::string::npos, name) == 0;
  }

  [[noreturn]] void unknown_tag(const Node& n) {
    fail("could not determine a constructor for the tag '" + n.tag + "'", n.mark);
  }

  // A quoted "<<" is an ordinary key, because only a plain scalar or one tagged !!merge merges.
  bool is_merge_key(const Node& key) const {
    if (key.kind != Node::Kind::Scalar) return false;
    if (key.plain) return key.value == "<<";
    return is_std_tag(key.tag, "merge");
  }

  // An aliased node is built anew for each alias, so the result is a tree without shared parts.
  // That is why measure() counts expanded sizes.
  Value construct(int idx) {
    const Node& n = resolved(idx);
    switch (n.kind) {
      case Node::Kind::Scalar: return construct_scalar(n);
      case Node::Kind::Sequence: return construct_sequence(n);
      case Node::Kind::Mapping: return construct_mapping(n);
      case Node::Kind::Alias: break;
    }
    return Value();
  }

  Value construct_scalar(const Node& n) {
    // The construct functions know the text but not where it stands; their errors are caught below
    // and thrown again with the position.
    try {
      if (n.plain) {
        switch (resolve_plain(n.value)) {
          case Implicit::Null: return Value();
          case Implicit::Bool: return Value(construct_bool(n.value));
          case Implicit::Int: return Value(construct_int(n.value));
          case Implicit::Float: return Value(construct_float(n.value));
          // Dates and "=" have no value kind of their own: they stay text.
          case Implicit::Merge:
          case Implicit::Timestamp:
          case Implicit::Value:
          case Implicit::Str: return Value(n.value);
        }
      }
      const std::string& t = n.tag;
      // An empty tag here means a quoted or block scalar: "12" in quotes stays a text.
      if (t.empty() || is_std_tag(t, "str") || is_std_tag(t, "value") || is_std_tag(t, "merge")) {
        return Value(n.value);
      }
      if (is_std_tag(t, "null")) return Value();
      if (is_std_tag(t, "bool")) return Value(construct_bool(n.value));
      if (is_std_tag(t, "int")) return Value(construct_int(n.value));
      if (is_std_tag(t, "float")) return Value(construct_float(n.value));
      if (is_std_tag(t, "binary")) return Value(construct_binary(n.value));
      if (is_std_tag(t, "timestamp")) {
        if (!is_yaml_timestamp(n.value)) throw YamlError("invalid timestamp: '" + n.value + "'");
        return Value(n.value);
      }
    } catch (const YamlError& e) {
      fail(e.what(), n.mark);
    }
    // These tags are known but belong to collections, so the message says so instead of calling
    // the tag unknown.
    if (is_std_tag(n.tag, "seq") || is_std_tag(n.tag, "map") || is_std_tag(n.tag, "set") ||
        is_std_tag(n.tag, "omap") || is_std_tag(n.tag, "pairs")) {
      fail("expected a collection node for the tag '" + n.tag + "', but found a scalar", n.mark);
    }
    unknown_tag(n);
  }

  // Builds a list. With !!omap or !!pairs each entry must be a mapping of one item and becomes a
  // list of two: [a: 1, b: 2] gives [[a, 1], [b, 2]], which keeps order and repeated keys.
  Value construct_sequence(const Node& n) {
    const std::string& t = n.tag;
    const bool pairs = is_std_tag(t, "omap") || is_std_tag(t, "pairs");
    if (!(t.empty() || t == "!" || is_std_tag(t, "seq") || pairs)) {
      if (is_std_tag(t, "map") || is_std_tag(t, "set")) {
        fail("expected a mapping node for the tag '" + t + "', but found a sequence", n.mark);
      }
      unknown_tag(n);
    }
    ValueList items;
    items.reserve(n.items.size());
    for (int child : n.items) {
      if (!pairs) {
        items.push_back(construct(child));
        continue;
      }
      // An ordered mapping or a list of pairs: [key, value] per entry.
      const Node& entry = resolved(child);
      if (entry.kind != Node::Kind::Mapping || entry.items.size() != 2) {
        fail("expected a single mapping item for the tag '" + t + "'", entry.mark);
      }
      // The key is built like any value here, so a key written 1 becomes a whole number, whereas
      // key_text() would keep it as text.
      Value key = construct(entry.items[0]);
      Value value = construct(entry.items[1]);
      items.push_back(Value::list({std::move(key), std::move(value)}));
    }
    return Value(std::move(items));
  }

  // Keys are texts: a key that would be typed otherwise (1, true, null)
  // keeps the text it is written with.
  std::string key_text(int idx) {
    const Node& k = resolved(idx);
    if (k.kind != Node::Kind::Scalar) fail("found unhashable key", k.mark);
    if (k.plain) return k.value;
    // A tagged key is still built, so bad content is refused and !!binary is decoded. When the
    // result is not a text, as with "!!int 1", the written text serves as the key.
    Value v = construct_scalar(k);
    return v.is_text() ? v.as_text() : k.value;
  }

  // Appends the entries of the mapping or mappings under a merge key, in the order in which later
  // ones override earlier ones. `owner` only provides the position for messages.
  void merge_into(std::vector<std::pair<std::string, Value>>& merged, int value_idx,
                  const Node& owner) {
    const Node& v = resolved(value_idx);
    std::vector<int> sources;
    if (v.kind == Node::Kind::Mapping) {
      sources.push_back(value_idx);
    } else if (v.kind == Node::Kind::Sequence) {
      for (int item : v.items) {
        if (resolved(item).kind != Node::Kind::Mapping) {
          fail("while constructing a mapping " + mark_text(source_, owner.mark) +
                   "; expected a mapping for merging",
               resolved(item).mark);
        }
        sources.push_back(item);
      }
      // The first mapping in the list is to win, but construct_mapping() lets the last entry win,
      // so the order is turned round: for [*a, *b] the entries of b go in first and those of a
      // replace them.
      std::reverse(sources.begin(), sources.end());
    } else {
      fail("while constructing a mapping " + mark_text(source_, owner.mark) +
               "; expected a mapping or list of mappings for merging",
           v.mark);
    }
    for (int s : sources) {
      // Building the source resolves its own merge keys as well, so merges may be chained.
      Value m = construct(s);
      for (auto& [key, item] : m.as_map()) merged.emplace_back(key, item);
    }
  }

  Value construct_mapping(const Node& n) {
    const std::string& t = n.tag;
    const bool set = is_std_tag(t, "set");
    if (!(t.empty() || t == "!" || is_std_tag(t, "map") || set)) {
      if (is_std_tag(t, "seq") || is_std_tag(t, "omap") || is_std_tag(t, "pairs")) {
        fail("expected a sequence node for the tag '" + t + "', but found a mapping", n.mark);
      }
      unknown_tag(n);
    }
    // Merged entries come first; the mapping's own entries override them.
    std::vector<std::pair<std::string, Value>> merged;
    // Holds the value's node index, not its Value, so the values are built only after every key
    // has been read.
    std::vector<std::pair<std::string, int>> own;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      if (is_merge_key(resolved(n.items[i]))) {
        merge_into(merged, n.items[i + 1], n);
      } else {
        own.emplace_back(key_text(n.items[i]), n.items[i + 1]);
      }
    }
    ValueMap m;
    for (auto& [key, item] : merged) m[key] = std::move(item);
    // Assigned after the merged entries, wherever the merge key stood in the text; of a key given
    // twice, the later value stays. The items of a !!set all get null.
    for (auto& [key, item] : own) m[key] = set ? Value() : construct(item);
    return Value(std::move(m));
  }

  yaml_parser_t parser_{};
  std::string source_;
  std::vector<Node> nodes_;
  // The collections still open, outermost first; empty again once the document ends.
  std::vector<int> stack_;
  std::unordered_map<std::string, int> anchors_;
  int root_ = -1;
  std::vector<size_t> height_;
  std::vector<uint64_t> size_;
  std::vector<uint64_t> bytes_;  // once read, aliases expanded
  uint64_t written_bytes_ = 0;   // once read, aliases not expanded
  std::vector<char> state_;      // 0 new, 1 being measured, 2 done
};

// ---------------------------------------------------------------------------
// Writing.

std::string real_scalar(double x) {
  // YAML spells these with a leading point, the forms that is_yaml_float accepts.
  if (std::isnan(x)) return ".nan";
  if (std::isinf(x)) return x > 0 ? ".inf" : "-.inf";
  std::string s = text::real(x);
  // "1e-05" would read back as text: the mantissa gets a decimal point.
  if (s.find('.') == std::string::npos) {
    // "1e-05" becomes "1.0e-05", which is_yaml_float takes for a number.
    const auto e = s.find('e');
    if (e != std::string::npos) s.insert(e, ".0");
  }
  return s;
}

// Writes one document, once: write() moves the collected text out. The emitter holds a pointer to
// out_, so the object must stay where it is, and copying is ruled out for that and for the
// emitter's own buffers.
class Writer {
 public:
  Writer() {
    if (!yaml_emitter_initialize(&emitter_)) throw YamlError("out of memory");
    yaml_emitter_set_output(&emitter_, &Writer::write_handler, &out_);
    // Characters beyond ASCII are written as escapes in double quotes, so the output is plain
    // ASCII.
    yaml_emitter_set_unicode(&emitter_, 0);
    yaml_emitter_set_width(&emitter_, 80);
    yaml_emitter_set_indent(&emitter_, 2);
#ifdef _WIN32
    yaml_emitter_set_break(&emitter_, YAML_CRLN_BREAK);
#else
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
#endif
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The emitter expects the events in this order: stream start, document start, one value,
  // document end, stream end. The implicit flags leave out the "---" and "..." lines.
  std::string write(const Value& data) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, /*implicit=*/1);
    emit(ev);
    write_value(data);
    yaml_document_end_event_initialize(&ev, /*implicit=*/1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    if (!yaml_emitter_flush(&emitter_)) emitter_error();
    return std::move(out_);
  }

 private:
  static int write_handler(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    // 1 tells libyaml that the bytes were taken; 0 would make it report a write error.
    return 1;
  }

  [[noreturn]] void emitter_error() {
    throw YamlError(emitter_.problem ? emitter_.problem : "cannot write the document");
  }

  void emit(yaml_event_t& ev) {
    // libyaml takes over the event and frees it even when it fails, so no caller deletes one, and
    // an event variable can be initialised again after this.
    if (!yaml_emitter_emit(&emitter_, &ev)) emitter_error();
  }

  // `plain_implicit`: the scalar reads back as the written type when plain;
  // otherwise the emitter quotes it.
  void scalar(const std::string& s, bool plain_implicit, bool quoted_implicit) {
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(
            &ev, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(s.data()),
            static_cast<int>(s.size()), plain_implicit, quoted_implicit, YAML_ANY_SCALAR_STYLE)) {
      throw YamlError("cannot represent a text that is not valid UTF-8");
    }
    emit(ev);
  }

  // A text that would be typed when plain, such as "12", "yes" or the empty text, may not be
  // written plain, so the emitter quotes it. One that resolve_plain takes for a text goes out
  // plain where the emitter's syntax rules allow it.
  void text(const std::string& s) { scalar(s, resolve_plain(s) == Implicit::Str, true); }

  // Calls itself for lists and maps. Null, truth values and numbers are marked plain, so they are
  // typed again on reading; an image, also inside a list or map, ends in the throw at the bottom.
  void write_value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: scalar("null", true, false); return;
      case Value::Kind::Bool: scalar(v.as_bool() ? "true" : "false", true, false); return;
      case Value::Kind::Int: scalar(std::to_string(v.as_int()), true, false); return;
      case Value::Kind::Real: scalar(real_scalar(v.as_real()), true, false); return;
      case Value::Kind::Text: text(v.as_text()); return;
      case Value::Kind::List: {
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        for (const auto& item : v.as_list()) write_value(item);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        return;
      }
      case Value::Kind::Map: {
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        // Sorted through pointers, so no Value is copied. Equal content gives the same text
        // whatever order the map was filled in; the order is that of the keys' bytes.
        std::vector<const std::pair<std::string, Value>*> entries;
        for (const auto& entry : v.as_map()) entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : entries) {
          // Keys take the same path as texts, so a key like "1" or "true" is quoted.
          text(entry->first);
          write_value(entry->second);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        return;
      }
      case Value::Kind::Image: break;
    }
    throw YamlError("cannot represent an object: " + text::repr(v));
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

// ---------------------------------------------------------------------------
// Files.

[[noreturn]] void file_error(int err, const std::filesystem::path& path) {
  // `err` is a copy of errno taken at the call, so the calls that build the message cannot change
  // it.
  const std::string msg =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_text(path) + "'";
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw RuntimeError(msg);
}

[[noreturn]] void file_too_large(const std::filesystem::path& path) {
  throw RuntimeError("Workflow file too large: '" + path_text(path) +
                     "' (a workflow file holds at most " + std::to_string(kYamlMaxFileBytes) +
                     " bytes)");
}

// Closes the descriptor on each way out of the reading function, the thrown errors included.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The bytes of a regular file of at most kYamlMaxFileBytes. Opened without
// waiting, so that a pipe refuses at once instead of blocking the reader, and
// checked on the open file; a device (/dev/zero) is no regular file either.
std::string read_document_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) file_error(errno, path);
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) file_error(errno, path);
  // Opening a folder for reading succeeds, so it has to be recognised here; it is reported with
  // the error that a read would have given.
  if (S_ISDIR(st.st_mode)) file_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw RuntimeError("Not a regular file: '" + path_text(path) + "'");
  if (static_cast<uintmax_t>(st.st_size) > kYamlMaxFileBytes) file_too_large(path);
  // Read with the same bound, in case the file grows meanwhile.
  std::string text;
  // The size was checked just above, so this reserves no more than the limit.
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it took anything; it is simply tried again.
      if (errno == EINTR) continue;
      file_error(errno, path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after every block, so the text exceeds the limit by one buffer at most before it is
    // refused.
    if (text.size() > kYamlMaxFileBytes) file_too_large(path);
  }
  return text;
}

}  // namespace

// `source` only names the document in messages. The result may be of any kind; load_yaml() is what
// insists on a mapping.
Value parse_yaml(std::string_view text, const std::string& source) {
  Reader reader(text, source);
  return reader.read();
}

std::string yaml_text(const Value& data) {
  Writer writer;
  return writer.write(data);
}

Value load_yaml(const std::filesystem::path& path) {
  const std::string text = read_document_file(path);
  Value doc = parse_yaml(text, path_text(path));
  // An empty file, or one with only comments, reads as null and is let through, so callers must be
  // ready for null as well as a mapping.
  if (!doc.is_null() && !doc.is_map()) {
    throw TypeError(std::string("expected a mapping at the top level of the YAML document, got ") +
                    doc.kind_phrase());
  }
  return doc;
}

void save_yaml(const std::filesystem::path& path, const Value& data) {
  // Null is refused too, although load_yaml() may return it: a document read from an empty file
  // cannot be saved back as it is.
  if (!data.is_map()) {
    throw TypeError(std::string("data must be a mapping, not ") + data.kind_phrase());
  }
  // Written in memory first: a value that cannot be represented leaves the
  // file as it was; so does a write that fails part-way (a full disk).
  write_file_atomically(path, yaml_text(data));
}

}  // namespace vx

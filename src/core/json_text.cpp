/*
 * Turns a Value tree into JSON text and JSON text back into a Value. Writing is one recursive walk
 * that appends to a single output string, decoding UTF-8 as it goes so that the output is pure
 * ASCII. Reading takes two passes: the first rewrites the words JSON lacks and lists every null
 * token, the second lets nlohmann's event parser drive a builder that takes that list in step with
 * the null events. The builder keeps open containers and waiting keys on two stacks, and a value
 * moves into its parent once it is complete. A false return from a handler ends the parse and
 * becomes nullopt, while an exception passes through to the caller.
 */
#include "core/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/text_form.h"

namespace vx {
namespace {

// Nesting beyond this is refused when decoding (the conversion recurses).
constexpr int kMaxJsonDepth = 500;

// Next code point of UTF-8 text at `i` (advanced); ValueError when invalid.
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // Lead bytes C0 and C1 are refused by the range above because they could only start overlong
    // forms, so the later check needs no case for length 2.
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    throw ValueError("text is not valid UTF-8");
  }
  // The whole sequence must lie inside the text before its continuation bytes are read.
  if (i + len > s.size()) throw ValueError("text is not valid UTF-8");
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) throw ValueError("text is not valid UTF-8");
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw ValueError("text is not valid UTF-8");
  }
  // The position moves only after every check has passed, so the caller's loop continues at the
  // next lead byte.
  i += len;
  return cp;
}

void append_u_escape(std::string& out, uint32_t unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
  out += buf;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // DEL (0x7F) falls outside this range and is escaped like the control characters that have
        // no short form.
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
          const uint32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_u_escape(out, cp);
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Real: {
      const double x = v.as_real();
      if (std::isnan(x)) {
        out += "NaN";
      } else if (std::isinf(x)) {
        out += x > 0 ? "Infinity" : "-Infinity";
      } else {
        out += text::real(x);
      }
      return;
    }
    case Value::Kind::Text: append_string(out, v.as_text()); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, item);
      }
      out += '}';
      return;
    }
    // An image leaves the switch for the throw below, also when it sits deep inside a list or map;
    // the text built so far is then lost with the caller's string.
    case Value::Kind::Image: break;
  }
  throw TypeError(std::string("Cannot write ") + v.kind_phrase() + " as JSON");
}

// The non-finite reals the writer spells as NaN, Infinity and -Infinity (as
// the settings always held them) are no JSON: before parsing they become
// null, and the null events, which arrive in text order, are told apart by
// what each null token was.
enum class NullToken { Null, NaN, Infinity, MinusInfinity };

// `text` with those words replaced by null outside strings, and the kind of
// every null token in text order.
std::string nulls_for_non_finite(std::string_view text, std::vector<NullToken>& tokens) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so that the quote in \" does not end the string and a
      // second backslash does not escape what follows.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    // On a match, writes null, records which word stood there and moves past it. [NaN, null,
    // "NaN"] becomes [null, null, "NaN"] with the tokens NaN and Null.
    auto word = [&](std::string_view w, NullToken kind) {
      if (rest.substr(0, w.size()) != w) return false;
      out += "null";
      tokens.push_back(kind);
      i += w.size();
      return true;
    };
    // A plain null is recorded too, although its text stays the same: without its entry, later
    // null events would take the wrong token.
    if (word("null", NullToken::Null) || word("NaN", NullToken::NaN) ||
        word("Infinity", NullToken::Infinity) || word("-Infinity", NullToken::MinusInfinity)) {
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Builds a Value from the parser's events. An integer outside int64 (which
// no stored value holds) makes the whole text undecodable, so it comes back
// as the text it is rather than as a rounded real.
class ValueBuilder : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  explicit ValueBuilder(std::vector<NullToken> tokens) : tokens_(std::move(tokens)) {}

  bool null() override {
    const NullToken t = next_ < tokens_.size() ? tokens_[next_++] : NullToken::Null;
    switch (t) {
      case NullToken::Null: return put(Value());
      case NullToken::NaN: return put(Value(std::numeric_limits<double>::quiet_NaN()));
      case NullToken::Infinity: return put(Value(std::numeric_limits<double>::infinity()));
      case NullToken::MinusInfinity: return put(Value(-std::numeric_limits<double>::infinity()));
    }
    return false;
  }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<int64_t>(n))); }
  bool number_unsigned(number_unsigned_t u) override {
    // 9223372036854775807 still fits; one more is refused here, before the cast could turn it
    // negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return whole_too_large();
    return put(Value(static_cast<int64_t>(u)));
  }
  bool number_float(number_float_t x, const string_t& lexeme) override {
    // A lexeme without fraction or exponent is a whole number beyond int64.
    if (lexeme.find_first_of(".eE") == string_t::npos) return whole_too_large();
    return put(Value(static_cast<double>(x)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    // The key waits here until its value is complete; objects nested in that value push and pop
    // their own keys above it.
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Value result() { return std::move(root_); }

 private:
  static bool whole_too_large() { return false; }
  // Places a finished value: as the root when no container is open, otherwise in the innermost
  // one, under the latest waiting key if that is a map.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_list()) {
      top.as_list().push_back(std::move(v));
    } else {
      top.as_map()[keys_.back()] = std::move(v);
      keys_.pop_back();
    }
    return true;
  }
  bool open(bool list) {
    // The 500th open container is accepted and the 501st throws, so this case reaches the caller
    // as ValueError and not as nullopt.
    if (stack_.size() + 1 > static_cast<size_t>(kMaxJsonDepth)) {
      throw ValueError("JSON text is nested too deeply");
    }
    stack_.emplace_back(list ? Value::list() : Value::map());
    return true;
  }
  bool close() {
    // The container must leave the stack before put runs, since put attaches to whatever is on
    // top, which is now the parent.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<NullToken> tokens_;
  size_t next_ = 0;
  // Containers still open, outermost first; empty again once the root is complete.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
};

}  // namespace

std::string json_text(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

std::optional<Value> parse_json_text(std::string_view text) {
  std::vector<NullToken> tokens;
  const std::string plain = nulls_for_non_finite(text, tokens);
  ValueBuilder builder(std::move(tokens));
  // The parser runs in its strict default, so text after the first value also fails. The result is
  // taken only after success, as a failed parse can leave the root unset.
  if (!nlohmann::ordered_json::sax_parse(plain, &builder)) return std::nullopt;
  return builder.result();
}

}  // namespace vx

#include "core/log_parser.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/errors.h"
#include "core/logger.h"

namespace vx {

namespace fs = std::filesystem;

LogEntry::LogEntry(std::string timestamp_, std::string filename_, std::string level_,
                   std::string message_, std::string raw_line_)
    : timestamp(std::move(timestamp_)),
      filename(std::move(filename_)),
      level(std::move(level_)),
      message(std::move(message_)),
      raw_line(std::move(raw_line_)) {}

OrderedMap<std::string, std::string> LogEntry::to_dict() const {
  OrderedMap<std::string, std::string> d;
  d["Timestamp"] = timestamp;
  d["File"] = filename;
  d["Level"] = level;
  d["Message"] = message;
  return d;
}

namespace {

// The first window of a tail read; it grows fourfold until it holds enough.
constexpr std::uint64_t kFirstWindow = std::uint64_t{1} << 20;

// A line that begins a record of its own, in the logger's layout or not.
constexpr std::string_view kStampPattern = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";

// One compiled pattern: Unicode digits and word characters, as the logger's
// level names and time stamps are read elsewhere; JIT-compiled where the
// library has it. Read-only once built, so calls on any thread share it.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, context);
    pcre2_compile_context_free(context);
    if (!code_) throw RuntimeError("the log line pattern does not compile");
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& record_pattern() {
  static const Pattern p(LogParser::LOG_PATTERN);
  return p;
}

const Pattern& stamp_pattern() {
  static const Pattern p(kStampPattern);
  return p;
}

// Blank as the viewer sees it: ASCII white space and the separator controls.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_blank(std::string_view line) { return std::all_of(line.begin(), line.end(), is_space); }

std::string strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Calls `f` with each line of `text`, without its line end.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* stop = p;
    while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
    f(std::string_view(p, static_cast<std::size_t>(stop - p)));
    if (stop == end) return;
    p = stop + 1;
    if (*stop == '\r' && p < end && *p == '\n') ++p;
  }
}

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t bits = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    bits |= word;
  }
  for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
  return (bits & 0x8080808080808080ull) == 0;
}

// A line as valid UTF-8: each invalid sequence becomes U+FFFD.
struct Line {
  std::string_view text;  // the line itself, or the repaired copy
  bool ascii;
};

Line valid_line(std::string_view raw, std::string& storage) {
  if (is_ascii(raw)) return {raw, true};
  if (utf8::find_invalid(raw.begin(), raw.end()) == raw.end()) return {raw, false};
  storage.clear();
  utf8::replace_invalid(raw.begin(), raw.end(), std::back_inserter(storage));
  return {storage, false};
}

// Matches lines against the patterns; one per reading (its match data is
// not shared).
class LineMatcher {
 public:
  LineMatcher() : match_(pcre2_match_data_create_from_pattern(record_pattern().code(), nullptr)) {
    if (!match_) throw std::bad_alloc();
  }
  ~LineMatcher() { pcre2_match_data_free(match_); }
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  // An ASCII line needs no UTF-8 check of the library's own.
  bool matches(const Pattern& p, const Line& line) {
    return pcre2_match(p.code(), reinterpret_cast<PCRE2_SPTR>(line.text.data()), line.text.size(),
                       0, line.ascii ? PCRE2_NO_UTF_CHECK : 0, match_, nullptr) > 0;
  }
  bool starts_record(const Line& line) { return matches(stamp_pattern(), line); }
  // Group `i` of the last match, without surrounding blanks.
  std::string group(std::string_view line, int i) const {
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(match_);
    return strip(line.substr(v[2 * i], v[2 * i + 1] - v[2 * i]));
  }

 private:
  pcre2_match_data* match_;
};

// Builds records line by line into `out`, which keeps what was built when a
// failure ends the reading.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::vector<LogEntry>& out) : out_(out) {}

  // `raw` outlives the builder.
  void add(std::string_view raw) {
    if (is_blank(raw)) {
      // Kept only when the message goes on after it.
      if (!out_.empty()) blank_.push_back(raw);
      return;
    }
    const Line line = valid_line(raw, storage_);
    const std::string_view text = line.text;
    if (m_.matches(record_pattern(), line)) {
      out_.emplace_back(m_.group(text, 1), m_.group(text, 2), m_.group(text, 3), m_.group(text, 4),
                        std::string(text));
    } else if (out_.empty() || m_.starts_record(line)) {
      out_.emplace_back("", "unknown", "DEBUG", std::string(text), std::string(text));
    } else {
      LogEntry& last = out_.back();
      for (std::string_view b : blank_) append(last, b);
      append(last, text);
    }
    blank_.clear();
  }

 private:
  static void append(LogEntry& e, std::string_view line) {
    e.message += '\n';
    e.message += line;
    e.raw_line += '\n';
    e.raw_line += line;
  }

  std::vector<LogEntry>& out_;
  LineMatcher m_;
  std::string storage_;
  std::vector<std::string_view> blank_;
};

void parse_into(std::string_view text, std::vector<LogEntry>& out) {
  RecordBuilder builder(out);
  for_each_line(text, [&](std::string_view line) { builder.add(line); });
}

std::size_t count_record_starts(std::string_view text) {
  LineMatcher m;
  std::string storage;
  std::size_t n = 0;
  for_each_line(text,
                [&](std::string_view raw) { n += m.starts_record(valid_line(raw, storage)); });
  return n;
}

std::string errno_text(const char* fallback) {
  return errno ? std::generic_category().message(errno) : std::string(fallback);
}

// `length` bytes at `offset`.
std::string read_range(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
  std::string buf(static_cast<std::size_t>(length), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(buf.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length)
    throw RuntimeError("the file could not be read to its end");
  return buf;
}

}  // namespace

std::vector<LogEntry> LogParser::parse_log_text(std::string_view bytes) {
  std::vector<LogEntry> out;
  parse_into(bytes, out);
  return out;
}

std::vector<LogEntry> LogParser::parse_log_file(const fs::path& file_path) {
  return read_log_tail(file_path, kAllRecords, kAllRecords).entries;
}

LogRead LogParser::read_log_tail(const fs::path& file_path, std::size_t max_records,
                                 std::size_t max_bytes) {
  LogRead out;
  try {
    std::error_code ec;
    const fs::file_status status = fs::status(file_path, ec);
    if (status.type() == fs::file_type::not_found) {
      out.missing = true;
      throw FileNotFoundError(std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    if (ec) throw RuntimeError(ec.message());
    if (status.type() != fs::file_type::regular) throw RuntimeError("not a regular file");
    errno = 0;
    std::ifstream in(file_path, std::ios::binary);
    if (!in) throw RuntimeError(errno_text("the file cannot be opened"));
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) throw RuntimeError("the size of the file cannot be read");
    const auto size = static_cast<std::uint64_t>(end);

    // A window at the end of the file, grown until it holds one record more
    // than wanted, reaches the start of the file or reaches `max_bytes`. One
    // byte before the window tells whether its first line is whole.
    const std::uint64_t cap = std::min<std::uint64_t>(size, max_bytes);
    std::uint64_t window = max_records == kAllRecords ? cap : std::min(cap, kFirstWindow);
    std::string bytes;
    std::string_view text;
    bool from_start = false;
    for (;;) {
      from_start = window == size;
      const std::uint64_t lead = from_start ? 0 : 1;
      bytes = read_range(in, size - window - lead, window + lead);
      text = bytes;
      if (!from_start) {
        const std::size_t cut = text.find_first_of("\r\n");
        text.remove_prefix(cut == std::string_view::npos ? lead : cut + 1);
      }
      if (from_start || window == cap || count_record_starts(text) > max_records) break;
      window = std::min(cap, window * 4);
    }
    parse_into(text, out.entries);
    if (out.entries.size() > max_records) {
      out.entries.erase(out.entries.begin(),
                        out.entries.end() - static_cast<std::ptrdiff_t>(max_records));
      out.limited = true;
    } else {
      out.limited = !from_start;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
    logger.error("LogParser.parse_log_file: Error parsing log file " + file_path.string() + " - " +
                 e.what());
  }
  return out;
}

}  // namespace vx

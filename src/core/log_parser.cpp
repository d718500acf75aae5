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

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The longest start of `s` of at most `room` bytes that ends between two
// UTF-8 characters.
std::string_view utf8_prefix(std::string_view s, std::size_t room) {
  if (s.size() <= room) return s;
  std::size_t n = room;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// "120 bytes", "4.0 KB", "7.5 MB" (not by the locale: the log is the same
// on every machine).
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const bool mb = bytes >= (std::uint64_t{1} << 20);
  const std::uint64_t unit = mb ? std::uint64_t{1} << 20 : 1024;
  const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (mb ? " MB" : " KB");
}

// The last line of a cut record's message: what was left out.
std::string cut_note(bool rest_of_line, std::uint64_t lines, std::uint64_t bytes) {
  std::string what = rest_of_line ? "the rest of the line" : "";
  if (lines > 0) {
    if (!what.empty()) what += " and ";
    what += std::to_string(lines) + (lines == 1 ? " more line" : " more lines");
  }
  return "[not shown: " + what + ", " + size_text(bytes) + "]";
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

  // Both patterns begin with a digit, which no other ASCII character is
  // (continuation lines are mostly told apart here). An ASCII line needs no
  // UTF-8 check of the library's own.
  bool matches(const Pattern& p, const Line& line) {
    const std::string_view t = line.text;
    if (t.empty()) return false;
    const auto first = static_cast<unsigned char>(t.front());
    if (first < 0x80 && (first < '0' || first > '9')) return false;
    return pcre2_match(p.code(), reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0,
                       line.ascii ? PCRE2_NO_UTF_CHECK : 0, match_, nullptr) > 0;
  }
  bool starts_record(const Line& line) { return matches(stamp_pattern(), line); }
  // Group `i` of the last match, without surrounding blanks.
  std::string_view group(std::string_view line, int i) const {
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(match_);
    return strip(line.substr(v[2 * i], v[2 * i + 1] - v[2 * i]));
  }

 private:
  pcre2_match_data* match_;
};

// Builds records line by line into `out`, which keeps what was built when a
// failure ends the reading. A record is cut at kMaxRecordLines lines or
// kMaxRecordBytes of message; the lines after the cut are only counted.
class RecordBuilder {
 public:
  RecordBuilder(std::vector<LogEntry>& out, LogLines lines)
      : out_(out), keep_lines_(lines == LogLines::kept) {}

  // `raw` outlives the builder, and lines come in the order of one text.
  void add(std::string_view raw) {
    if (is_blank(raw)) {
      // Kept only when the message goes on after it: counted now, read
      // again from the text then.
      if (!out_.empty() && blank_count_++ == 0) blank_start_ = raw.data();
      return;
    }
    const Line line = valid_line(raw, storage_);
    const std::string_view text = line.text;
    if (m_.matches(record_pattern(), line)) {
      start_record(m_.group(text, 1), m_.group(text, 2), m_.group(text, 3), m_.group(text, 4),
                   text);
    } else if (out_.empty() || m_.starts_record(line)) {
      start_record("", "unknown", "DEBUG", text, text);
    } else {
      add_blank_lines();
      continue_record(text);
    }
    blank_count_ = 0;
  }

  // Ends the last record.
  void finish() { end_record(); }

 private:
  void start_record(std::string_view timestamp, std::string_view filename, std::string_view level,
                    std::string_view message, std::string_view raw) {
    end_record();
    const std::string_view kept = utf8_prefix(message, LogParser::kMaxRecordBytes);
    out_.emplace_back(
        std::string(timestamp), std::string(filename), std::string(level), std::string(kept),
        keep_lines_ ? std::string(utf8_prefix(raw, LogParser::kMaxRecordBytes)) : std::string());
    lines_ = 1;
    cut_bytes_ = message.size() - kept.size();
    cut_ = rest_of_line_ = cut_bytes_ > 0;
  }

  void continue_record(std::string_view line) {
    LogEntry& e = out_.back();
    const std::size_t room = LogParser::kMaxRecordBytes - e.message.size();
    if (!cut_ && lines_ < LogParser::kMaxRecordLines && room > 0) {
      const std::string_view kept = utf8_prefix(line, room - 1);  // after the line feed
      if (!kept.empty() || line.empty()) {
        append(e.message, kept);
        const std::size_t raw_room =
            LogParser::kMaxRecordBytes - std::min(LogParser::kMaxRecordBytes, e.raw_line.size());
        if (keep_lines_ && raw_room > 1) append(e.raw_line, utf8_prefix(line, raw_room - 1));
        ++lines_;
        if (kept.size() < line.size()) {
          cut_ = rest_of_line_ = true;
          cut_bytes_ += line.size() - kept.size();
        }
        return;
      }
    }
    cut_ = true;
    ++cut_lines_;
    cut_bytes_ += 1 + line.size();
  }

  // The blank lines counted since the last line that was not blank, which
  // are part of the message after all.
  void add_blank_lines() {
    const char* p = blank_start_;
    for (std::size_t k = 0; k < blank_count_; ++k) {
      // A line that is not blank follows, so every blank line has its end.
      const char* stop = p;
      while (*stop != '\n' && *stop != '\r') ++stop;
      continue_record(std::string_view(p, static_cast<std::size_t>(stop - p)));
      p = stop + 1;
      if (*stop == '\r' && *p == '\n') ++p;
    }
  }

  void end_record() {
    if (cut_) {
      out_.back().message += "\n" + cut_note(rest_of_line_, cut_lines_, cut_bytes_);
      out_.back().cut = true;
    }
    // A message grown line by line holds no more room than an eighth more
    // than its text, however its lines were shaped.
    if (!out_.empty()) {
      for (std::string* s : {&out_.back().message, &out_.back().raw_line}) {
        if (s->capacity() > s->size() + s->size() / 8 + 32) s->shrink_to_fit();
      }
    }
    cut_ = rest_of_line_ = false;
    cut_lines_ = 0;
    cut_bytes_ = 0;
  }

  static void append(std::string& s, std::string_view line) {
    s += '\n';
    s += line;
  }

  std::vector<LogEntry>& out_;
  const bool keep_lines_;
  LineMatcher m_;
  std::string storage_;
  const char* blank_start_ = nullptr;
  std::size_t blank_count_ = 0;
  // The last record: its lines kept, and what was cut.
  std::size_t lines_ = 0;
  bool cut_ = false;
  bool rest_of_line_ = false;  // the cut fell inside a line
  std::uint64_t cut_lines_ = 0;
  std::uint64_t cut_bytes_ = 0;
};

void parse_into(std::string_view text, std::vector<LogEntry>& out,
                LogLines lines = LogLines::kept) {
  RecordBuilder builder(out, lines);
  for_each_line(text, [&](std::string_view line) { builder.add(line); });
  builder.finish();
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
                                 std::size_t max_bytes, LogLines lines) {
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
    parse_into(text, out.entries, lines);
    if (out.entries.size() > max_records) {
      out.entries.erase(out.entries.begin(),
                        out.entries.end() - static_cast<std::ptrdiff_t>(max_records));
      out.limit = LogLimit::records;
    } else if (!from_start) {
      out.limit = LogLimit::bytes;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
    logger.error("LogParser.parse_log_file: Error parsing log file " + file_path.string() + " - " +
                 e.what());
  }
  return out;
}

}  // namespace vx

#include "core/logger.h"

#include <fcntl.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "core/errors.h"
#include "core/log_write_failure.h"
#include "core/paths.h"
#include "core/regular_file.h"
#include "core/text_form.h"

namespace vx {

Logger logger;

namespace {

namespace fs = std::filesystem;

// Level names as the log viewer reads them.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "DEBUG";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %s - %* - %v");
  return f;
}

// The executable's folder, or the root of the source tree it was built in.
fs::path base_folder() { return source_tree_root().value_or(executable_folder()); }

// Where the log file may go, in order: $VERDEXA_LOG_DIR when set; else "logs"
// in the base folder; else the user's state folder.
std::vector<fs::path> log_folders() {
  std::vector<fs::path> out;
  if (const char* env = std::getenv("VERDEXA_LOG_DIR"); env && *env) out.emplace_back(env);
  out.push_back(base_folder() / "logs");
#ifdef _WIN32
  if (const char* la = std::getenv("LOCALAPPDATA"); la && *la)
    out.push_back(fs::path(la) / "Verdexa" / "logs");
#else
  if (const char* st = std::getenv("XDG_STATE_HOME"); st && *st) {
    out.push_back(fs::path(st) / "Verdexa" / "logs");
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    out.push_back(fs::path(home) / ".local" / "state" / "Verdexa" / "logs");
  }
#endif
  return out;
}

// The first failed write of the log file, and who is told of it.
struct WriteFailure {
  std::mutex mutex;
  std::string said;  // "" while every write succeeded
  std::function<void(const std::string&)> tell;
};

// Kept to the process's end: records logged while it ends may fail too.
WriteFailure& write_failure() {
  static auto* w = new WriteFailure;
  return *w;
}

// The run's log file, opened once: appended to, never through a link (nor
// a second hard link of another file), and only when it is a regular file
// (a FIFO of its name would stop the run). Each record is one write; the
// first that fails is said on the standard error stream and to the window.
class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // RuntimeError naming the file when it cannot be used.
  explicit LogFileSink(const fs::path& path) : path_(path_text(path)) {
    const OpenedFile opened =
        open_regular_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (opened.fd < 0) {
      const std::string reason = opened.error == ELOOP ? "it is a symbolic link"
                                 : opened.error        ? std::strerror(opened.error)
                                                       : "it is not a regular file";
      throw RuntimeError("the log file " + path_ + " cannot be used: " + reason);
    }
    fd_ = opened.fd;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_nlink > 1) {
      const std::string reason =
          st.st_nlink > 1 ? "it is a hard link of another file" : std::strerror(errno);
      ::close(fd_);
      throw RuntimeError("the log file " + path_ + " cannot be used: " + reason);
    }
    // The run's first record starts a line of its own, also in a file that
    // a process started in the same second left without a final line end.
    char last = '\n';
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    cut_ = end > 0 && ::pread(fd_, &last, 1, end - 1) == 1 && last != '\n' && last != '\r';
  }
  ~LogFileSink() override { ::close(fd_); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    if (cut_) line.push_back('\n');
    formatter_->format(msg, line);
    std::size_t done = 0;
    int error = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // A record cut by a failed write: the next one starts a new line.
    if (done > 0) cut_ = done < line.size();
    if (error) failed(error);
  }
  void flush_() override {}

 private:
  void failed(int error) {
    WriteFailure& w = write_failure();
    std::lock_guard lock(w.mutex);
    if (!w.said.empty()) return;
    w.said = std::strerror(error);
    const std::string line = "Verdexa: the log file " + path_ + " could not be written: " + w.said +
                             "; the records that cannot be written there are missing from it.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (w.tell) w.tell(w.said);
  }

  std::string path_;
  int fd_ = -1;
  bool cut_ = false;
};

struct State {
  std::shared_ptr<spdlog::logger> log;
  spdlog::sink_ptr console;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> extra;
  std::string file_path;
  std::string refused_folder_note;  // the folder VERDEXA_LOG_DIR named could not be used
};

State& state() {
  static State s;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<spdlog::sink_ptr> sinks;
    s.console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sinks.push_back(s.console);
    const std::string file_name = text::local_time("%Y-%m-%d_%H-%M-%S") + ".log";
    const char* asked = std::getenv("VERDEXA_LOG_DIR");
    for (const fs::path& dir : log_folders()) {
      try {
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path file = dir / file_name;
        auto sink = std::make_shared<LogFileSink>(file);
        sinks.push_back(sink);
        s.file_path = file.string();
        break;
      } catch (const std::exception& e) {
        // Folder not writable, or the file's name taken by something else:
        // try the next one; the console always works.
        if (asked && *asked && dir == fs::path(asked) && s.refused_folder_note.empty()) {
          s.refused_folder_note = std::string(
                                      "The log folder VERDEXA_LOG_DIR names cannot be "
                                      "used: ") +
                                  asked + " (" + e.what() + ")";
        }
      }
    }
    s.extra = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sinks.push_back(s.extra);
    s.log = std::make_shared<spdlog::logger>("verdexa.common.logger", sinks.begin(), sinks.end());
    s.log->set_level(spdlog::level::trace);
    s.log->flush_on(spdlog::level::trace);
    s.log->set_formatter(make_formatter());
    s.extra->set_formatter(make_formatter());
    if (!s.refused_folder_note.empty()) {
      const std::string note =
          s.refused_folder_note + (s.file_path.empty() ? "; no log file is written in this run"
                                                       : "; the log is written to " + s.file_path);
      s.log->log(spdlog::source_loc{__FILE__, __LINE__, "state"}, spdlog::level::warn, note);
    }
  });
  return s;
}

// How many bytes of `s` from `i` form one UTF-8 character; 0 when they do
// not (a stray or overlong byte, a surrogate, beyond U+10FFFF).
size_t utf8_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = at(0);
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at(k) >= lo && at(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// How many bytes of `s` from `i` a log line takes as they are, at most
// `limit` and never part of a character.
size_t plain_run(std::string_view s, size_t i, size_t limit) {
  const size_t from = i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c < 0x20 || c == 0x7F) break;
    if (c >= 0x80) {
      n = utf8_length(s, i);
      const auto next = static_cast<unsigned char>(i + 1 < s.size() ? s[i + 1] : 0);
      const auto last = static_cast<unsigned char>(i + 2 < s.size() ? s[i + 2] : 0);
      const bool c1 = n == 2 && c == 0xC2 && next < 0xA0;  // U+0080..U+009F
      const bool separator = n == 3 && c == 0xE2 && next == 0x80 && (last == 0xA8 || last == 0xA9);
      if (n == 0 || c1 || separator) break;
    }
    if (i + n - from > limit) break;
    i += n;
  }
  return i - from;
}

void append_hex(std::string& out, unsigned char c) {
  static const char* const kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The record of `msg`: one line each (log_line_text), or, for a trace, each
// of its lines so.
void emit(spdlog::level::level_enum lvl, std::string_view msg, const vx::SourceLocation& loc,
          bool trace = false) {
  try {
    std::string text;
    std::string_view line = msg;
    if (trace) {
      for (size_t from = 0;;) {
        const size_t end = msg.find('\n', from);
        text += log_line_text(msg.substr(from, end - from));
        if (end == std::string_view::npos) break;
        text += '\n';
        from = end + 1;
      }
      line = text;
    } else if (msg.size() > kMaxLogLineBytes || plain_run(msg, 0, msg.size()) != msg.size()) {
      text = log_line_text(msg);
      line = text;
    }
    state().log->log(
        spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()}, lvl,
        spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // A failure to write a record never reaches the code that logged it.
  }
}

}  // namespace

namespace {

// "  File "params.cpp", line 340, in size" for a failure whose raising place
// is known (the program's errors and OpenCV's), else nothing.
std::string raise_line(const std::exception& e) {
  std::string file;
  std::string function;
  long line = 0;
  if (const auto* v = dynamic_cast<const Error*>(&e)) {
    file = v->where().file_name();
    function = v->where().function_name();
    line = static_cast<long>(v->where().line());
  } else if (const auto* cv_error = dynamic_cast<const cv::Exception*>(&e)) {
    file = cv_error->file;
    function = cv_error->func;
    line = cv_error->line;
  }
  if (file.empty()) return "";
  return "  File \"" + fs::path(file).filename().string() + "\", line " + std::to_string(line) +
         ", in " + (function.empty() ? std::string("<unknown>") : function) + "\n";
}

// The failure, its causes first (std::throw_with_nested), as a trace: a
// "Traceback" header only above a raising place that is known.
void append_failure(std::string& out, const std::exception& e, int depth) {
  if (depth < 16) {
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      append_failure(out, cause, depth + 1);
      out += "\n\nThe above exception was the direct cause of the following exception:\n\n";
    } catch (...) {
    }
  }
  const std::string where = raise_line(e);
  if (!where.empty()) out += "Traceback (most recent call last):\n" + where;
  out += log_line_text(error_kind(e) + ": " + e.what());
}

}  // namespace

std::string log_line_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxLogLineBytes) + 8);
  size_t i = 0;
  while (i < text.size() && out.size() < kMaxLogLineBytes) {
    const size_t run = plain_run(text, i, kMaxLogLineBytes - out.size());
    if (run > 0) {
      out.append(text.substr(i, run));
      i += run;
      continue;
    }
    // A character that does not fit whole: the cut.
    if (plain_run(text, i, 4) > 0) break;
    // One character (or a stray byte) that is written escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : std::max<size_t>(1, utf8_length(text, i));
    for (size_t k = 0; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        append_hex(out, b);
      }
    }
    i += n;
  }
  if (i < text.size()) {
    out += " ... (cut at " + std::to_string(kMaxLogLineBytes) + " of " +
           std::to_string(text.size()) + " bytes)";
  }
  return out;
}

std::string escape_bidi_controls(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
    if (byte(i) == 0xE2 && i + 2 < text.size() &&
        ((byte(i + 1) == 0x80 && byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE) ||
         (byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9))) {
      for (size_t k = 0; k < 3; ++k) append_hex(out, byte(i + k));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string with_failure(std::string_view msg, const std::exception& e) {
  std::string out = log_line_text(msg);
  out += "\n";
  append_failure(out, e, 0);
  return out;
}

void Logger::debug(std::string_view m, Loc l) { emit(spdlog::level::debug, m, l); }
void Logger::info(std::string_view m, Loc l) { emit(spdlog::level::info, m, l); }
void Logger::warning(std::string_view m, Loc l) { emit(spdlog::level::warn, m, l); }
void Logger::error(std::string_view m, Loc l) { emit(spdlog::level::err, m, l); }
void Logger::critical(std::string_view m, Loc l) { emit(spdlog::level::critical, m, l); }
void Logger::error(std::string_view m, const std::exception& e, Loc l) {
  emit(spdlog::level::err, with_failure(m, e), l, true);
}
void Logger::critical(std::string_view m, const std::exception& e, Loc l) {
  emit(spdlog::level::critical, with_failure(m, e), l, true);
}
void Logger::critical_trace(std::string_view trace, Loc l) {
  emit(spdlog::level::critical, trace, l, true);
}

void Logger::console_warnings_only(bool on) {
  state().console->set_level(on ? spdlog::level::warn : spdlog::level::trace);
}

void Logger::add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  state().extra->add_sink(std::move(sink));
}

void Logger::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  state().extra->remove_sink(sink);
}

std::string log_file_path() { return state().file_path; }

std::string log_write_failure() {
  WriteFailure& w = write_failure();
  std::lock_guard lock(w.mutex);
  return w.said;
}

void on_log_write_failure(std::function<void(const std::string&)> tell) {
  WriteFailure& w = write_failure();
  std::lock_guard lock(w.mutex);
  w.tell = std::move(tell);
  if (w.tell && !w.said.empty()) w.tell(w.said);
}

}  // namespace vx

#include "core/logger.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "core/errors.h"
#include "core/paths.h"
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

// The run's first record starts a line of its own, also in a file that a
// process started in the same second left without a final line end.
spdlog::file_event_handlers start_on_a_new_line() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t& name, std::FILE* file) {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) return;
    in.seekg(-1, std::ios::end);
    const int last = in.get();
    if (last != '\n' && last != '\r') std::fputc('\n', file);
  };
  return handlers;
}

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
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false,
                                                                        start_on_a_new_line());
        sinks.push_back(sink);
        s.file_path = file.string();
        break;
      } catch (const std::exception& e) {
        // Folder not writable: try the next one; the console always works.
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

void emit(spdlog::level::level_enum lvl, std::string_view msg, const vx::SourceLocation& loc) {
  try {
    state().log->log(
        spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()}, lvl,
        spdlog::string_view_t(msg.data(), msg.size()));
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
  out += error_kind(e) + ": " + e.what();
}

}  // namespace

std::string with_failure(std::string_view msg, const std::exception& e) {
  std::string out(msg);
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
  emit(spdlog::level::err, with_failure(m, e), l);
}
void Logger::critical(std::string_view m, const std::exception& e, Loc l) {
  emit(spdlog::level::critical, with_failure(m, e), l);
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

}  // namespace vx

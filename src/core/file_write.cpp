#include "core/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"

namespace vx {
namespace {

thread_local WriteReport* t_report = nullptr;

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
  const std::string msg = "Cannot write '" + path_text(path) + "': " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw RuntimeError(msg);
}

// ".<name>.part<pid>_<n>", with the name shortened so that the whole fits
// kMaxNameBytes (the process and the count keep it apart from any other).
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  const std::string suffix =
      ".part" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  const std::string name =
      "." + fit_name(path_text(path.filename()), kMaxNameBytes - 1 - suffix.size()) + suffix;
  return path.parent_path() / name;
}

// The process id of a temporary name, or 0 for another name.
pid_t temporary_name_pid(std::string_view name) {
  if (name.empty() || name[0] != '.') return 0;
  const size_t part = name.rfind(".part");
  if (part == std::string_view::npos || part == 0) return 0;
  const std::string_view rest = name.substr(part + 5);
  const size_t sep = rest.find('_');
  if (sep == 0 || sep == std::string_view::npos || sep + 1 == rest.size()) return 0;
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, sep)) || !digits(rest.substr(sep + 1)) || sep > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, sep))));
}

// Whether `name` is the temporary name of a process that no longer runs.
bool left_by_ended_process(std::string_view name) {
  const pid_t pid = temporary_name_pid(name);
  return pid > 0 && pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes from `folder` the temporary files of processes that no longer
// exist (killed while writing), the first time this process writes there.
void remove_leftovers(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::deque<std::filesystem::path> seen;  // the folders looked at last
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) return;
    if (seen.size() == 64) seen.pop_front();
    seen.push_back(folder);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (left_by_ended_process(it->path().filename().native())) ::unlink(it->path().c_str());
  }
}

}  // namespace

void remove_leftovers_under(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    if (left_by_ended_process(it->path().filename().native())) ::unlink(it->path().c_str());
  }
}

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

PendingFile PendingFile::write(const std::filesystem::path& path, std::string_view bytes,
                               FileAccess access) {
  const auto fill = [&](int fd) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category());
      }
      done += static_cast<size_t>(n);
    }
  };
  return write_with(path, fill, access);
}

PendingFile PendingFile::write_with(const std::filesystem::path& path,
                                    const std::function<void(int fd)>& fill, FileAccess access) {
  remove_leftovers(path.parent_path());
  const std::filesystem::path temp = temporary_name(path);
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail(path, errno);
  int err = 0;
  try {
    fill(fd);
  } catch (const std::system_error& e) {
    err = e.code().value();
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    fail(path, err);
  }
  PendingFile out;
  out.path_ = path;
  out.temp_ = temp;
  return out;
}

void PendingFile::commit() {
  if (temp_.empty()) return;
  const std::filesystem::path temp = std::move(temp_);
  temp_.clear();
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    fail(path_, err);
  }
}

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           FileAccess access) {
  PendingFile::write(path, bytes, access).commit();
}

void create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw RuntimeError("Cannot create the folder '" + path_text(folder) + "': " + ec.message());
  }
}

bool create_folder_for_files(const std::filesystem::path& folder) {
  try {
    create_folder(folder);
    return true;
  } catch (const std::exception& e) {
    logger.error(std::string(e.what()) + "; nothing is written into it");
    if (t_report) t_report->add_missing_folder(path_text(folder), e.what());
    return false;
  }
}

void WriteReport::add_missing_folder(std::string folder, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  missing_folders_.push_back({std::move(folder), std::move(reason)});
}

// A file that fails again (the summary is rewritten at the end of a run) is
// still one file not written: it keeps its place and takes the latest reason.
void WriteReport::add_locked(std::string file, std::string reason) {
  for (const WriteFailure& folder : missing_folders_) {
    if (file.size() > folder.file.size() && file.starts_with(folder.file) &&
        file[folder.file.size()] == '/') {
      reason = folder.reason;
      break;
    }
  }
  for (WriteFailure& f : failures_) {
    if (f.file == file) {
      f.reason = std::move(reason);
      return;
    }
  }
  failures_.push_back({std::move(file), std::move(reason)});
}

void WriteReport::add(std::string file, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  add_locked(std::move(file), std::move(reason));
}

void WriteReport::add_all(const std::vector<WriteFailure>& failures) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const WriteFailure& f : failures) add_locked(f.file, f.reason);
}

std::vector<WriteFailure> WriteReport::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

size_t WriteReport::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_.size();
}

WriteReportScope::WriteReportScope(WriteReport* report) : previous_(t_report) { t_report = report; }

WriteReportScope::~WriteReportScope() { t_report = previous_; }

WriteReport* current_write_report() { return t_report; }

void report_write_failure(const std::filesystem::path& file, std::string_view reason) {
  if (t_report) t_report->add(path_text(file), std::string(reason));
}

void report_write_failure(const std::filesystem::path& file, const std::exception& e) {
  report_write_failure(file, write_failure_reason(e));
}

std::string write_failure_reason(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WriteError*>(&e)) return w->reason();
  return error_text(e);
}

}  // namespace vx

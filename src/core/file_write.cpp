#include "core/file_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// Where a process runs: the inode of its pid namespace and the boot of its
// machine (the kernel's boot id, hex digits only). A pid names a process only
// there; "0" when it cannot be read.
struct ProcessPlace {
  std::string pid_namespace = "0";
  std::string boot = "0";
  bool known() const { return pid_namespace != "0" && boot != "0"; }
  bool operator==(const ProcessPlace&) const = default;
};

// The boot id changes with every boot of the machine, and with nothing else.
const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::string hex;
    if (!std::getline(in, line)) return std::string("0");
    for (const char c : line) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (c != '-') {
        return std::string("0");
      }
    }
    return hex.size() == 32 ? hex : std::string("0");
  }();
  return id;
}

// Read again whenever the pid changes: a child forked after its parent
// entered a pid namespace runs in that one.
ProcessPlace this_place(pid_t pid) {
  struct Known {
    pid_t pid = 0;
    ProcessPlace place;
  };
  thread_local Known known;
  if (known.pid != pid) {
    known.pid = pid;
    known.place = ProcessPlace{};
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) == 0) {
      known.place.pid_namespace = std::to_string(st.st_ino);
    }
    known.place.boot = boot_id();
  }
  return known.place;
}

// ".<name>.part<pid>_<n>_<pid namespace>_<boot>", with the name shortened
// so that the whole fits kMaxNameBytes (the process, its place and the
// count keep it apart from any other).
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  const pid_t pid = getpid();
  const ProcessPlace place = this_place(pid);
  const std::string suffix = ".part" + std::to_string(pid) + "_" +
                             std::to_string(counter.fetch_add(1)) + "_" + place.pid_namespace +
                             "_" + place.boot;
  const std::string name =
      "." + fit_name(path_text(path.filename()), kMaxNameBytes - 1 - suffix.size()) + suffix;
  return path.parent_path() / name;
}

// A temporary name read back: its process and where that ran; the place is
// unknown for the names earlier versions wrote (".<name>.part<pid>_<n>").
struct TemporaryName {
  pid_t pid = 0;
  std::optional<ProcessPlace> place;
};

std::optional<TemporaryName> read_temporary_name(std::string_view name) {
  if (name.empty() || name[0] != '.') return std::nullopt;
  const size_t part = name.rfind(".part");
  if (part == std::string_view::npos || part == 0) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = name.substr(part + 5);
  for (size_t sep; (sep = rest.find('_')) != std::string_view::npos; rest.remove_prefix(sep + 1)) {
    fields.push_back(rest.substr(0, sep));
  }
  fields.push_back(rest);
  const auto all = [](std::string_view d, auto is) {
    return !d.empty() && std::all_of(d.begin(), d.end(), is);
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  const auto digits = [&](std::string_view d) { return all(d, digit); };
  if (fields.size() != 2 && fields.size() != 4) return std::nullopt;
  if (!digits(fields[0]) || fields[0].size() > 9 || !digits(fields[1])) return std::nullopt;
  TemporaryName out;
  out.pid = static_cast<pid_t>(std::stol(std::string(fields[0])));
  if (out.pid <= 0) return std::nullopt;
  if (fields.size() == 4) {
    if (!digits(fields[2]) || !all(fields[3], hex)) return std::nullopt;
    out.place = ProcessPlace{std::string(fields[2]), std::string(fields[3])};
  }
  return out;
}

// What a sweep knows of its own process, once for all the files it judges.
struct Sweeper {
  pid_t pid = getpid();
  ProcessPlace place = this_place(pid);
  time_t now = std::time(nullptr);
};

// A temporary file whose process, of any machine or pid namespace, has
// not touched it for so long can only be a leftover.
constexpr time_t kLeftoverAge = 24 * 60 * 60;

// Whether `file` is certainly the leftover of a process that no longer
// runs: a regular file under a temporary name, either of this machine's
// boot and pid namespace whose process has ended, or older than a day. A
// pid of another namespace or machine says nothing here: its process may
// run there.
bool left_by_ended_process(const std::filesystem::path& file, const Sweeper& sweeper) {
  const std::optional<TemporaryName> name = read_temporary_name(file.filename().native());
  if (!name) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (name->place && sweeper.place.known() && *name->place == sweeper.place) {
    return name->pid != sweeper.pid && ::kill(name->pid, 0) != 0 && errno == ESRCH;
  }
  return sweeper.now - st.st_mtime > kLeftoverAge;
}

// The leftovers among the files of `folder` itself.
void remove_leftovers_of(const std::filesystem::path& folder) {
  const Sweeper sweeper;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (left_by_ended_process(it->path(), sweeper)) ::unlink(it->path().c_str());
  }
}

// Removes from `folder` the leftovers of processes that no longer run
// (killed while writing), the first time this process writes there.
void remove_leftovers(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::deque<std::filesystem::path> seen;  // the folders looked at last
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) return;
    if (seen.size() == 64) seen.pop_front();
    seen.push_back(folder);
  }
  remove_leftovers_of(folder);
}

}  // namespace

void remove_leftovers_under(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  const Sweeper sweeper;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    if (left_by_ended_process(it->path(), sweeper)) ::unlink(it->path().c_str());
  }
}

void remove_leftovers_in(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return;
  remove_leftovers_of(folder);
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

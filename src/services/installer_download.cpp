#include "services/installer_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/errors.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw RuntimeError("SHA-256 is not available");
    }
  }
  void add(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw RuntimeError("SHA-256 failed");
    }
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) throw RuntimeError("SHA-256 failed");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::string_view kPrefix = "verdexa-setup-";
constexpr std::string_view kSuffix = ".exe";
constexpr size_t kRandomLetters = 8;
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";

// "verdexa-setup-" + eight letters or digits + ".exe", as made below.
bool is_installer_name(std::string_view name) {
  if (name.size() != kPrefix.size() + kRandomLetters + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view middle = name.substr(kPrefix.size(), kRandomLetters);
  return middle.find_first_not_of(kLetters) == std::string_view::npos;
}

// The installers this process holds: a lock (flock) on each, from its
// creation until the process ends, or until it fails its checks or a
// download of this process begun after it was checked replaces it. No
// other download removes a held installer, whichever program instance made
// it.
struct HeldInstaller {
  fs::path path;
  int fd = -1;           // open, locked
  uint64_t checked = 0;  // when its checks passed (checks_passed()); 0 before
};
// How many downloads of this process have passed their checks.
uint64_t& checks_passed() {
  static uint64_t n = 0;
  return n;
}
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::vector<HeldInstaller>& held() {
  static std::vector<HeldInstaller> h;
  return h;
}

// Releases the installer at `path` this process holds, removing the file
// first when `remove` is set.
void release(const fs::path& path, bool remove) {
  std::lock_guard lock(held_mutex());
  auto& h = held();
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it->path != path) continue;
    if (remove) ::unlink(path.c_str());
    ::close(it->fd);
    h.erase(it);
    return;
  }
}

// A new file of a name nobody else holds, for its owner alone: created
// exclusively, so neither an earlier download nor a planted link is
// written through, and locked at once. A file another download's clean-up
// locked (and so removes) before this one could is left for a new name.
File create_unique_file(const fs::path& folder, fs::path& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(kPrefix);
    for (size_t i = 0; i < kRandomLetters; ++i) name += kLetters[random() % kLetters.size()];
    path = folder / (name + std::string(kSuffix));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) break;
      continue;
    }
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the lock's own descriptor
    std::FILE* f = kept >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
      const int err = errno;
      if (kept >= 0) ::close(kept);
      ::close(fd);
      ::unlink(path.c_str());
      errno = err;
      break;
    }
    std::lock_guard lock(held_mutex());
    held().push_back({path, kept, 0});
    return File(f);
  }
  throw RuntimeError("Cannot create the installer file in '" + folder.string() +
                     "': " + std::strerror(errno));
}

// A content-length's value; INT64_MAX for a whole number beyond it.
std::optional<int64_t> whole_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
  }
  return n;
}

// "1 GiB", "16 MiB", "70000 bytes".
std::string size_text(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (bytes > 0 && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Removes the installer at `path` when no download holds it: one this
// process checked before `begun` downloads had passed their checks, or one
// whose lock no process holds.
void remove_unheld(const fs::path& path, uint64_t begun) {
  {
    std::lock_guard lock(held_mutex());
    for (const HeldInstaller& h : held()) {
      // Still downloading or being checked, or a download beside this one.
      if (h.path == path && (h.checked == 0 || h.checked > begun)) return;
    }
  }
  release(path, true);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat locked {};
  struct stat named {};
  // Removed under the lock, and only the file that was locked.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

// The installers earlier downloads left in `folder` (plain files of their
// name) that no download holds, all but `keep`, for a download begun when
// `begun` downloads of this process had passed their checks; what cannot be
// removed stays.
void remove_earlier_installers(const fs::path& folder, const fs::path& keep, uint64_t begun) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (it->path() != keep && is_installer_name(it->path().filename().string()) &&
        it->symlink_status(file_ec).type() == fs::file_type::regular) {
      found.push_back(it->path());
    }
  }
  for (const fs::path& p : found) remove_unheld(p, begun);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.add(bytes);
  return sha.hex();
}

fs::path download_installer(HttpClient& http, const InstallerDownloadRequest& request,
                            DownloadProgress& progress, const std::atomic<bool>& abort) {
  progress.received = 0;
  progress.total = 0;
  uint64_t begun = 0;
  {
    std::lock_guard lock(held_mutex());
    begun = checks_passed();
  }
  fs::path path;
  File file = create_unique_file(request.folder, path);
  try {
    Sha256 sha;
    std::optional<int64_t> announced;
    HttpRequest get;
    get.url = request.url;
    get.follow_redirects = true;
    get.connect_timeout = request.connect_timeout;
    get.stall_timeout = request.stall_timeout;
    get.abort = &abort;
    get.on_headers = [&](const HttpResponse& response) {
      if (response.status >= 400) {
        throw RuntimeError(status_description(response.status, response.reason));
      }
      if (const auto length = response.header("content-length")) {
        announced = whole_number(*length);
        if (!announced) throw RuntimeError("The download's content-length is not a whole number");
        if (*announced > request.max_bytes) {
          throw RuntimeError("The download announces " + *length +
                             " bytes, more than an installer may have (" +
                             size_text(request.max_bytes) + ")");
        }
        progress.total = *announced;
      }
    };
    get.on_body = [&](std::string_view piece) {
      // Nothing beyond a bound reaches the disk.
      const int64_t after = progress.received + static_cast<int64_t>(piece.size());
      if (announced && after > *announced) {
        throw RuntimeError("The download sends more than the " + std::to_string(*announced) +
                           " bytes it announced");
      }
      if (after > request.max_bytes) {
        throw RuntimeError("The download grows past the most an installer may have (" +
                           size_text(request.max_bytes) + ")");
      }
      if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
        throw RuntimeError("Cannot write '" + path.string() + "': " + std::strerror(errno));
      }
      sha.add(piece);
      progress.received += static_cast<int64_t>(piece.size());
    };
    http.send(get);
    if (std::fclose(file.release()) != 0) {
      throw RuntimeError("Cannot write '" + path.string() + "': " + std::strerror(errno));
    }
    const int64_t received = progress.received;
    if (received == 0) throw RuntimeError("The download is empty");
    if (announced && received != *announced) {
      throw RuntimeError("The download ended after " + std::to_string(received) + " of " +
                         std::to_string(*announced) + " bytes");
    }
    if (!request.sha256.empty() && sha.hex() != request.sha256) {
      throw RuntimeError(
          "The installer's SHA-256 checksum differs from the one the update server sent");
    }
    if (request.verify) request.verify(path);
    // Every check passed: the earlier installers go, this one is kept.
    remove_earlier_installers(request.folder, path, begun);
    {
      std::lock_guard lock(held_mutex());
      const uint64_t now = ++checks_passed();
      for (HeldInstaller& h : held()) {
        if (h.path == path) h.checked = now;
      }
    }
    return path;
  } catch (...) {
    file.reset();
    std::error_code ec;
    fs::remove(path, ec);
    release(path, false);
    throw;
  }
}

}  // namespace vx

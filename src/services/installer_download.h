#pragma once
// The installer download: streams an installer over HTTPS into a new file
// of a unique name, readable by its owner only, and checks it before anyone
// may start it: the size against the announced length, the SHA-256
// checksum when the update service sent one, and the caller's own check.
// Redirects are followed to HTTPS addresses only. The process holds a lock
// on each installer it downloads, from the start until it ends; once every
// check passed, a download removes the installers earlier ones left in the
// folder that no download holds (those of other program instances still
// running are kept).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "services/http_client.h"

namespace vx {

// The most an installer may have. A larger announced length is refused when
// the headers arrive, a body that grows past it as soon as it does.
inline constexpr int64_t kMaxInstallerBytes = int64_t{1} << 30;  // 1 GiB

// Written by the download, read by whoever shows its progress.
struct DownloadProgress {
  std::atomic<int64_t> received{0};  // bytes written so far
  std::atomic<int64_t> total{0};     // the announced length; 0 when none was announced
};

struct InstallerDownloadRequest {
  std::string url;
  std::filesystem::path folder;  // the file is made inside: "verdexa-setup-XXXXXXXX.exe"
  std::string sha256;            // expected checksum, lower-case hex; "" when none was sent
  std::chrono::seconds connect_timeout{120};
  std::chrono::seconds stall_timeout{120};  // for each wait for data
  int64_t max_bytes = kMaxInstallerBytes;
  // Run on the whole, checksummed file (the installer's signature); throws
  // to refuse it.
  std::function<void(const std::filesystem::path&)> verify;
};

// The checked installer's path. On any failure the file is removed and the
// error leaves: HttpError (Aborted when `abort` was set), or RuntimeError
// for a refused status, a content-length that is not a whole number, a
// body larger than `max_bytes` or than its announced length, an empty body,
// a size or checksum that differs, or a failed write; whatever `verify`
// throws.
std::filesystem::path download_installer(HttpClient& http, const InstallerDownloadRequest& request,
                                         DownloadProgress& progress,
                                         const std::atomic<bool>& abort);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace vx

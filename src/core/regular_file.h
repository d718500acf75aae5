#pragma once
// Opening a file from a user's disk only when it is a regular file.
#include <cstddef>
#include <filesystem>
#include <string>

namespace vx {

// A file from a user's disk opened with `flags`, kept only when it is a
// regular file (a link to one will do, unless `flags` holds O_NOFOLLOW):
// opened without waiting, so that a FIFO never blocks the caller, and
// checked on the open file, so that a device or folder is closed again at
// once. On failure `fd` is -1 and `error` holds the open's errno, or 0 when
// the file is no regular file (`folder` when it is a folder).
struct OpenedFile {
  int fd = -1;
  int error = 0;
  bool folder = false;
};
// `mode` is the permissions of a file that O_CREAT makes.
OpenedFile open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// The bytes of the regular file at `path` (open_regular_file), when it holds
// at most `max_bytes`. Otherwise `ok` is false and `reason` says why: "it is
// not a regular file", "it is a folder", "it is larger than N bytes" or the
// open's or read's error text; `missing` tells that no file has that name,
// `too_large` that it holds more.
struct RegularFileBytes {
  bool ok = false;
  bool missing = false;
  bool too_large = false;
  std::string bytes;
  std::string reason;
};
RegularFileBytes read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vx

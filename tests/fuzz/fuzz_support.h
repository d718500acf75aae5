#pragma once
// Shared pieces of the fuzz targets: a scratch folder of this process for the
// parsers that read files, and the check that stops a run on a broken
// promise of the code under test.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace vx::fuzz {

namespace fs = std::filesystem;

// A folder of this process, in memory when /dev/shm exists; removed at exit.
inline const fs::path& scratch_dir() {
  // Never destroyed: the exit handler still needs it.
  static const fs::path* dir = [] {
    std::error_code ec;
    fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "vx_fuzz_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code e;
      fs::remove_all(scratch_dir(), e);
    });
    return new fs::path(tmpl);
  }();
  return *dir;
}

// Sends the program's log file to /dev/null: millions of runs would fill the
// disk, and a finding is reproduced by running its input again. The log's
// file is named after the second it is opened in ("%Y-%m-%d_%H-%M-%S.log"),
// so each name of the next seconds is made a link to /dev/null before the
// log is opened. (tools/run_fuzzers.sh drops its console copy.)
inline void discard_log_file() {
  const fs::path dir = scratch_dir() / "log";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 10; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[40];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S.log", &tm);
    fs::create_symlink("/dev/null", dir / name, ec);
  }
  setenv("VERDEXA_LOG_DIR", dir.c_str(), 1);
  const fs::path file = vx::log_file_path();
  if (!fs::is_symlink(file, ec)) std::fprintf(stderr, "note: the log goes to %s\n", file.c_str());
}

// The start of a target that runs OpenCV: the log discarded, one thread (runs
// stay reproducible and take one core).
inline void start_on_one_thread() {
  discard_log_file();
  cv::setNumThreads(1);
}

// Replaces the file's content with `bytes`.
inline void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::abort();
  }
}

// A property the code promises does not hold: the input is a finding.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace vx::fuzz

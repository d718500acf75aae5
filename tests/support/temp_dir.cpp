/*
 * Gives a test a folder of its own that goes away with the object, and moves whole files in and
 * out of byte strings. Failing to create the folder, or to open or write a file, throws; the
 * destructor works through error codes instead, so a folder that cannot be removed does not end
 * the test run.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vx::test {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = base / ("vx_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
                     "_" + std::to_string(rd() % 1000000));
    // False means that the name is already taken, so the next attempt draws another; other
    // failures throw.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access so that read-only test folders can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder on the next increment, by which time the folder has been made
    // readable.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The walk yields what lies below path_, not path_ itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + file.string());
  std::ostringstream ss;
  // An empty file sets the failbit of ss, as nothing is inserted, yet str() still returns an empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vx::test

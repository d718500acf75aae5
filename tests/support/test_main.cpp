// Test entry: log files of test runs go to a temporary folder unless the
// caller chose one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/file_write.h"
#include "support/test_hooks.h"

// fontconfig leaks a few bytes while it parses its configuration (once per
// process, inside the library); LeakSanitizer ignores leaks it allocated.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  if (!std::getenv("VERDEXA_LOG_DIR")) {
    const auto dir = std::filesystem::temp_directory_path() / "verdexa_test_logs";
    setenv("VERDEXA_LOG_DIR", dir.c_str(), 0);
  }
  // As the programs do: a write beyond the file-size limit fails.
  vx::ignore_file_size_signal();
  vx::test::run_setup_hooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

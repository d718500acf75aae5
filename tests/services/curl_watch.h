#pragma once
// A watch over libcurl's easy handles in the services' tests: curl_easy_setopt
// and curl_easy_cleanup are defined again in the test binary (its own
// definitions come before the library's) and hand every call on to libcurl.
#include <string>
#include <vector>

namespace vx::test {

// What the watch found wrong so far, one text each: a CA bundle handed to a
// handle without a copy (CURL_BLOB_NOCOPY) whose bytes were no longer those
// given when the handle was cleaned up. Reading bytes that were freed
// meanwhile fails under the address sanitizer, and where they were mapped
// apart (larger than malloc's mapping threshold) ends the process.
std::vector<std::string> curl_watch_faults();

}  // namespace vx::test

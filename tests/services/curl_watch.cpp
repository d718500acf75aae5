#include "curl_watch.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

namespace vx::test {
namespace {

// The CA bundles handed to handles without a copy, and the bytes they held.
struct Borrowed {
  const void* data = nullptr;
  std::string bytes;
};

struct Watch {
  std::mutex mutex;
  std::map<CURL*, Borrowed> bundles;
  std::vector<std::string> faults;
};

Watch& watch() {
  static Watch* w = new Watch;  // never destroyed: handles may be cleaned up at exit
  return *w;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

std::vector<std::string> curl_watch_faults() {
  std::lock_guard<std::mutex> lock(watch().mutex);
  return watch().faults;
}

}  // namespace vx::test

using vx::test::watch;

extern "C" CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  static const auto real =
      vx::test::next_definition<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  // Every option's value is a long, a curl_off_t or a pointer, each of which
  // this platform passes in one general register or stack slot: read as a
  // pointer and handed on, it reaches libcurl as given.
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  if (option == CURLOPT_CAINFO_BLOB) {
    std::lock_guard<std::mutex> lock(watch().mutex);
    const auto* blob = static_cast<const curl_blob*>(value);
    if (blob && blob->flags == CURL_BLOB_NOCOPY) {
      watch().bundles[handle] = {blob->data,
                                 std::string(static_cast<const char*>(blob->data), blob->len)};
    } else {
      watch().bundles.erase(handle);
    }
  }
  return real(handle, option, value);
}

extern "C" void(curl_easy_cleanup)(CURL* handle) {
  static const auto real = vx::test::next_definition<void (*)(CURL*)>("curl_easy_cleanup");
  {
    std::lock_guard<std::mutex> lock(watch().mutex);
    const auto it = watch().bundles.find(handle);
    if (it != watch().bundles.end()) {
      const vx::test::Borrowed& b = it->second;
      if (std::memcmp(b.data, b.bytes.data(), b.bytes.size()) != 0) {
        watch().faults.push_back("the CA bundle of " + std::to_string(b.bytes.size()) +
                                 " bytes changed before its handle was cleaned up");
      }
      watch().bundles.erase(it);
    }
  }
  real(handle);
}

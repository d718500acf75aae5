#include "core/process_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/text_form.h"

namespace vx {

std::string gigabytes_text(double bytes) { return text::fixed(bytes / 1e9, 1) + " GB"; }

MemoryBound memory_at_hand(int64_t bound, const std::string& bound_words) {
  MemoryBound m{bound, "the " + gigabytes_text(static_cast<double>(bound)) + " " + bound_words};
#if defined(__unix__) || defined(__APPLE__)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0 && static_cast<double>(pages) * page < static_cast<double>(m.bytes)) {
    const int64_t bytes = static_cast<int64_t>(pages) * page;
    m = {bytes,
         "the " + gigabytes_text(static_cast<double>(bytes)) + " of memory this computer has"};
  }
  // The process's limits, less what it takes already (its address space
  // and its data as /proc/self/statm gives them, in pages).
  long used_pages[2] = {0, 0};
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0, shared = 0, text_pages = 0, lib = 0, data = 0;
    if (std::fscanf(statm, "%ld %ld %ld %ld %ld %ld", &size, &resident, &shared, &text_pages, &lib,
                    &data) == 6) {
      used_pages[0] = size;
      used_pages[1] = data;
    }
    std::fclose(statm);
  }
  const int resources[2] = {RLIMIT_AS, RLIMIT_DATA};
  for (int i = 0; i < 2; ++i) {
    rlimit limit{};
    if (::getrlimit(resources[i], &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const double left = static_cast<double>(limit.rlim_cur) -
                        static_cast<double>(used_pages[i]) * static_cast<double>(page);
    if (left < static_cast<double>(m.bytes)) {
      const auto bytes = static_cast<int64_t>(std::max(left, 0.0));
      m = {bytes,
           "the " + gigabytes_text(static_cast<double>(bytes)) + " this process may still use"};
    }
  }
#endif
  return m;
}

}  // namespace vx

#pragma once
// How much memory this process may still take: the least of a caller's own
// bound, the computer's memory and what the process's address-space and
// data limits leave, with the words that name the least of them.
#include <cstdint>
#include <string>

namespace vx {

struct MemoryBound {
  int64_t bytes = 0;
  // "the 8.0 GB a photograph may take", "the 16.0 GB of memory this
  // computer has", "the 1.2 GB this process may still use".
  std::string limit;
};

// `bound` bytes, named by `bound_words` ("a photograph may take"), or less
// where the computer or the process's limits leave less.
MemoryBound memory_at_hand(int64_t bound, const std::string& bound_words);

// "1.5 GB": `bytes` in gigabytes of 10^9 bytes, one decimal.
std::string gigabytes_text(double bytes);

}  // namespace vx

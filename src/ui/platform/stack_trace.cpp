/*
 * Writes up to 64 frames straight to the standard error descriptor, without allocating memory for
 * the symbol names; without glibc it does nothing.
 */
#include "ui/platform/stack_trace.h"

#if defined(__GLIBC__)
#include <execinfo.h>
#include <unistd.h>
#endif

namespace vx {

void write_stack_trace_to_stderr() noexcept {
#if defined(__GLIBC__)
  void* frames[64];
  const int n = backtrace(frames, 64);
  static const char kHead[] = "Stack (most recent call first):\n";
  if (write(STDERR_FILENO, kHead, sizeof kHead - 1) < 0) return;
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
#endif
}

}  // namespace vx

#pragma once
// A trace of the calling thread's call stack, written to standard error.
namespace vx {

// Writes the current call stack to standard error (nothing where the system
// offers no way to get one). Never throws.
void write_stack_trace_to_stderr() noexcept;

}  // namespace vx

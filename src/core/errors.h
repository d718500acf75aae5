#pragma once
// Error kinds. what() is the message text shown to users and written to logs.
#include <stdexcept>
#include <string>

namespace vx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  virtual const char* kind() const noexcept { return "Error"; }
};

#define VX_ERROR_KIND(Name, Base)                                \
  class Name : public Base {                                     \
   public:                                                       \
    explicit Name(const std::string& msg) : Base(msg) {}         \
    const char* kind() const noexcept override { return #Name; } \
  };

VX_ERROR_KIND(ValueError, Error)
VX_ERROR_KIND(TypeError, Error)
VX_ERROR_KIND(KeyError, Error)
VX_ERROR_KIND(IndexError, Error)
VX_ERROR_KIND(RuntimeError, Error)
VX_ERROR_KIND(FileNotFoundError, Error)
VX_ERROR_KIND(NotImplementedError, Error)
VX_ERROR_KIND(OverflowError, Error)
#undef VX_ERROR_KIND

class CancelledError : public Error {
 public:
  explicit CancelledError(const std::string& msg = "Operation cancelled by user") : Error(msg) {}
  const char* kind() const noexcept override { return "CancelledError"; }
};

// Kind name of any exception, for log lines ("ValueError", "bad_alloc", ...).
std::string error_kind(const std::exception& e);

}  // namespace vx

#pragma once
// Error kinds. what() is the message text shown to users and written to logs;
// where() is where the error was raised (the code that constructed it), for
// the trace of a logged failure.
#include <stdexcept>
#include <string>

#include "core/source_location.h"

namespace vx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg, SourceLocation where = SourceLocation::current())
      : std::runtime_error(msg), where_(where) {}
  virtual const char* kind() const noexcept { return "Error"; }
  const SourceLocation& where() const noexcept { return where_; }

 private:
  SourceLocation where_;
};

#define VX_ERROR_KIND(Name, Base)                                                           \
  class Name : public Base {                                                                \
   public:                                                                                  \
    explicit Name(const std::string& msg, SourceLocation where = SourceLocation::current()) \
        : Base(msg, where) {}                                                               \
    const char* kind() const noexcept override { return #Name; }                            \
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
  explicit CancelledError(const std::string& msg = "Operation cancelled by user",
                          SourceLocation where = SourceLocation::current())
      : Error(msg, where) {}
  const char* kind() const noexcept override { return "CancelledError"; }
};

// The text of an exception as a user reads it: "out of memory" for a
// failed allocation, what() otherwise.
std::string error_text(const std::exception& e);

// Kind name of any exception, for log lines ("ValueError", "bad_alloc", ...).
std::string error_kind(const std::exception& e);

}  // namespace vx

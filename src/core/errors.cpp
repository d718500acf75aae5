/*
 * Names exceptions for users and logs by their dynamic type: an Error gives its own kind(), a few
 * standard types map to the matching names, and the rest are "Exception".
 */
#include "core/errors.h"

#include <new>
#include <typeinfo>

namespace vx {

std::string error_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  return e.what();
}

std::string error_kind(const std::exception& e) {
  if (auto* v = dynamic_cast<const Error*>(&e)) return v->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  return "Exception";
}

}  // namespace vx

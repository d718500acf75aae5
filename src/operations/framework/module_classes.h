#pragma once
#include <algorithm>
#include <vector>

#include "operations/framework/op_core.h"

namespace vx {

// The classes an operation module lists, in the order of their names.
inline std::vector<const OperationClass*> classes_by_name(const OperationModule& module) {
  std::vector<const OperationClass*> classes =
      module.classes ? module.classes() : std::vector<const OperationClass*>{};
  std::stable_sort(
      classes.begin(), classes.end(),
      [](const OperationClass* a, const OperationClass* b) { return a->name() < b->name(); });
  return classes;
}

}  // namespace vx

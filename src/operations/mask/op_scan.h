#pragma once
// The mask-operation registry: every mask and region operation, keyed by the
// name of its module ("threshold_mask", "roi_finder", ...), as listed in the
// module table of mask_registrations.cpp. The table is read lazily: the first
// question fills a cache (thread-safe), later questions are answered from
// it, and reset_mask_operations_cache() makes the next question read the
// table again.
//
// Registering a module: the module defines
//   OperationModule threshold_mask_module() {
//     return mask_operation_module<BinarySegmentation>("threshold_mask");
//   }
// (all classes it defines, in any order; when it defines several, the one
// whose class name sorts last is registered), and mask_registrations.cpp lists
// `threshold_mask_module` in mask_operation_modules().
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "operations/framework/op_core.h"

namespace vx {

// One registered mask or region operation. Shared and never changed.
struct MaskOperationInfo {
  std::string key;
  std::string display_name;
  std::string description;
  const OperationClass* operation_class = nullptr;
  std::vector<OperationParameter> parameters;
  std::optional<RequiredMeasurements> required_measurements;
};
using MaskOperationInfoPtr = std::shared_ptr<const MaskOperationInfo>;

// Key -> class, in registry order (a new map).
OrderedMap<std::string, const OperationClass*> get_available_mask_operations();
// ValueError "Unknown mask operation: <name>" for a key not registered.
const OperationClass& get_mask_operation(const std::string& name);
// The cached record itself. ValueError as above.
MaskOperationInfoPtr get_mask_operation_info(const std::string& name);
// A new map holding the cached records.
OrderedMap<std::string, MaskOperationInfoPtr> get_all_mask_operation_infos();
// Key -> display name, in registry order.
OrderedMap<std::string, std::string> get_mask_operation_display_names();

// Empties the cache; the next question reads the module table again.
void reset_mask_operations_cache();

// The scan itself, over the module table (by module name; "op_scan", "base"
// and names starting with "_" skipped); it neither reads nor writes the
// cache. A module whose classes cannot be read logs one warning and is
// skipped.
OrderedMap<std::string, MaskOperationInfoPtr> _discover_mask_operations();

// The program's mask-operation modules (mask_registrations.cpp).
std::vector<OperationModule> mask_operation_modules();

// Tests: scan `modules` instead of the program's table (nullopt restores it).
// Empties the cache.
void set_mask_operation_modules_for_testing(std::optional<std::vector<OperationModule>> modules);

}  // namespace vx

#pragma once
// The result-operation registry: every result operation, keyed by its
// `_operation_key` ("spectral.ndvi"), grouped in categories named after the
// category folder of its module ("color_index" -> "Color Index"). Built once
// per process from the module table of result_registrations.cpp, on first use
// (thread-safe), in the order category folder, module name, class name.
//
// Registering a module: the module defines
//   OperationModule ndvi_module() {
//     return result_operation_module<NdviOperation>();  // key "spectral.ndvi"
//   }
// (a module named otherwise than its key gives its category folder and
// name) and result_registrations.cpp lists `ndvi_module()` in
// result_operation_modules().
// A class without a non-empty `_operation_key` is skipped with a warning.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ordered_map.h"
#include "operations/framework/op_core.h"

namespace vx {

// One registered result operation. Shared; only its class-level parameter
// list changes (in place, through ClassParameters::update).
struct ResultOperationInfo {
  std::string key;
  std::string display_name;
  std::string category;
  std::string description;
  const OperationClass* operation_class = nullptr;
  // The class-level list itself (operation_class->class_parameters()).
  ClassParameters* parameters = nullptr;
  std::optional<RequiredMeasurements> required_measurements;
  std::optional<std::vector<std::string>> required_operations;
  std::optional<std::vector<std::string>> optional_operations;
  std::optional<std::pair<double, double>> value_range;
};
using ResultOperationInfoPtr = std::shared_ptr<const ResultOperationInfo>;
using ResultOperationInfos = OrderedMap<std::string, ResultOperationInfoPtr>;

// A new map holding the registry's records (the records are shared).
ResultOperationInfos get_available_result_operations();
// Builds the registry now if it is not built yet (a failure is left for the
// next lookup to raise).
void load_result_operations();
// ValueError "Unknown result operation: <name>" for a key not registered.
const OperationClass& get_result_operation(const std::string& name);
// The registry's record itself. ValueError as above.
ResultOperationInfoPtr get_result_operation_info(const std::string& name);
// Category -> records, categories in order of first appearance.
OrderedMap<std::string, std::vector<ResultOperationInfoPtr>> get_operations_by_category();
// Each category once, in order of first appearance.
std::vector<std::string> get_category_names();

// The scan itself over the module table: modules without a category folder
// (top-level files), folders and modules starting with "_" are skipped; a
// module whose classes cannot be read logs one warning and is skipped.
ResultOperationInfos _discover_operations();

// The program's result-operation modules (result_registrations.cpp).
std::vector<OperationModule> result_operation_modules();

// Tests: build the registry from `modules` instead of the program's table
// (nullopt restores it); the next question builds it again.
void set_result_operation_modules_for_testing(std::optional<std::vector<OperationModule>> modules);

}  // namespace vx

/*
 * Builds and serves the registry of result operations. A scan sorts the modules, walks their
 * classes and makes one info record per operation key; the outcome is cached as a shared snapshot
 * on first use. The lookups and listings read that snapshot, while _discover_operations scans
 * afresh and leaves the cache alone. One mutex guards the cache and the test override, and
 * replacing the override drops the cache.
 */
#include <algorithm>
#include <mutex>
#include <tuple>

#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "operations/framework/module_classes.h"
#include "operations/result/op_scan.h"

namespace vx {

namespace {

std::mutex registry_mutex;
std::shared_ptr<const ResultOperationInfos> result_operations;  // guarded by registry_mutex
std::optional<std::vector<OperationModule>> test_modules;       // guarded by registry_mutex

// The empty test comes first because front() on an empty string is undefined.
bool skipped(const std::string& name) { return name.empty() || name.front() == '_'; }

// "quality_checks2x" -> "Quality Checks2X".
std::string category_name(std::string folder) {
  std::replace(folder.begin(), folder.end(), '_', ' ');
  return text::title(folder);
}

ResultOperationInfos scan(std::vector<OperationModule> modules) {
  // Sorting by category, then name, makes the scan independent of the list's order: color/z comes
  // before generic/a. Modules equal in both keep their list order.
  std::stable_sort(modules.begin(), modules.end(),
                   [](const OperationModule& a, const OperationModule& b) {
                     return std::tie(a.category, a.name) < std::tie(b.category, b.name);
                   });
  ResultOperationInfos result;
  for (const auto& module : modules) {
    if (skipped(module.category) || skipped(module.name)) continue;
    const std::string category = category_name(module.category);
    // The try block covers one module, so a failure is logged and the scan goes on with the next.
    // Records already stored from the failing module stay in the result.
    try {
      for (const OperationClass* cls : classes_by_name(module)) {
        if (!cls || cls->kind() != OperationKind::Result) continue;
        const std::string cls_name(cls->name());
        // The key is held as a local copy, so it does not depend on the lifetime of what
        // attributes() returns.
        const auto key = cls->attributes()._operation_key;
        if (!key || key->empty()) {
          logger.warning("Operation " + cls_name + " in " + module.location +
                         " missing _operation_key attribute - skipping");
          continue;
        }
        auto info = std::make_shared<ResultOperationInfo>();
        info->key = *key;
        info->display_name = cls->attributes()._display_name.value_or(cls_name);
        info->category = category;
        info->description = cls->attributes()._description.value_or(cls_name + " operation");
        info->operation_class = cls;
        info->parameters = cls->class_parameters();
        info->required_measurements = cls->attributes()._required_measurements;
        info->required_operations = cls->attributes()._required_operations;
        info->optional_operations = cls->attributes()._optional_operations;
        info->value_range = cls->attributes()._value_range;
        // A key that occurs twice keeps the record stored last, which is the one from the module
        // later in sorted order.
        result[*key] = std::move(info);
      }
    } catch (const std::exception& e) {
      logger.warning(
          "ResultOperationsAutoDiscovery.discover_result_operations: Could not load operation "
          "from " +
          module.location + " - " + e.what());
    }
  }
  return result;
}

// The registry, built on first use.
std::shared_ptr<const ResultOperationInfos> registry() {
  // The lock is held through the whole scan, so concurrent first callers wait and then share one
  // snapshot. The mutex is not recursive: code reached from the scan must not call the lookups
  // here. If anything throws, the pointer stays null and the next call tries again.
  std::lock_guard lock(registry_mutex);
  if (!result_operations) {
    check_color_table_file();
    result_operations = std::make_shared<const ResultOperationInfos>(
        scan(test_modules ? *test_modules : result_operation_modules()));
  }
  return result_operations;
}

// The returned reference points into ops, so the caller must keep the map alive while using it;
// the callers below hold the snapshot in a local for this.
const ResultOperationInfoPtr& lookup(const ResultOperationInfos& ops, const std::string& name) {
  auto it = ops.find(name);
  if (it == ops.end()) throw ValueError("Unknown result operation: " + name);
  return it->second;
}

}  // namespace

// The lock covers only the choice and copy of the module list; the scan runs after it is released.
ResultOperationInfos _discover_operations() {
  std::vector<OperationModule> modules;
  {
    std::lock_guard lock(registry_mutex);
    modules = test_modules ? *test_modules : result_operation_modules();
  }
  return scan(std::move(modules));
}

// Returns a copy of the map, so changes to it do not reach the registry.
ResultOperationInfos get_available_result_operations() { return *registry(); }

void load_result_operations() {
  try {
    (void)registry();
  } catch (const std::exception&) {
    // Raised again by the lookup that needs the registry.
  }
}

const OperationClass& get_result_operation(const std::string& name) {
  const auto ops = registry();
  return *lookup(*ops, name)->operation_class;
}

ResultOperationInfoPtr get_result_operation_info(const std::string& name) {
  const auto ops = registry();
  return lookup(*ops, name);
}

OrderedMap<std::string, std::vector<ResultOperationInfoPtr>> get_operations_by_category() {
  OrderedMap<std::string, std::vector<ResultOperationInfoPtr>> out;
  for (const auto& [key, info] : *registry()) out[info->category].push_back(info);
  return out;
}

std::vector<std::string> get_category_names() {
  std::vector<std::string> out;
  for (const auto& [category, infos] : get_operations_by_category()) out.push_back(category);
  return out;
}

// Passing nullopt goes back to the program's own modules, while an empty vector gives an empty
// registry. Resetting the pointer forces a new scan at the next lookup; a caller still holding the
// old snapshot keeps it alive.
void set_result_operation_modules_for_testing(std::optional<std::vector<OperationModule>> modules) {
  std::lock_guard lock(registry_mutex);
  test_modules = std::move(modules);
  result_operations.reset();
}

}  // namespace vx

/*
 * Turns a list of operation modules into a map of shared records and answers lookups from one
 * cached copy of it. scan() builds the map through describe(); cached() runs it on the first
 * question and keeps the result until a reset or a change of the module list. One mutex guards
 * both the cache and the testing list, so whatever is read from them is copied out before the lock
 * is released.
 */
#include <algorithm>
#include <mutex>

#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "operations/framework/module_classes.h"
#include "operations/mask/op_scan.h"

namespace vx {

namespace {

using InfoMap = OrderedMap<std::string, MaskOperationInfoPtr>;

std::mutex registry_mutex;
std::optional<InfoMap> mask_operations_cache;              // guarded by registry_mutex
std::optional<std::vector<OperationModule>> test_modules;  // guarded by registry_mutex

bool skipped_module(const std::string& name) {
  return name == "op_scan" || name == "base" || name.empty() || name.front() == '_';
}

// The first line of a documentation text, after trimming the whole text.
std::string first_doc_line(std::string_view doc) {
  // Trimming first keeps a text that opens with a line break from yielding an empty line.
  const std::string trimmed = text::strip(doc);
  return trimmed.substr(0, trimmed.find('\n'));
}

// A class that throws for its display name or parameters still gets a record; an exception from
// attributes() or doc() goes on to scan(). The record holds a plain pointer to `cls`, so the class
// object must outlive it.
MaskOperationInfoPtr describe(const std::string& key, const OperationClass& cls) {
  auto info = std::make_shared<MaskOperationInfo>();
  info->key = key;
  info->operation_class = &cls;
  try {
    info->display_name = cls.get_display_name();
  } catch (const std::exception&) {
    info->display_name = std::string(cls.name());
  }
  if (auto d = cls.attributes()._description; d && !d->empty()) {
    info->description = *d;
  } else {
    info->description = first_doc_line(cls.doc());
  }
  if (info->description.empty()) info->description = info->display_name + " operation";
  try {
    info->parameters = cls.get_parameters();
  } catch (const std::exception&) {
    info->parameters.clear();
  }
  info->required_measurements = cls.attributes()._required_measurements;
  return info;
}

InfoMap scan(std::vector<OperationModule> modules) {
  std::stable_sort(
      modules.begin(), modules.end(),
      [](const OperationModule& a, const OperationModule& b) { return a.name < b.name; });
  InfoMap result;
  for (const auto& module : modules) {
    if (skipped_module(module.name)) continue;
    try {
      for (const OperationClass* cls : classes_by_name(module)) {
        if (!cls || cls->kind() == OperationKind::Result) continue;
        // Each class overwrites the one before it under the same key, so the last in the order of
        // classes_by_name() stays. Of two modules with the same name the later listed one wins,
        // because the sort is stable.
        result[module.name] = describe(module.name, *cls);
      }
    } catch (const std::exception& e) {
      logger.warning(
          "AutoDiscovery.discover_mask_operations: Could not process mask operation file " +
          module.location + " - " + e.what());
    }
  }
  return result;
}

// The cache, filled first when empty. Call with registry_mutex held.
const InfoMap& cached() {
  // The scan runs with the lock held, so a class's get_display_name() or get_parameters() must not
  // call the registry: std::mutex is not recursive. If the scan throws, the cache stays empty and
  // the next call tries again.
  if (!mask_operations_cache) {
    mask_operations_cache = scan(test_modules ? *test_modules : mask_operation_modules());
  }
  return *mask_operations_cache;
}

[[noreturn]] void unknown(const std::string& name) {
  throw ValueError("Unknown mask operation: " + name);
}

}  // namespace

OrderedMap<std::string, MaskOperationInfoPtr> _discover_mask_operations() {
  std::vector<OperationModule> modules;
  {
    std::lock_guard lock(registry_mutex);
    modules = test_modules ? *test_modules : mask_operation_modules();
  }
  return scan(std::move(modules));
}

OrderedMap<std::string, const OperationClass*> get_available_mask_operations() {
  std::lock_guard lock(registry_mutex);
  OrderedMap<std::string, const OperationClass*> out;
  for (const auto& [key, info] : cached()) out[key] = info->operation_class;
  return out;
}

// Must not lock registry_mutex itself, since get_available_mask_operations() does.
const OperationClass& get_mask_operation(const std::string& name) {
  const auto ops = get_available_mask_operations();
  auto it = ops.find(name);
  if (it == ops.end()) unknown(name);
  return *it->second;
}

MaskOperationInfoPtr get_mask_operation_info(const std::string& name) {
  std::lock_guard lock(registry_mutex);
  const InfoMap& infos = cached();
  auto it = infos.find(name);
  if (it == infos.end()) unknown(name);
  return it->second;
}

OrderedMap<std::string, MaskOperationInfoPtr> get_all_mask_operation_infos() {
  std::lock_guard lock(registry_mutex);
  return cached();
}

OrderedMap<std::string, std::string> get_mask_operation_display_names() {
  std::lock_guard lock(registry_mutex);
  OrderedMap<std::string, std::string> out;
  for (const auto& [key, info] : cached()) out[key] = info->display_name;
  return out;
}

void reset_mask_operations_cache() {
  std::lock_guard lock(registry_mutex);
  mask_operations_cache.reset();
}

// A list that is present but empty gives an empty registry, not the program's table.
void set_mask_operation_modules_for_testing(std::optional<std::vector<OperationModule>> modules) {
  std::lock_guard lock(registry_mutex);
  test_modules = std::move(modules);
  mask_operations_cache.reset();
}

}  // namespace vx

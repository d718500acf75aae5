/*
 * Collects the measurement classes that an installed hook reports and serves them as two maps,
 * from type code to class and from header prefix to type code. set_measurement_registration_hook
 * stores the hook under a mutex; the first call of get_measurement_registry runs it through
 * _discover_measurements and keeps the result. get_header_key_map derives its map from that
 * registry, so asking for either map starts the discovery. A hook installed after that changes
 * neither map.
 */
#include "capture/registry.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/text_form.h"

namespace vx {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

MeasurementRegistrationHook& hook() {
  static MeasurementRegistrationHook h;
  return h;
}

// Whether the missing hook has been reported since the last installation.
bool& missing_hook_reported() {
  static bool reported = false;
  return reported;
}

// Modules that hold no measurement classes of their own.
bool skipped_module(const std::string& name) {
  // The empty name is tested first, so name[0] is read only when there is a character.
  return name.empty() || name == "__init__" || name == "registry" || name == "measurement_core" ||
         name[0] == '_';
}

}  // namespace

void MeasurementModules::add(std::string module_name,
                             std::function<std::vector<MeasurementClass>()> classes) {
  modules_.push_back(Module{std::move(module_name), std::move(classes)});
}

void set_measurement_registration_hook(MeasurementRegistrationHook h) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook() = std::move(h);
  missing_hook_reported() = false;
}

MeasurementRegistry _discover_measurements() {
  MeasurementRegistrationHook h;
  bool report_missing = false;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // The hook is copied and then run outside the lock, so a hook that itself calls
    // set_measurement_registration_hook does not deadlock.
    h = hook();
    // The exchange runs only when no hook is set: the first such discovery gets false back and
    // reports, later ones get true and stay quiet.
    report_missing = !h && !std::exchange(missing_hook_reported(), true);
  }
  if (report_missing) {
    logger.error(
        "MeasurementRegistry: No measurement registration installed "
        "(install_program_measurements() must run before the first capture is loaded); no "
        "measurement type is known");
  }
  MeasurementModules reported;
  if (h) h(reported);

  std::vector<MeasurementModules::Module> modules = reported.modules();
  std::stable_sort(modules.begin(), modules.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });

  MeasurementRegistry registry;
  for (const auto& module : modules) {
    if (skipped_module(module.name)) continue;
    try {
      std::vector<MeasurementClass> classes =
          module.classes ? module.classes() : std::vector<MeasurementClass>{};
      std::stable_sort(classes.begin(), classes.end(),
                       [](const auto& a, const auto& b) { return a.name < b.name; });
      for (MeasurementClass& cls : classes) {
        if (cls.measurement_type && !cls.measurement_type->empty()) {
          const std::string code = *cls.measurement_type;
          // A later class with the same code replaces the earlier one, so for a shared code the
          // last module in name order wins.
          registry[code] = std::move(cls);
        } else {
          logger.debug("MeasurementRegistry: '" + cls.name +
                       "' has no measurement_type - skipping");
        }
      }
    } catch (const std::exception& e) {
      logger.warning("MeasurementRegistry: Could not load from '" + module.name + ".cpp' - " +
                     e.what());
    }
  }

  std::vector<std::string> codes;
  for (const auto& [code, cls] : registry) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  logger.debug("MeasurementRegistry: Discovered types: " + text::text_list(codes));
  return registry;
}

HeaderKeyMap _build_header_key_map(const MeasurementRegistry& registry) {
  HeaderKeyMap map;
  for (const auto& [code, cls] : registry) {
    for (const std::string& prefix : cls.header_keys) map[prefix] = code;
  }
  return map;
}

const MeasurementRegistry& get_measurement_registry() {
  static std::once_flag once;
  static MeasurementRegistry registry;
  // A discovery that throws leaves the flag unset, so the next call retries.
  std::call_once(once, [] { registry = _discover_measurements(); });
  return registry;
}

const HeaderKeyMap& get_header_key_map() {
  static std::once_flag once;
  static HeaderKeyMap map;
  // The nested call uses its own once_flag, so it can finish inside this one.
  std::call_once(once, [] { map = _build_header_key_map(get_measurement_registry()); });
  return map;
}

}  // namespace vx

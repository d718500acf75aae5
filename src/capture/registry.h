#pragma once
// The measurement registry: which measurement class reads the frame file of a
// type code, and which type code a header section prefix stands for.
//
// The classes come from explicit registration functions: the program (and
// each test binary) installs one registration hook before the first capture
// is loaded; the registry calls it once, on first use, and files the classes
// of every module it reports, module by module in name order.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/measurement_core.h"
#include "core/logger.h"
#include "core/ordered_map.h"

namespace vx {

// Builds a measurement from (frame file path, capture header, logger).
using MeasurementFactory = std::function<std::unique_ptr<Measurement>(
    const std::string& filepath, std::shared_ptr<const Header> header, Logger& logger)>;

// What the registry knows of a measurement class without an instance.
struct MeasurementClass {
  std::string name;                             // "PSDMeasurement"
  std::optional<std::string> measurement_type;  // "PSD"; none: not filed
  std::vector<std::string> header_keys;         // section prefixes, "DkOjip", "FvFm"
  MeasurementFactory factory;
};

// The class descriptor of a measurement type T, which declares the static
// `measurement_type` and `header_keys` and the constructor (filepath,
// header, logger).
template <class T>
MeasurementClass measurement_class(std::string name) {
  return MeasurementClass{
      std::move(name), T::measurement_type, T::header_keys,
      [](const std::string& filepath, std::shared_ptr<const Header> header, Logger& log) {
        return std::unique_ptr<Measurement>(std::make_unique<T>(filepath, std::move(header), log));
      }};
}

// The measurement modules a registration function reports.
class MeasurementModules {
 public:
  // `classes` lists the Measurement subclasses the module defines. A failure
  // in it is logged and the module's classes are left out.
  void add(std::string module_name, std::function<std::vector<MeasurementClass>()> classes);

  struct Module {
    std::string name;
    std::function<std::vector<MeasurementClass>()> classes;
  };
  const std::vector<Module>& modules() const { return modules_; }

 private:
  std::vector<Module> modules_;
};

using MeasurementRegistrationHook = std::function<void(MeasurementModules&)>;

// Installs the function that reports the measurement modules. Takes effect
// for discoveries that have not run yet. A discovery without one logs an
// error naming the missing registration (once until a hook is installed).
void set_measurement_registration_hook(MeasurementRegistrationHook hook);

using MeasurementRegistry = OrderedMap<std::string, MeasurementClass>;  // type code -> class
using HeaderKeyMap = OrderedMap<std::string, std::string>;              // prefix -> type code

// Both filled once per process on first use (thread-safe); later calls return
// the same mapping.
const MeasurementRegistry& get_measurement_registry();
const HeaderKeyMap& get_header_key_map();

// A new registry from the installed hook (uncached).
MeasurementRegistry _discover_measurements();
HeaderKeyMap _build_header_key_map(const MeasurementRegistry& registry);

}  // namespace vx

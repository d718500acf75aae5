#include "capture/registry.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/test_hooks.h"

// Every capture test of this binary sees the stand-ins of the twelve types.
VX_TEST_SETUP_HOOK(install_fake_measurements) {
  vx::set_measurement_registration_hook(vx::test::register_fake_measurements);
}

namespace vx {
namespace {

using test::LogCapture;

// Swaps the registration hook for one test.
struct HookScope {
  explicit HookScope(MeasurementRegistrationHook h) { set_measurement_registration_hook(h); }
  ~HookScope() { set_measurement_registration_hook(test::register_fake_measurements); }
};

MeasurementClass plain(std::string name, std::optional<std::string> code,
                       std::vector<std::string> prefixes = {}) {
  MeasurementClass c;
  c.name = std::move(name);
  c.measurement_type = std::move(code);
  c.header_keys = std::move(prefixes);
  return c;
}

// Keeps the registry's own iteration order, so comparing the result checks the order of filing as
// well as the codes.
std::vector<std::string> codes_of(const MeasurementRegistry& r) {
  std::vector<std::string> codes;
  for (const auto& [code, cls] : r) codes.push_back(code);
  return codes;
}

TEST(Registry, DiscoversTheTwelveTypesAndSkipsTheUntypedClass) {
  LogCapture log;
  const MeasurementRegistry r = _discover_measurements();
  EXPECT_EQ(r.size(), 12u);
  EXPECT_EQ(r.at("PSD").name, "PSDMeasurement");
  EXPECT_TRUE(log.has("DEBUG",
                      "MeasurementRegistry: 'ColorImageMeasurement' has no measurement_type - "
                      "skipping"));
  EXPECT_TRUE(log.has("DEBUG",
                      "MeasurementRegistry: Discovered types: ['ADP', 'CHL', 'CLR', 'GFP', 'NPQ', "
                      "'PMD', 'PML', 'PMT', 'PSD', 'PSL', 'RFP', 'SPC']"));
  // Modules are filed in name order.
  EXPECT_EQ(codes_of(r), (std::vector<std::string>{"ADP", "CHL", "CLR", "GFP", "NPQ", "PMD", "PML",
                                                   "PMT", "PSD", "PSL", "RFP", "SPC"}));
}

TEST(Registry, CachedMappingsAreFilledOnce) {
  const MeasurementRegistry& first = get_measurement_registry();
  LogCapture log;
  // The registry was fetched before the log capture began, so a first filling stays out of the log
  // and a line seen here would mean a second discovery.
  EXPECT_EQ(&get_measurement_registry(), &first);
  EXPECT_EQ(&get_header_key_map(), &get_header_key_map());
  EXPECT_FALSE(log.contains("Discovered types"));
}

TEST(Registry, HeaderKeyMapTiesPrefixesToTypes) {
  const HeaderKeyMap& map = get_header_key_map();
  // There are more prefixes than types because one type may own several: PSD has both FvFm and
  // DkOjip.
  EXPECT_EQ(map.size(), 14u);
  EXPECT_EQ(map.at("FvFm"), "PSD");
  EXPECT_EQ(map.at("DkOjip"), "PSD");
  EXPECT_EQ(map.at("NpqOjip"), "NPQ");
  EXPECT_EQ(map.at("TmPam"), "PMT");
  EXPECT_FALSE(map.count("Adp"));
  EXPECT_FALSE(map.count("Unknown"));
}

TEST(Registry, ModuleRulesFailuresAndLaterWins) {
  bool private_loaded = false;
  // The modules are added out of name order on purpose: zeta_reading comes first here, yet its ZZZ
  // must be filed after AAA. The flag is declared before the scope because the hook's loaders
  // refer to it.
  HookScope scope([&](MeasurementModules& m) {
    m.add("zeta_reading", [] {
      return std::vector<MeasurementClass>{plain("ZetaMeasurement", "ZZZ", {"Shared"})};
    });
    m.add("_private_reading", [&] {
      // Shows whether the loader ran at all; a leading underscore must keep the module from being
      // loaded, not just drop its classes.
      private_loaded = true;
      return std::vector<MeasurementClass>{plain("Hidden", "HID")};
    });
    // This module and measurement_core offer classes with usable codes, so the absence of REG and
    // MC below shows that they are passed over by module name.
    m.add("registry", [] { return std::vector<MeasurementClass>{plain("R", "REG")}; });
    m.add("measurement_core", [] { return std::vector<MeasurementClass>{plain("M", "MC")}; });
    // A loader that throws costs its own module alone: AAA and ZZZ are still found, and the
    // message ends up in the warning.
    m.add("broken_reading", []() -> std::vector<MeasurementClass> { throw ValueError("boom"); });
    m.add("helpers", [] { return std::vector<MeasurementClass>{}; });
    // Classes of a module are taken in name order: "B" replaces "A" under one code.
    m.add("alpha_reading", [] {
      // B is listed first, so filing in the listed order would leave A under AAA. The empty code
      // of C counts as no code.
      return std::vector<MeasurementClass>{plain("B", "AAA", {"Shared"}), plain("A", "AAA"),
                                           plain("C", std::string(""))};
    });
  });
  LogCapture log;
  const MeasurementRegistry r = _discover_measurements();
  EXPECT_FALSE(private_loaded);
  EXPECT_EQ(codes_of(r), (std::vector<std::string>{"AAA", "ZZZ"}));
  EXPECT_EQ(r.at("AAA").name, "B");
  EXPECT_TRUE(
      log.has("WARNING", "MeasurementRegistry: Could not load from 'broken_reading.cpp' - boom"));
  EXPECT_TRUE(log.has("DEBUG", "MeasurementRegistry: 'C' has no measurement_type - skipping"));
  EXPECT_TRUE(log.has("DEBUG", "MeasurementRegistry: Discovered types: ['AAA', 'ZZZ']"));
  EXPECT_EQ(log.records().size(), 3u);  // the module without classes logs nothing

  const HeaderKeyMap map = _build_header_key_map(r);
  // Both B and ZetaMeasurement claim "Shared"; the map follows the registry's order, AAA then ZZZ,
  // and the later claim wins.
  EXPECT_EQ(map.at("Shared"), "ZZZ");
}

TEST(Registry, NoHookGivesAnEmptyRegistryAndOneErrorNamingTheRegistration) {
  const std::string missing =
      "MeasurementRegistry: No measurement registration installed "
      "(install_program_measurements() must run before the first capture is loaded); no "
      "measurement type is known";
  auto errors = [](const LogCapture& log) {
    size_t n = 0;
    // Searching backwards from position 0 can match at the start alone, so a record counts when
    // its level is ERROR, not when the word occurs in its text.
    for (const auto& r : log.records()) n += r.rfind("ERROR: ", 0) == 0;
    return n;
  };
  {
    HookScope scope(nullptr);
    LogCapture log;
    EXPECT_TRUE(_discover_measurements().empty());
    EXPECT_TRUE(_discover_measurements().empty());
    EXPECT_TRUE(log.has("DEBUG", "MeasurementRegistry: Discovered types: []"));
    EXPECT_TRUE(log.has("ERROR", missing));
    EXPECT_EQ(errors(log), 1u);  // once, not per discovery
  }
  {
    // Installing a hook, even none again, reports a later absence anew.
    HookScope scope(nullptr);
    LogCapture log;
    _discover_measurements();
    EXPECT_EQ(errors(log), 1u);
  }
  // With a hook that reports nothing there is no such error.
  HookScope scope([](MeasurementModules&) {});
  LogCapture log;
  EXPECT_TRUE(_discover_measurements().empty());
  EXPECT_EQ(errors(log), 0u);
}

}  // namespace
}  // namespace vx

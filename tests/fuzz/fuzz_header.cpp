// The capture header parser on arbitrary file content, then every query the
// program makes of a parsed header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/header_parser.h"
#include "capture/registry.h"
#include "core/errors.h"
#include "fuzz_support.h"

namespace {

using vx::fuzz::require;

// Section prefixes of the instrument's types, so that "<Prefix>MeasDone"
// keys name known type codes.
void register_types(vx::MeasurementModules& modules) {
  struct Row {
    const char* code;
    std::vector<std::string> prefixes;
  };
  // A prefix joined to "MeasDone" makes the key for its type: "FvFmMeasDone" and "DkOjipMeasDone"
  // both name PSD. ADP has no prefix, so no such key leads to it.
  const std::vector<Row> rows = {
      {"PSD", {"DkOjip", "FvFm"}}, {"PSL", {"LtOjip", "FqFm"}}, {"CLR", {"Clr"}},
      {"PMT", {"TmPam"}},          {"NPQ", {"NpqOjip", "Npq"}}, {"ADP", {}},
  };
  for (const Row& r : rows) {
    vx::MeasurementClass cls;
    cls.name = std::string(r.code) + "Measurement";
    cls.measurement_type = r.code;
    cls.header_keys = r.prefixes;
    // The lambda holds its own copy of cls, which ends with this pass of the loop; a reference
    // would dangle if the lambda ran later.
    modules.add(std::string(r.code) + "_reading",
                [cls] { return std::vector<vx::MeasurementClass>{cls}; });
  }
}

// Runs one query and swallows vx::Error alone. Any other exception passes through and ends the run
// as a finding.
template <class F>
void expected_failures_allowed(F&& f) {
  try {
    f();
  } catch (const vx::Error&) {
    // A refusal with a message is what a malformed header may give.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  vx::set_measurement_registration_hook(register_types);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vx::fuzz::scratch_dir() / "HDR_E1P1N1.INF";
  vx::fuzz::write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));

  // The optional lets the header be built inside the try and still be used after it, so that this
  // catch covers parsing only.
  std::optional<vx::Header> parsed;
  try {
    parsed.emplace(file);
  } catch (const vx::Error&) {
    return 0;
  }
  const vx::Header& h = *parsed;

  // These checks stand outside expected_failures_allowed: once a header has parsed, listing its
  // keys and building its metadata must not throw, not even a vx::Error.
  for (const std::string& key : h.get_keys()) require(h.has_key(key), "every listed key is held");
  require(h.metadata().size() == 13, "13 display entries");
  require(h.metadata().at("Capture Date and Time").is_text(), "capture time is text");

  expected_failures_allowed([&] {
    const auto [day, time] = h.get_capture_name_and_time();
    require(day.size() == 8 && time.size() == 6, "capture name and time are digits");
  });
  // Each query from here on has a wrapper of its own, so a refusal by one does not skip those
  // after it. The results are dropped; only the way a query fails counts.
  expected_failures_allowed([&] { h.get_completed_measurements(); });
  for (const char* field : {"TmPamMonitorTime", "TmPamMeasTime"}) {
    expected_failures_allowed([&] { h.get_monitor_times(field); });
  }
  for (const char* band : {"F0", "Fm", "Fp"}) {
    expected_failures_allowed([&] { h.get_ojip_band_measurement_time(band); });
  }
  for (const char* prefix : {"DkOjip", "FvFm", "LtOjip", "FqFm"}) {
    expected_failures_allowed([&] { h.get_mean_values_for_ojip_frames(prefix); });
  }
  return 0;
}

#pragma once
// The identifier of this installation that the telemetry and update services
// receive: an opaque text, the same on every run on one machine.
#include <string>
#include <string_view>

namespace vx {

// Hex SHA-256 of the program name and the system's machine identifier, so
// the machine identifier itself is never sent; derived once per run.
std::string installation_id();

// The same from `machine`, a machine identifier. Without one (empty), a
// random value drawn once per run stands in for it, so that everything a
// run sends carries one identifier.
std::string installation_id_for(std::string_view machine);

}  // namespace vx

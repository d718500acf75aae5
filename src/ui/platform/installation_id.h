#pragma once
// The identifier of this installation that the telemetry and update services
// receive: an opaque text, the same on every run on one machine.
#include <string>

namespace vx {

// Hex SHA-256 of the program name and the system's machine identifier, so
// the machine identifier itself is never sent; a random identifier for this
// run when the system has none.
std::string installation_id();

}  // namespace vx

#pragma once
// The usage-telemetry session the start-up routine opens and closes. The
// program's own is the telemetry service of the build profile
// (services/telemetry.h): it sends nothing when the build names no service.
#include <memory>
#include <string>

namespace vx {

class TelemetryService {
 public:
  virtual ~TelemetryService() = default;
  // Both return at once; network work runs on the service's own threads.
  virtual void start_session(const std::string& machine_id) = 0;
  virtual void end_session(const std::string& machine_id) = 0;
};

// The build profile's telemetry; destroying it waits up to 3 s for the
// session-end event.
std::unique_ptr<TelemetryService> make_telemetry_service();

}  // namespace vx

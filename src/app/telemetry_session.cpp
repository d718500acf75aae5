#include "app/telemetry_session.h"

#include "core/logger.h"

namespace vx {

namespace {
std::string short_id(const std::string& id) { return id.substr(0, 12) + "..."; }
}  // namespace

void LoggingTelemetry::start_session(const std::string& machine_id) {
  started_ = true;
  logger.debug("Telemetry: no telemetry service in this build; session start for machine=" +
               short_id(machine_id) + " not sent");
}

void LoggingTelemetry::end_session(const std::string& machine_id) {
  if (!started_) return;
  logger.debug("Telemetry: no telemetry service in this build; session end for machine=" +
               short_id(machine_id) + " not sent");
}

std::unique_ptr<TelemetryService> make_telemetry_service() {
  return std::make_unique<LoggingTelemetry>();
}

}  // namespace vx

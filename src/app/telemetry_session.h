#pragma once
// The usage-telemetry session the start-up routine opens and closes. The
// service that sends the events is a separate part of the program; until
// it is built, LoggingTelemetry stands in and only logs.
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

// Sends nothing; writes a debug line per call.
class LoggingTelemetry : public TelemetryService {
 public:
  void start_session(const std::string& machine_id) override;
  void end_session(const std::string& machine_id) override;

 private:
  bool started_ = false;
};

std::unique_ptr<TelemetryService> make_telemetry_service();

}  // namespace vx

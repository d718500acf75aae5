/*
 * Adapts the build profile's Telemetry to the TelemetryService interface: session calls go
 * straight to one owned object, which lives exactly as long as the service returned here.
 */
#include "app/telemetry_session.h"

#include "services/telemetry.h"

namespace vx {

namespace {

class ProfileTelemetry : public TelemetryService {
 public:
  void start_session(const std::string& machine_id) override {
    telemetry_.start_session(machine_id);
  }
  void end_session(const std::string& machine_id) override { telemetry_.end_session(machine_id); }

 private:
  Telemetry telemetry_;
};

}  // namespace

std::unique_ptr<TelemetryService> make_telemetry_service() {
  return std::make_unique<ProfileTelemetry>();
}

}  // namespace vx

/*
 * Checks that telemetry in a build without a service address logs a single line and nothing more.
 */
#include "app/telemetry_session.h"

#include <gtest/gtest.h>

#include "services/build_profile.h"
#include "support/log_capture.h"

namespace vx {
namespace {

TEST(TelemetrySession, ABuildWithoutAServiceSaysSoOnceAndSendsNothing) {
  if (!build_profile::API_ENDPOINT.empty()) GTEST_SKIP() << "this build names a service";
  test::LogCapture logs;
  {
    const auto session = make_telemetry_service();
    session->start_session("0123456789abcdef");
    session->end_session("0123456789abcdef");
  }
  EXPECT_EQ(logs.records(),
            std::vector<std::string>{
                "INFO: Telemetry: no service configured in this build; no events are sent"});
}

}  // namespace
}  // namespace vx

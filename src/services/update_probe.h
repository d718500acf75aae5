#pragma once
// The update check: asks the configured service whether a newer version of
// the program exists for this client build and release channel, and builds
// the address of a version's installer. One request per check, no state
// between checks; both operations may run on any thread.
//
//   GET <endpoint>/api/v1/updates/check?client_name=..&version=..&channel=..
//   <endpoint>/api/v1/updates/download/<version>?client_name=..&machine_id=..&channel=..
//
// The answer is a JSON object with "update_available" (boolean),
// "latest_version" (text), "release_notes" (items separated by "|"),
// "error" (text) and, when the service sends one, "sha256" (the installer's
// checksum, 64 hexadecimal digits).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/value.h"
#include "services/build_profile.h"
#include "services/http_client.h"

namespace vx {

struct UpdateCheckResult {
  bool update_available = false;
  std::string latest_version;  // "" when the answer has none
  std::string release_notes;   // "" when the answer has none
  std::string sha256;          // lower-case hex; "" when the answer has none
  std::string error;           // "" unless the check failed or the service sent one
  Value reply;                 // the answer object, or {"update_available": False, "error": ...}
};

// A version text as the service may name one: 1 to 64 letters, digits,
// ".", "+", "_" or "-", beginning with a letter or digit.
bool is_valid_version_text(std::string_view text);

// The answer of the service from its decoded JSON value. ValueError when it
// is not an object, when a field has the wrong type, or when it names a
// version or a checksum of the wrong form.
UpdateCheckResult update_answer_from_value(const Value& answer);

// The answer from the body's bytes: JSON decoding, then as above.
// ValueError when the body is not JSON.
UpdateCheckResult read_update_answer(std::string_view body);

struct UpdateProbeOptions {
  std::string endpoint = std::string(build_profile::API_ENDPOINT);
  std::string client_name = std::string(build_profile::CLIENT_NAME);
  std::string channel = std::string(build_profile::UPDATE_CHANNEL);
  bool verify_switch = build_profile::SSL_VERIFY;  // false only logs a warning
  std::string support_contact = std::string(build_profile::SUPPORT_CONTACT);
  std::shared_ptr<HttpClient> http;  // null: default_http_client()
  std::chrono::milliseconds timeout{10000};
};

class UpdateChecker {
 public:
  // Logs the client, channel and service address once.
  explicit UpdateChecker(UpdateProbeOptions options = {});

  // Whether the build names a service at all.
  bool configured() const { return !options_.endpoint.empty(); }

  // The service's answer, or a failure result (update_available false, the
  // error a text for the user); never throws. Blocks for at most the
  // time-out; `abort` ends the request early.
  UpdateCheckResult check_for_update(const std::string& current_version,
                                     const std::atomic<bool>* abort = nullptr) const;

  // The installer address of `version` for this installation. ValueError
  // when `version` is not a valid version text.
  std::string get_download_url(const std::string& version, const std::string& machine_id) const;

  HttpClient& http() const { return *options_.http; }
  const UpdateProbeOptions& options() const { return options_; }

 private:
  UpdateProbeOptions options_;
};

// The text shown when the service cannot be reached securely.
std::string secure_connection_failure_text(const std::string& support_contact);

}  // namespace vx

/*
 * Sends one update query and turns the service's JSON into an UpdateCheckResult, refusing texts of
 * the wrong kind or form. check_for_update() runs the whole path and folds a failure into a result
 * with an error text, while the answer readers and get_download_url() throw ValueError instead.
 * The options, completed in the constructor, are the only state.
 */
#include "services/update_probe.h"

#include "core/json_text.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/version_info.h"

namespace vx {

static_assert(build_profile::VERSION == PROGRAM_VERSION,
              "the project version in CMakeLists.txt and PROGRAM_VERSION differ");

namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// 64 digits of 4 bits each make the 256 bits of the checksum. Both letter cases pass here;
// update_answer_from_value() lowers them afterwards.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A text field of the answer: "" when absent or null.
std::string text_field(const Value& answer, const char* key) {
  const Value v = answer.get(key);
  if (v.is_null()) return {};
  // A number or list is refused, not converted: 2 under "latest_version" throws, and the message
  // names the key and the kind found.
  if (!v.is_text()) {
    throw ValueError(std::string("The update server's answer holds ") + v.kind_phrase() + " as \"" +
                     key + "\" where a text belongs");
  }
  return v.as_text();
}

// The reply gets the same keys the service uses, so code reading only `reply` sees the failure
// too.
UpdateCheckResult failure_result(const std::string& text) {
  UpdateCheckResult r;
  r.error = text;
  ValueMap reply;
  reply["update_available"] = Value(false);
  reply["error"] = Value(text);
  r.reply = Value(std::move(reply));
  return r;
}

std::string user_text(const HttpError& e, const std::string& support_contact) {
  switch (e.failure()) {
    case HttpFailure::Connection:
      return "Cannot reach the update server. Check your internet connection.";
    case HttpFailure::Timeout: return "Update server timed out.";
    case HttpFailure::Tls: return secure_connection_failure_text(support_contact);
    case HttpFailure::Aborted: return "The update check was cancelled.";
    case HttpFailure::Other: break;
  }
  return e.what();
}

}  // namespace

std::string secure_connection_failure_text(const std::string& support_contact) {
  return "Cannot establish a secure connection to the update server. If this persists, "
         "contact " +
         (support_contact.empty() ? std::string("the provider of this build") : support_contact) +
         ".";
}

bool is_valid_version_text(std::string_view text) {
  // The empty test must come before front(), which is undefined on an empty view. "1.4.0-rc2"
  // passes, "-1.0" fails on its first character and "1/2" in the loop.
  if (text.empty() || text.size() > 64 || !is_alnum(text.front())) return false;
  for (const char c : text) {
    if (!is_alnum(c) && c != '.' && c != '+' && c != '_' && c != '-') return false;
  }
  return true;
}

UpdateCheckResult update_answer_from_value(const Value& answer) {
  if (!answer.is_map()) {
    throw ValueError(std::string("The update server's answer is ") + answer.kind_phrase() +
                     ", not a JSON object");
  }
  UpdateCheckResult r;
  const Value flag = answer.get("update_available");
  // Only a JSON true announces an update. A missing flag, 1 or the text "true" counts as no update
  // and, unlike a wrong text field, does not throw.
  r.update_available = flag.is_bool() && flag.as_bool();
  r.latest_version = text_field(answer, "latest_version");
  if (!r.latest_version.empty() && !is_valid_version_text(r.latest_version)) {
    throw ValueError("The update server named a version that is not a valid version text");
  }
  r.release_notes = text_field(answer, "release_notes");
  r.error = text_field(answer, "error");
  r.sha256 = text_field(answer, "sha256");
  if (!r.sha256.empty()) {
    if (!is_sha256_hex(r.sha256)) {
      throw ValueError("The update server sent a checksum that is not 64 hexadecimal digits");
    }
    for (char& c : r.sha256) {
      // Keeps the letter's distance from 'A': 'C' is 2 away and becomes 'a' + 2, which is 'c'.
      // Only r.sha256 changes; the reply below keeps the service's spelling.
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  r.reply = answer;
  return r;
}

UpdateCheckResult read_update_answer(std::string_view body) {
  const std::optional<Value> decoded = parse_json_text(body);
  if (!decoded) throw ValueError("The update server's answer is not JSON");
  return update_answer_from_value(*decoded);
}

UpdateChecker::UpdateChecker(UpdateProbeOptions options) : options_(std::move(options)) {
  // Filled in even when no service is configured, because http() dereferences the pointer without
  // a test.
  if (!options_.http) options_.http = default_http_client();
  logger.info("UpdateChecker: client=" + options_.client_name + "  channel=" + options_.channel +
              "  endpoint=" + options_.endpoint);
  if (!options_.verify_switch) {
    logger.warning(
        "UpdateChecker: the build profile switches certificate verification off; the "
        "service's certificate is verified all the same");
  }
}

UpdateCheckResult UpdateChecker::check_for_update(const std::string& current_version,
                                                  const std::atomic<bool>* abort) const {
  logger.info("UpdateChecker: checking  version=" + current_version +
              "  channel=" + options_.channel + "  client=" + options_.client_name);
  if (!configured()) {
    logger.info("UpdateChecker: no update service in this build");
    return failure_result("This build has no update service.");
  }
  try {
    // The inner try gives transport failures their user texts. The outer one takes the rest: a
    // status of 400 or more, a body that is not JSON, a refused field, and also an exception
    // thrown inside the inner handler.
    try {
      HttpRequest request;
      request.url = options_.endpoint + "/api/v1/updates/check?" +
                    query_string({{"client_name", options_.client_name},
                                  {"version", current_version},
                                  {"channel", options_.channel}});
      request.timeout = options_.timeout;
      request.abort = abort;
      const HttpResponse response = options_.http->send(request);
      if (response.status >= 400) {
        throw ValueError(status_description(response.status, response.reason));
      }
      // Decoded here and not through read_update_answer(), so that the answer is logged before its
      // fields are checked and a refused one can still be read in the log.
      const std::optional<Value> decoded = parse_json_text(response.body);
      if (!decoded) throw ValueError("The update server's answer is not JSON");
      logger.info("UpdateChecker: server response -> " + text::str(*decoded));
      return update_answer_from_value(*decoded);
    } catch (const HttpError& e) {
      logger.warning(std::string("UpdateChecker: check failed - ") + e.what());
      return failure_result(user_text(e, options_.support_contact));
    }
  } catch (const std::exception& e) {
    logger.warning(std::string("UpdateChecker: check failed - ") + e.what());
    return failure_result(e.what());
  }
}

std::string UpdateChecker::get_download_url(const std::string& version,
                                            const std::string& machine_id) const {
  // The version becomes a path segment, so a "/" or "?" in it must not get this far. The caller
  // has to expect an exception here, unlike with check_for_update().
  if (!is_valid_version_text(version)) {
    throw ValueError("The update server named no valid version to download");
  }
  return options_.endpoint + "/api/v1/updates/download/" + percent_encode(version) + "?" +
         query_string({{"client_name", options_.client_name},
                       {"machine_id", machine_id},
                       {"channel", options_.channel}});
}

}  // namespace vx

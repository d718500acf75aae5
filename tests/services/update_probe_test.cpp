/*
 * Checks how the update checker asks the service, reads its answer and builds download addresses.
 * A check goes out as one GET request, and its answer passes through read_update_answer into a
 * result; transport errors, error statuses and malformed answers come back as a result with an
 * error text, not as an exception. Tests of real HTTP and TLS behaviour use a loopback server,
 * while those about the content of answers or addresses use a fake client and count its requests.
 * The log is checked as well, since it carries details that the user's text leaves out.
 */
#include "services/update_probe.h"

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "loopback_server.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"

namespace vx {
namespace {

// Builds a table with a single path, so a request to a different path does not get this answer.
Value routes(const std::string& path, Value answer) {
  ValueMap m;
  m[path] = std::move(answer);
  return Value(std::move(m));
}

Value answer(int status, const std::string& body) {
  ValueMap a;
  a["status"] = Value(status);
  a["body"] = Value(body);
  return Value(std::move(a));
}

const char* const kCheck = "/api/v1/updates/check";

// A null client is passed on as it is, and the checker then makes its own; the certificate test
// relies on that. The 20 second limit replaces the default of 10.
UpdateProbeOptions options_for(const std::string& endpoint, std::shared_ptr<HttpClient> http) {
  UpdateProbeOptions o;
  o.endpoint = endpoint;
  o.client_name = "generic";
  o.channel = "stable";
  o.support_contact = "help@plantlab.example";
  o.http = std::move(http);
  o.timeout = std::chrono::seconds(20);
  return o;
}

std::shared_ptr<HttpClient> plain_client() {
  return make_curl_client({.ca_bundle = "", .allow_plain_http = true});
}

// The version contains a space and the digest is in capitals, so the test also covers query
// encoding, where the space becomes %20, and the change of the digest to lower case.
TEST(UpdateCheck, AsksWithTheFieldsInOrderAndReturnsTheAnswer) {
  test::LoopbackServer server(
      routes(kCheck, answer(200, R"({"update_available": true, "latest_version": "1.9.0",)"
                                 R"( "release_notes": "fixed export|faster", "sha256": ")" +
                                     std::string(64, 'A') + R"("})")));
  test::LogCapture logs;
  const UpdateChecker checker(options_for(server.base_url(), plain_client()));
  EXPECT_TRUE(logs.has(
      "INFO", "UpdateChecker: client=generic  channel=stable  endpoint=" + server.base_url()));
  const UpdateCheckResult r = checker.check_for_update("1.8.33 beta");
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.latest_version, "1.9.0");
  EXPECT_EQ(r.release_notes, "fixed export|faster");
  EXPECT_EQ(r.sha256, std::string(64, 'a'));
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(logs.has(
      "INFO", "UpdateChecker: checking  version=1.8.33 beta  channel=stable  client=generic"));
  // Only the beginning of the record is compared. The answer is logged in Python's notation, with
  // True and single quotes, not as JSON.
  EXPECT_TRUE(
      logs.contains("UpdateChecker: server response -> {'update_available': True, "
                    "'latest_version': '1.9.0'"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method").as_text(), "GET");
  EXPECT_EQ(seen[0].at("path").as_text(), kCheck);
  EXPECT_EQ(seen[0].at("query").as_text(),
            "client_name=generic&version=1.8.33%20beta&channel=stable");
}

TEST(UpdateCheck, AnEqualVersionComesBackAsItWasSent) {
  test::LoopbackServer server(
      routes(kCheck, answer(200, R"({"update_available": false, "latest_version": "1.8.33"})")));
  const UpdateChecker checker(options_for(server.base_url(), plain_client()));
  const UpdateCheckResult r = checker.check_for_update("1.8.33");
  EXPECT_FALSE(r.update_available);
  EXPECT_EQ(r.latest_version, "1.8.33");
  EXPECT_EQ(r.error, "");
  // The reply keeps the service's own fields in their order, beside the values read out of them.
  EXPECT_EQ(json_text(r.reply), R"({"update_available": false, "latest_version": "1.8.33"})");
}

TEST(UpdateCheck, EveryFailureKindGivesAFailureResult) {
  // The paths differ by a prefix, so one server can play several failures: the endpoint base_url()
  // + "/down" is asked at "/down/api/v1/updates/check" and answers 503.
  test::LoopbackServer server(Value([] {
    ValueMap m;
    m["/missing/api/v1/updates/check"] = answer(404, "no");
    m["/down/api/v1/updates/check"] = answer(503, "busy");
    m["/text/api/v1/updates/check"] = answer(200, "<html>maintenance</html>");
    m["/array/api/v1/updates/check"] = answer(200, "[1, 2]");
    m["/slow/api/v1/updates/check"] = [] {
      Value a = answer(200, "{}");
      // The request is accepted but gets no timely answer, so the client's time limit has to end
      // it.
      a["hang"] = Value(true);
      return a;
    }();
    return m;
  }()));
  test::LoopbackServer secure(routes(kCheck, answer(200, "{}")), test::ServerTls::Loopback);
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port());
  struct Case {
    const char* name;
    std::string endpoint;
    std::string error;   // the user's text
    std::string logged;  // the warning's text after "check failed - "; "" : any
  };
  const Case cases[] = {
      {"connection refused", refused,
       "Cannot reach the update server. Check your internet connection.", ""},
      {"time-out", server.base_url() + "/slow", "Update server timed out.", ""},
      {"certificate refused", secure.base_url(),
       "Cannot establish a secure connection to the update server. If this persists, contact "
       "help@plantlab.example.",
       ""},
      {"status 404", server.base_url() + "/missing", "404 Client Error: Not Found",
       "404 Client Error: Not Found"},
      {"status 503", server.base_url() + "/down", "503 Server Error: Service Unavailable",
       "503 Server Error: Service Unavailable"},
      {"not JSON", server.base_url() + "/text", "The update server's answer is not JSON",
       "The update server's answer is not JSON"},
      {"a JSON array", server.base_url() + "/array",
       "The update server's answer is a list, not a JSON object",
       "The update server's answer is a list, not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    UpdateProbeOptions o = options_for(c.endpoint, plain_client());
    // Only this case has to run into its limit, so only here is it cut from 20 seconds to 1. The
    // case is recognised by its error text, so a change to that text in the table must be made
    // here too.
    if (c.error == "Update server timed out.") o.timeout = std::chrono::seconds(1);
    const UpdateChecker checker(o);
    const UpdateCheckResult r = checker.check_for_update("1.8.33");
    EXPECT_FALSE(r.update_available);
    EXPECT_EQ(r.error, c.error);
    // A failure reply has exactly two entries, the flag first and then the error, so a caller that
    // reads only the reply still sees that nothing is offered.
    ASSERT_EQ(r.reply.as_map().size(), 2u);
    EXPECT_EQ(r.reply.as_map().begin()->first, "update_available");
    EXPECT_EQ(r.reply.at("update_available"), Value(false));
    EXPECT_EQ(r.reply.at("error"), Value(c.error));
    // Where the table gives no logged text, only the common start of the warning is checked;
    // otherwise the whole record must match.
    EXPECT_TRUE(c.logged.empty()
                    ? logs.contains("UpdateChecker: check failed - ")
                    : logs.has("WARNING", "UpdateChecker: check failed - " + c.logged));
    // The warning carries the client's own description, not the user's text.
    EXPECT_FALSE(logs.contains("check failed - Cannot reach"));
  }
}

TEST(UpdateCheck, CertificatesAreVerifiedEvenWhenTheProfileSaysNot) {
  const Value offer = routes(kCheck, answer(200, R"({"update_available": true})"));
  test::LoopbackServer trusted(offer, test::ServerTls::Loopback);
  test::LoopbackServer elsewhere(offer, test::ServerTls::OtherHost);
  // The checker makes its own client, as the program's does.
  const auto checker = [](const test::LoopbackServer& server) {
    UpdateProbeOptions o = options_for(server.base_url(), nullptr);
    o.verify_switch = false;
    return UpdateChecker(o);
  };
  test::LogCapture logs;
  // The same text is expected for an unknown authority and for a wrong host name: the user is not
  // told which of the two it was.
  const std::string refused = secure_connection_failure_text("help@plantlab.example");
  // Without the test authority in its CA bundle, the system's authorities
  // do not know the server's.
  EXPECT_EQ(checker(trusted).check_for_update("1.8.33").error, refused);
  EXPECT_TRUE(logs.has("WARNING",
                       "UpdateChecker: the build profile switches certificate verification off; "
                       "the service's certificate is verified all the same"));
  test::ScopedCaBundle trust(test::test_authority().ca);
  EXPECT_TRUE(checker(trusted).check_for_update("1.8.33").update_available);
  // The authority's certificate for another host name is refused.
  EXPECT_EQ(checker(elsewhere).check_for_update("1.8.33").error, refused);
  // A refused certificate ends the connection before the request is sent, so this server saw none,
  // and the trusted one saw only the check made after its authority was added.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(trusted.requests().size(), 1u);
}

TEST(UpdateCheck, HostileVersionTextsAreRefused) {
  struct Case {
    std::string version;
    bool valid;
  };
  // The version becomes part of a URL path, so separators, query characters, percent signs,
  // leading dots and non-ASCII bytes are refused. The length limit lies between the two runs of
  // nines: 64 characters pass, 65 do not. The entry with a trailing line break shows that the
  // check covers the text to its very end.
  const Case cases[] = {
      {"1.9.0", true},
      {"2.0.0-rc.1+build_7", true},
      {"v10", true},
      {std::string(64, '9'), true},
      {std::string(65, '9'), false},
      {"", false},
      {"../../../etc/passwd", false},
      {"..", false},
      {".hidden", false},
      {"1.9/../../admin", false},
      {"1.9.0?machine_id=x", false},
      {"1.9.0&channel=beta", false},
      {"1.9.0#frag", false},
      {"1.9 .0", false},
      {"<b>1.9</b>", false},
      {"1.9.0\n", false},
      {"1.9.0%2F", false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(is_valid_version_text(c.version), c.valid);
    ValueMap reply;
    reply["update_available"] = Value(true);
    reply["latest_version"] = Value(c.version);
    auto http = std::make_shared<test::FakeHttpClient>();
    http->answers.push_back(test::FakeHttpClient::Answer::reply(200, json_text(Value(reply))));
    const UpdateChecker checker(options_for("https://updates.test:8443", http));
    const UpdateCheckResult r = checker.check_for_update("1.8.33");
    // An empty version is the one case where the two rules differ: the answer still offers an
    // update, but no download address can be built from it.
    const bool offered = c.valid || c.version.empty();  // empty: no version named
    EXPECT_EQ(r.update_available, offered);
    EXPECT_EQ(r.error.empty(), offered);
    if (c.valid) {
      // The address builder checks the version itself and throws, so it does not rely on the text
      // having come through check_for_update.
      EXPECT_NO_THROW(checker.get_download_url(c.version, "id"));
    } else {
      EXPECT_THROW(checker.get_download_url(c.version, "id"), ValueError);
    }
  }
}

TEST(UpdateCheck, AnswersOfTheWrongShapeAreFailures) {
  // A field of the wrong type spoils the whole answer, even next to a valid flag. The digests
  // "abc" and "zz" fail too, unlike the 64 hexadecimal digits accepted in the first test.
  const char* const bad[] = {
      R"({"update_available": true, "latest_version": 2})",
      R"({"update_available": true, "release_notes": ["a"]})",
      R"({"error": {"code": 1}})",
      R"({"update_available": true, "sha256": "abc"})",
      R"({"update_available": true, "sha256": ")"
      "zz"
      R"("})",
      "null",
      "\"text\"",
      "",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    // The reader throws, and check_for_update is what turns such an answer into a result with an
    // error text.
    EXPECT_THROW(read_update_answer(body), ValueError);
  }
  // A service's own error text comes back with the answer.
  const UpdateCheckResult r =
      read_update_answer(R"({"update_available": true, "error": "maintenance"})");
  // An error text from the service does not clear the flag, so a caller has to look at both.
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.error, "maintenance");
  // A flag that is not a boolean offers nothing.
  EXPECT_FALSE(read_update_answer(R"({"update_available": "yes"})").update_available);
}

TEST(UpdateCheck, DownloadAddressEncodesEachPart) {
  auto http = std::make_shared<test::FakeHttpClient>();
  UpdateProbeOptions o = options_for("https://updates.test:8443", http);
  o.channel = "beta-1";
  const UpdateChecker checker(o);
  // The plus sign becomes %2B, and in the identifier "ab&c d=e" the ampersand, space and equals
  // sign become %26, %20 and %3D. Left as they were, the ampersand would start a new query field.
  // Dots, hyphens and underscores stay.
  EXPECT_EQ(checker.get_download_url("2.0.0+rc_1", "ab&c d=e"),
            "https://updates.test:8443/api/v1/updates/download/2.0.0%2Brc_1"
            "?client_name=generic&machine_id=ab%26c%20d%3De&channel=beta-1");
  // Building the address is pure text work and asks the service nothing.
  EXPECT_EQ(http->count(), 0u);
}

TEST(UpdateCheck, ABuildWithoutAServiceAsksNobody) {
  auto http = std::make_shared<test::FakeHttpClient>();
  const UpdateChecker checker(options_for("", http));
  EXPECT_FALSE(checker.configured());
  const UpdateCheckResult r = checker.check_for_update("1.8.33");
  // The check returns an ordinary failure result without touching the client, so callers need not
  // ask configured() first.
  EXPECT_FALSE(r.update_available);
  EXPECT_EQ(r.error, "This build has no update service.");
  EXPECT_EQ(http->count(), 0u);
}

TEST(BuildProfile, TheCheckerTakesItsSettingsFromTheProfile) {
  // Default construction is the point here: the other tests overwrite most of these fields, so
  // only this one sees what the program gets when it sets nothing.
  const UpdateProbeOptions o;
  EXPECT_EQ(o.endpoint, build_profile::API_ENDPOINT);
  EXPECT_EQ(o.client_name, build_profile::CLIENT_NAME);
  EXPECT_EQ(o.channel, build_profile::UPDATE_CHANNEL);
  EXPECT_EQ(o.verify_switch, build_profile::SSL_VERIFY);
  EXPECT_EQ(o.timeout, std::chrono::seconds(10));
  // The version is written out, so raising it in the profile means changing this line as well.
  EXPECT_EQ(build_profile::VERSION, "1.8.33");
}

}  // namespace
}  // namespace vx

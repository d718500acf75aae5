#include "services/http_client.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "curl_watch.h"
#include "loopback_server.h"
#include "support/fifo_release.h"
#include "support/log_capture.h"
#include "support/test_hooks.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Requests to 127.0.0.1 never go through a proxy of the machine's.
VX_TEST_SETUP_HOOK(no_proxies) {
  // Both spellings go, since libcurl looks up most of these names in lower and in upper case.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

// Builds the path-to-answer map that a LoopbackServer is started with. Paths carry no query
// string, and of two entries with the same path the later one wins.
Value routes(std::initializer_list<std::pair<const char*, Value>> entries) {
  ValueMap m;
  for (const auto& [path, answer] : entries) m[path] = answer;
  return Value(std::move(m));
}

// Describes one reply. Tests that need further keys, such as "hang" or "repeat", add them to the
// returned map.
Value answer(int status, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  ValueMap a;
  a["status"] = Value(status);
  a["body"] = Value(body);
  ValueList h;
  // Headers travel as a list of [name, value] pairs rather than as a map, which keeps their order
  // and lets a name occur twice.
  for (const auto& [name, value] : headers) h.push_back(Value::list({Value(name), Value(value)}));
  a["headers"] = Value(std::move(h));
  return Value(std::move(a));
}

// A GET with a limit of 20 seconds, so that a stuck transfer ends as a failed test and does not
// block the whole run. Tests change the returned request for POST, redirects or other limits.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(20);
  return r;
}

std::unique_ptr<HttpClient> plain_client() {
  return make_curl_client({.ca_bundle = "", .allow_plain_http = true});
}

TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("1.9.0-rc_1~x"), "1.9.0-rc_1~x");
  EXPECT_EQ(percent_encode("a b&c=d/e?f+g%"), "a%20b%26c%3Dd%2Fe%3Ff%2Bg%25");
  // Escaping works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
  // escapes.
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(query_string({{"client_name", "generic"}, {"version", "1 & 2"}}),
            "client_name=generic&version=1%20%26%202");
  EXPECT_EQ(status_description(404, "Not Found"), "404 Client Error: Not Found");
  // Without a reason phrase the colon is left out too.
  EXPECT_EQ(status_description(503, ""), "503 Server Error");
}

TEST(CurlClient, GetsAndPostsOverPlainHttpToALoopbackServer) {
  test::LoopbackServer server(
      routes({{"/get", answer(200, "hello", {{"X-Extra", "yes"}})}, {"/post", answer(201, "ok")}}));
  const auto http = plain_client();
  // The query is already escaped here and has to reach the server as it stands; the log is
  // compared with "a=1%202" below, so a second escaping (%25) or an unescaping would show.
  const HttpResponse r = http->send(get(server.base_url() + "/get?a=1%202"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "hello");
  // Lookup ignores case in both directions: the header was sent as X-Extra, and Content-Length is
  // asked for in capitals.
  EXPECT_EQ(r.header("x-extra"), "yes");
  EXPECT_EQ(r.header("CONTENT-LENGTH"), "5");

  HttpRequest post = get(server.base_url() + "/post");
  post.method = HttpRequest::Method::Post;
  post.body = R"({"event": "launch"})";
  post.content_type = "application/json";
  EXPECT_EQ(http->send(post).status, 201);
  // Any status is an answer.
  EXPECT_EQ(http->send(get(server.base_url() + "/missing")).status, 404);

  // The log is in order of arrival, so the indexes below match the order of the sends. The request
  // answered with 404 counts as the third.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at("query").as_text(), "a=1%202");
  EXPECT_EQ(seen[1].at("method").as_text(), "POST");
  EXPECT_EQ(seen[1].at("body").as_text(), R"({"event": "launch"})");
}

TEST(CurlClient, FailuresAreToldApart) {
  // The lambda is called on the spot, because `answer` has no parameter for "hang" and the key
  // must be added to a finished map.
  test::LoopbackServer slow(routes({{"/slow", [] {
                                       Value a = answer(200, "late");
                                       a["hang"] = Value(true);
                                       return a;
                                     }()}}));
  test::LoopbackServer secure(routes({{"/x", answer(200, "secret")}}), test::ServerTls::Loopback);
  const auto http = plain_client();
  struct Case {
    const char* name;
    std::string url;
    HttpFailure failure;
    std::chrono::milliseconds timeout;
  };
  // One case for each failure kind a caller may want to treat differently. The time-out case gets
  // one second instead of 20, as it has to run out its whole limit.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/",
       HttpFailure::Connection, std::chrono::seconds(20)},
      {"time-out", slow.base_url() + "/slow", HttpFailure::Timeout, std::chrono::seconds(1)},
      {"certificate of an unknown authority", secure.base_url() + "/x", HttpFailure::Tls,
       std::chrono::seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = get(c.url);
    r.timeout = c.timeout;
    try {
      http->send(r);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.failure(), c.failure) << e.what();
      EXPECT_STRNE(e.what(), "");
    }
  }
}

TEST(CurlClient, TrustsAServerOnlyThroughItsAuthorityAndUnderItsOwnName) {
  test::LoopbackServer loopback(routes({{"/x", answer(200, "secret")}}), test::ServerTls::Loopback);
  // Its certificate comes from the same authority as the first server's but names another host, so
  // only the name check can refuse it.
  test::LoopbackServer elsewhere(routes({{"/x", answer(200, "secret")}}),
                                 test::ServerTls::OtherHost);
  test::TempDir dir;
  test::write_file(dir / "other.pem", "not a certificate\n");
  const std::string authority = test::test_authority().ca.string();
  struct Case {
    const char* name;
    const test::LoopbackServer& server;
    std::string bundle;
    bool trusted;
  };
  // The first case succeeds; each of the other two spoils one condition, the authority or the host
  // name, and keeps the other intact.
  const Case cases[] = {
      {"the authority's certificate for 127.0.0.1", loopback, authority, true},
      {"a bundle without the server's authority", loopback, (dir / "other.pem").string(), false},
      {"the authority's certificate for another host name", elsewhere, authority, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each send because the first two cases share a server: the trusted request is
    // already in its log when the second case starts, so comparing with zero would be wrong.
    const size_t asked = c.server.requests().size();
    const auto http = make_curl_client({.ca_bundle = c.bundle});
    try {
      EXPECT_EQ(http->send(get(c.server.base_url() + "/x")).body, "secret");
      EXPECT_TRUE(c.trusted) << "trusted";
    } catch (const HttpError& e) {
      EXPECT_FALSE(c.trusted) << e.what();
      EXPECT_EQ(e.failure(), HttpFailure::Tls) << e.what();
      EXPECT_EQ(c.server.requests().size(), asked);  // nothing was sent
    }
  }
}

TEST(CurlClient, ReadsOnlyARegularCaBundleOfABundlesSize) {
  test::LoopbackServer server(routes({{"/x", answer(200, "secret")}}), test::ServerTls::Loopback);
  test::TempDir dir;
  const fs::path fifo = dir / "fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link_to_fifo = dir / "link.pem";
  fs::create_symlink(fifo, link_to_fifo);
  const fs::path zero = dir / "zero.pem";
  // A device without an end: a reader that waited for end of file would not come back.
  fs::create_symlink("/dev/zero", zero);
  // The authority followed by a sparse tail beyond the bound.
  const fs::path big = dir / "big.pem";
  // Real certificates stand at the start, so a client that read just the first 4 MB and went on
  // would be trusted and fail the case. The size is the smallest one refused, 4194304 + 1 bytes.
  fs::copy_file(test::test_authority().ca, big);
  fs::resize_file(big, kMaxCaBundleBytes + 1);
  const fs::path link_to_authority = dir / "authority.pem";
  fs::create_symlink(test::test_authority().ca, link_to_authority);
  struct Case {
    const char* name;
    fs::path bundle;
    std::string reason;  // empty: trusted
  };
  const Case cases[] = {
      {"a FIFO", fifo, "it is not a regular file"},
      {"a link to a FIFO", link_to_fifo, "it is not a regular file"},
      {"a link to /dev/zero", zero, "it is not a regular file"},
      {"a folder", dir.path(), "it is a folder"},
      {"larger than 4 MB", big, "it is larger than 4194304 bytes"},
      {"missing", dir / "none.pem", "No such file or directory"},
      {"a link to the authority", link_to_authority, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const auto http = make_curl_client({.ca_bundle = c.bundle.string()});
    std::string body, failure;
    std::optional<HttpFailure> kind;
    // Opening a FIFO for reading blocks until a writer opens it too, and no test code writes to
    // this one. The send runs inside the helper so that such a block is reported as a failure.
    EXPECT_TRUE(test::ends_without_fifo_peer(
        [&] {
          try {
            body = http->send(get(server.base_url() + "/x")).body;
          } catch (const HttpError& e) {
            failure = e.what();
            kind = e.failure();
          }
        },
        {fifo}));
    // The link to the authority must work: links are followed, and it is their target that is
    // judged.
    if (c.reason.empty()) {
      EXPECT_EQ(body, "secret") << failure;
      continue;
    }
    // The same sentence is expected twice, as the exception's text and in the warning log, so a
    // user and a log reader see one reason.
    const std::string said = "The CA bundle " + c.bundle.string() + " cannot be used: " + c.reason;
    EXPECT_EQ(failure, said);
    EXPECT_EQ(kind, HttpFailure::Other);
    EXPECT_TRUE(logs.has("WARNING", "HTTP client: " + said));
  }
}

// The CA bundle is handed to libcurl without a copy: its bytes are still
// there, unchanged, when the handle is cleaned up, after a transfer that
// failed too. In a process of its own, where a bundle above malloc's
// mapping threshold is unmapped once freed.
TEST(CurlClient, TheCaBundleOutlivesItsHandle) {
  // The threadsafe style runs the test binary anew for the child instead of just forking, so the
  // child does not inherit a half-copied state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        std::vector<std::string> faults;
        {
          test::TempDir dir;
          // Never read as certificates: the connection is refused first.
          std::string bundle;
          while (bundle.size() < (size_t{1} << 20)) bundle += "# not a certificate\n";
          test::write_file(dir / "bundle.pem", bundle);
          const auto http = make_curl_client({.ca_bundle = (dir / "bundle.pem").string()});
          try {
            http->send(get("https://127.0.0.1:" + std::to_string(test::refused_port()) + "/"));
          } catch (const HttpError&) {
          }
          faults = test::curl_watch_faults();
        }
        std::exit(faults.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CurlClient, SpeaksOnlyHttpsUnlessToldAndRedirectsOnlyToHttps) {
  test::LoopbackServer server(
      routes({{"/x", answer(200, "plain")},
              {"/to-http", answer(302, "", {{"Location", "http://127.0.0.1:{port}/x"}})}}));
  // This client knows the right authority but was not allowed plain HTTP, so the scheme alone
  // makes the send fail.
  const auto strict = make_curl_client({.ca_bundle = test::test_authority().ca.string()});
  EXPECT_THROW(strict->send(get(server.base_url() + "/x")), HttpError);

  const auto http = plain_client();
  HttpRequest r = get(server.base_url() + "/to-http");
  EXPECT_EQ(http->send(r).status, 302);  // not followed unless asked
  r.follow_redirects = true;
  EXPECT_THROW(http->send(r), HttpError);
  // Both requests are for /to-http, one without and one with following. The strict client's
  // attempt would have made it three, and so would a redirect followed to /x.
  ASSERT_EQ(server.requests().size(), 2u);  // the plain target was never asked

  test::LoopbackServer secure(
      routes({{"/x", answer(200, "secret")},
              {"/moved", answer(301, "", {{"Location", "https://127.0.0.1:{port}/x"}})}}),
      test::ServerTls::Loopback);
  const auto trusting = make_curl_client({.ca_bundle = test::test_authority().ca.string()});
  // An HTTPS target is followed, and the caller sees the final 200 and body, not the 301.
  HttpRequest follow = get(secure.base_url() + "/moved");
  follow.follow_redirects = true;
  const HttpResponse moved = trusting->send(follow);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "secret");
}

TEST(CurlClient, StreamsBodiesCapsKeptOnesAndStopsWhenAborted) {
  test::LoopbackServer server(routes({{"/big",
                                       [] {
                                         Value a = answer(200, "0123456789");
                                         a["repeat"] = Value(20000);
                                         return a;
                                       }()},
                                      {"/hang", [] {
                                         Value a = answer(200);
                                         a["hang"] = Value(true);
                                         return a;
                                       }()}}));
  const auto http = plain_client();
  // The body is 10 bytes repeated 20000 times, 200000 in all. With `on_body` set the pieces go to
  // the callback and the response's own body stays empty, so large downloads need not fit in
  // memory.
  HttpRequest streamed = get(server.base_url() + "/big");
  size_t bytes = 0;
  int status_seen = 0;
  streamed.on_headers = [&](const HttpResponse& r) { status_seen = r.status; };
  streamed.on_body = [&](std::string_view piece) { bytes += piece.size(); };
  EXPECT_TRUE(http->send(streamed).body.empty());
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(bytes, 200000u);

  HttpRequest capped = get(server.base_url() + "/big");
  // The cap concerns a body kept in memory: 200000 bytes against 1000 must end as an error, not as
  // a body cut short.
  capped.max_body_bytes = 1000;
  EXPECT_THROW(http->send(capped), HttpError);

  // A failure of the caller's stream leaves send() as it was thrown.
  HttpRequest refusing = get(server.base_url() + "/big");
  refusing.on_body = [](std::string_view) { throw ValueError("disk full"); };
  EXPECT_THROW(http->send(refusing), ValueError);

  // The flag is raised before the send and the server does not finish its answer, so the abort is
  // what ends the transfer. It must be reported as Aborted, not as a time-out or a lost
  // connection.
  std::atomic<bool> abort{true};
  HttpRequest aborted = get(server.base_url() + "/hang");
  aborted.timeout = std::chrono::milliseconds(0);
  aborted.abort = &abort;
  try {
    http->send(aborted);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), HttpFailure::Aborted);
  }
}

}  // namespace
}  // namespace vx

#pragma once
// HTTPS requests for the services, behind a small interface so that tests
// can hand the services a fake or point them at a loopback server. The
// real client is libcurl's: certificates are always verified (against the
// system's authorities, or a CA bundle of the caller's choosing), redirects
// are followed only to HTTPS addresses, and an abort flag ends a transfer
// early.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace vx {

// Why a request got no answer.
enum class HttpFailure {
  Connection,  // the server could not be reached (refused, unknown host, reset)
  Timeout,     // while connecting or waiting for data
  Tls,         // the secure connection failed (handshake, certificate)
  Aborted,     // the caller's abort flag
  Other,       // anything else the client reports (including a callback's failure)
};

class HttpError : public RuntimeError {
 public:
  HttpError(HttpFailure failure, const std::string& msg,
            SourceLocation where = SourceLocation::current())
      : RuntimeError(msg, where), failure_(failure) {}
  HttpFailure failure() const { return failure_; }
  const char* kind() const noexcept override { return "HttpError"; }

 private:
  HttpFailure failure_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's text ("Not Found"); empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;                                          // empty when the request streamed it

  // The first header of that name, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  std::string body;                              // sent with Post
  std::string content_type;                      // of the body
  std::chrono::milliseconds timeout{0};          // the whole request; 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  std::chrono::seconds stall_timeout{0};         // no byte for this long fails; 0: no limit
  bool follow_redirects = false;                 // to HTTPS addresses only
  // Streams the body: called with the final answer's status and headers
  // before its first piece, then with each piece as it arrives. What they
  // throw ends the request and leaves send().
  std::function<void(const HttpResponse&)> on_headers;
  std::function<void(std::string_view piece)> on_body;
  const std::atomic<bool>* abort = nullptr;  // set: the request ends as Aborted
  size_t max_body_bytes = size_t{1} << 20;   // bodies kept in memory
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status is an answer; HttpError when none arrives.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The largest CA bundle read: a bundle of every public authority takes
// about 200 KB.
inline constexpr size_t kMaxCaBundleBytes = size_t{4} << 20;

struct CurlClientOptions {
  // A PEM file of the certificate authorities to trust instead of the
  // system's (a private service with its own authority); empty: the
  // system's. Read at each request; anything but a regular file of at most
  // kMaxCaBundleBytes fails the request (HttpFailure::Other).
  std::string ca_bundle;
  // Plain HTTP as well as HTTPS: only for loopback test servers.
  bool allow_plain_http = false;
};

std::unique_ptr<HttpClient> make_curl_client(CurlClientOptions options = {});

// The client the services use by default: libcurl with the CA bundle named
// by the configuration value "ca_bundle" (a file path; none: the system's).
std::shared_ptr<HttpClient> default_http_client();

// "404 Client Error: Not Found", "503 Server Error: Service Unavailable".
std::string status_description(int status, std::string_view reason);

// Every byte except letters, digits and "-._~" as %XX: safe as one path
// segment or one query value.
std::string percent_encode(std::string_view text);

// "a=1&b=x%20y": the fields in order, names and values percent-encoded.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vx

#pragma once
// A scripted web server on 127.0.0.1 (loopback_server.py, run with python3)
// for the service tests, over HTTP or over HTTPS with certificates of a test
// authority made by openssl when the tests start. Nothing leaves the
// loopback interface.
#include <filesystem>
#include <string>
#include <vector>

#include "core/value.h"
#include "support/temp_dir.h"

namespace vx::test {

struct ServerCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A certificate authority of the tests and two server certificates it
// signed, made once per test process.
struct TestAuthority {
  std::filesystem::path ca;      // the authority's certificate: a CA bundle trusting both
  ServerCertificate loopback;    // for 127.0.0.1
  ServerCertificate other_host;  // for "elsewhere.invalid" only
};
const TestAuthority& test_authority();

enum class ServerTls {
  None,       // plain HTTP
  Loopback,   // HTTPS, the authority's certificate for 127.0.0.1
  OtherHost,  // HTTPS, the authority's certificate for another host name
};

class LoopbackServer {
 public:
  // `routes` as loopback_server.py reads them (path to answer or answers).
  explicit LoopbackServer(const Value& routes, ServerTls tls = ServerTls::None);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // The requests so far, oldest first: {"method", "path", "query", "body"}.
  std::vector<Value> requests() const;

 private:
  TempDir dir_;
  ServerTls tls_;
  int pid_ = -1;
  int port_ = 0;
};

// Names `bundle` in the configuration value "ca_bundle", the CA bundle of
// default_http_client(), while it lives. A test process keeps its
// configuration in a temporary folder of its own.
class ScopedCaBundle {
 public:
  explicit ScopedCaBundle(const std::filesystem::path& bundle);
  ~ScopedCaBundle();
  ScopedCaBundle(const ScopedCaBundle&) = delete;
  ScopedCaBundle& operator=(const ScopedCaBundle&) = delete;
};

// A loopback port nobody listens on.
int refused_port();

}  // namespace vx::test

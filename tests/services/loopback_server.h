#pragma once
// A scripted web server on 127.0.0.1 (loopback_server.py, run with python3)
// for the service tests, over HTTP or over HTTPS with a self-signed
// certificate made by openssl when the tests start. Nothing leaves the
// loopback interface.
#include <filesystem>
#include <string>
#include <vector>

#include "core/value.h"
#include "support/temp_dir.h"

namespace vx::test {

// A certificate for 127.0.0.1 and its key, made once per test process.
struct SelfSignedCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
const SelfSignedCertificate& self_signed_certificate();

class LoopbackServer {
 public:
  // `routes` as loopback_server.py reads them (path to answer or answers).
  explicit LoopbackServer(const Value& routes, bool https = false);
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
  bool https_;
  int pid_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on.
int refused_port();

}  // namespace vx::test

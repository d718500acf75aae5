#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/settings_store.h"
#include "core/json_text.h"
#include "support/test_hooks.h"

extern char** environ;

namespace vx::test {

namespace fs = std::filesystem;

namespace {

// Starts a program found through PATH and returns its process id, which the caller has to pass to
// `wait_for` or waitpid, or the ended child stays as a zombie. The argument pointers borrow the
// strings of `args`, which live until the call returns.
int spawn(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Gives the exit code, or -1 if a signal ended the process. A wait interrupted by a signal is
// taken up again.
int wait_for(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// openssl req -x509 with a new P-256 key, valid for two days.
void make_certificate(std::vector<std::string> args) {
  args.insert(args.begin(), {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"});
  if (wait_for(spawn(args, true)) != 0) {
    throw std::runtime_error("openssl could not make the test certificates");
  }
}

}  // namespace

const TestAuthority& test_authority() {
  // Declared before `made`, so the folder exists when the certificates are written. Both last
  // until the process ends.
  static TempDir dir;
  static const TestAuthority made = [] {
    const TestAuthority a{dir / "ca.pem",
                          {dir / "loopback.pem", dir / "loopback.key"},
                          {dir / "other.pem", dir / "other.key"}};
    // The authority's key is needed just to sign the two server certificates and is not handed
    // out.
    const std::string ca_key = (dir / "ca.key").string();
    make_certificate({"-keyout", ca_key, "-out", a.ca.string(), "-subj",
                      "/CN=Verdexa test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign"});
    const auto server = [&](const ServerCertificate& c, const std::string& name,
                            const std::string& alt_name) {
      make_certificate({"-CA", a.ca.string(), "-CAkey", ca_key, "-keyout", c.key.string(), "-out",
                        c.cert.string(), "-subj", "/CN=" + name, "-addext",
                        "subjectAltName=" + alt_name, "-addext",
                        "basicConstraints=critical,CA:FALSE", "-addext",
                        "extendedKeyUsage=serverAuth"});
    };
    // The address is entered as an IP name, since clients compare an address in a URL with IP
    // entries and not with DNS ones.
    server(a.loopback, "127.0.0.1", "IP:127.0.0.1");
    server(a.other_host, "elsewhere.invalid", "DNS:elsewhere.invalid");
    return a;
  }();
  return made;
}

LoopbackServer::LoopbackServer(const Value& routes, ServerTls tls) : tls_(tls) {
  // Both files must exist before the server starts: it is given the routes by path, and the empty
  // log lets `requests` be called before the first request.
  write_file(dir_ / "routes.json", json_text(routes));
  write_file(dir_ / "requests.log", "");
  std::vector<std::string> args = {"python3", VX_LOOPBACK_SERVER, (dir_ / "routes.json").string(),
                                   (dir_ / "port").string(), (dir_ / "requests.log").string()};
  if (tls != ServerTls::None) {
    const TestAuthority& authority = test_authority();
    const ServerCertificate& c =
        tls == ServerTls::Loopback ? authority.loopback : authority.other_host;
    args.push_back(c.cert.string());
    args.push_back(c.key.string());
  }
  pid_ = spawn(args);
  // Waits up to about ten seconds (1000 rounds of 10 ms) for the port file. Zero means not yet
  // known, so a missing or still empty file leads to another round.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    std::ifstream f(dir_ / "port");
    if (!(f >> port_)) {
      port_ = 0;
      int status = 0;
      // Asks without blocking whether the child has ended, so that a server that fails at start is
      // reported at once and not after the full wait.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the loopback server ended at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port_ == 0) throw std::runtime_error("the loopback server did not start");
}

LoopbackServer::~LoopbackServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting after the signal makes sure the server is gone before the members, and with them its
    // folder, are destroyed.
    wait_for(pid_);
  }
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ == ServerTls::None ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

// Reads the log anew on each call, so a result is a snapshot and does not grow. Lines that do not
// parse as JSON are skipped.
std::vector<Value> LoopbackServer::requests() const {
  std::vector<Value> out;
  std::istringstream lines(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(lines, line);) {
    if (auto v = parse_json_text(line)) out.push_back(*v);
  }
  return out;
}

VX_TEST_SETUP_HOOK(private_configuration) {
  // Static, so the folder stays for the whole run; the variable keeps tests away from the user's
  // own settings.
  static TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
}

ScopedCaBundle::ScopedCaBundle(const fs::path& bundle) {
  if (!config_set("ca_bundle", Value(bundle.string()))) {
    throw std::runtime_error("cannot store the configuration value ca_bundle");
  }
}

// Deletes the value and does not bring back an earlier one, so these objects should not be nested.
ScopedCaBundle::~ScopedCaBundle() { config_delete("ca_bundle"); }

// Binds to port 0 so that the system picks a free port, reads its number and closes the socket. As
// nothing listens on it, a connection is refused immediately.
int refused_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  close(s);
  return ntohs(addr.sin_port);
}

}  // namespace vx::test

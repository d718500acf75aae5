#pragma once
// Another program writing where a test writes: run in this pid namespace, or
// in one of its own (unshare --pid --fork --mount-proc) under a pid that no
// process of this namespace has, so that looking that pid up here finds no
// process while the program runs.
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vx::test {

class PeerProcess {
 public:
  enum class Place { ThisNamespace, OwnNamespace };

  // Starts `argv` (its first entry a path) with its standard input and
  // output on pipes to this process (its errors go to this process's), in
  // this process's environment with `env` ("NAME=value") over it. None,
  // with the reason in `why`, when the namespace cannot be made here.
  static std::optional<PeerProcess> start(const std::vector<std::string>& argv, Place place,
                                          std::string& why,
                                          const std::vector<std::string>& env = {});

  // The next line it writes, without its line break; none at its end.
  std::optional<std::string> read_line();
  // Writes `line` and a line break to its input.
  void send_line(const std::string& line);
  // Closes its input and waits for it: its exit code, or 128 + the signal
  // that ended it. Once only.
  int wait();
  // Ends it by SIGKILL, as a killed run ends, and waits for it.
  int kill();
  // The pid it has where it runs (in its own namespace: a pid free here
  // when it started).
  pid_t pid_there() const { return pid_there_; }

  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  PeerProcess(const PeerProcess&) = delete;
  ~PeerProcess();

 private:
  PeerProcess() = default;

  pid_t pid_ = -1;        // here: the program, or unshare around it
  pid_t pid_there_ = -1;  // in its namespace
  FILE* out_ = nullptr;   // what it writes
  int in_ = -1;           // what it reads
};

}  // namespace vx::test

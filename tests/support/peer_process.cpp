/*
 * Runs a program with pipes on its standard input and output, talks to it line by line and
 * collects its exit code. start() makes the pipes, forks through spawn() and keeps this process's
 * two ends, which read_line() and send_line() then use. In a namespace of its own the program runs
 * under unshare and a shell, so pid_ is that of unshare while pid_there_ is the program's. An
 * object that was not waited for kills and reaps its process when it goes.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::test {

namespace {

// A pid no process of this namespace has now: that of a child that ended.
pid_t free_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) return -1;
  // Until it is reaped, the ended child still holds its pid.
  waitpid(child, nullptr, 0);
  return child;
}

// This process's environment with `extra` over it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || name(x) == name(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Starts argv with its input from `in` and its output to `out`.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int close_in, int close_out,
            const std::vector<std::string>& env = {}) {
  // The pointer arrays are built before fork(), since allocating in the child could block on a
  // lock that another thread held. They point into args and environment, which stay alive until
  // exec.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = environment_with(env);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    ::close(close_in);
    ::close(close_out);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<PeerProcess> PeerProcess::start(const std::vector<std::string>& argv, Place place,
                                              std::string& why,
                                              const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  pid_t there = -1;
  if (place == Place::OwnNamespace) {
    const pid_t probe = spawn({"unshare", "--pid", "--fork", "--mount-proc", "true"}, 0, 1, -1, -1);
    int status = 0;
    if (probe < 0 || waitpid(probe, &status, 0) != probe || exit_code(status) != 0) {
      why = "unshare --pid --fork --mount-proc is not permitted here";
      return std::nullopt;
    }
    there = free_pid();
    // The shell is the namespace's first process; the program, started
    // after the last pid is set, takes the next one.
    args = {"unshare",
            "--pid",
            "--fork",
            "--kill-child",
            "--mount-proc",
            "sh",
            "-c",
            "echo \"$0\" > /proc/sys/kernel/ns_last_pid || exit 125; \"$@\"; exit $?",
            std::to_string(there - 1)};
    // The shell gets the number as $0 and the program with its arguments as "$@". If there is
    // 4321, it writes 4320 and the next process becomes 4321. Because exit $? follows, the shell
    // must fork for the program instead of turning into it.
    args.insert(args.end(), argv.begin(), argv.end());
  }
  int to_peer[2];
  int from_peer[2];
  if (pipe2(to_peer, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (pipe2(from_peer, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    ::close(to_peer[0]);
    ::close(to_peer[1]);
    return std::nullopt;
  }
  PeerProcess p;
  // The child's ends are closed here right after the fork: while this process held the write end,
  // read_line() would not see the end of the output.
  p.pid_ = spawn(args, to_peer[0], from_peer[1], to_peer[1], from_peer[0], env);
  ::close(to_peer[0]);
  ::close(from_peer[1]);
  p.in_ = to_peer[1];
  p.out_ = fdopen(from_peer[0], "r");
  p.pid_there_ = place == Place::OwnNamespace ? there : p.pid_;
  if (p.pid_ < 0) {
    why = "cannot start " + argv.front();
    return std::nullopt;
  }
  return p;
}

std::optional<std::string> PeerProcess::read_line() {
  std::string line;
  for (int c; (c = std::fgetc(out_)) != EOF;) {
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  // A last line without a line break is still returned; the call after it gives none.
  if (line.empty()) return std::nullopt;
  return line;
}

void PeerProcess::send_line(const std::string& line) {
  const std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int PeerProcess::wait() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = 0;
  if (pid_ < 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return exit_code(status);
}

int PeerProcess::kill() {
  // For a namespace this hits unshare, whose --kill-child takes the shell along, and with a
  // namespace's first process its others end too. A process ended this way gives 128 + 9 = 137.
  if (pid_ >= 0) ::kill(pid_, SIGKILL);
  return wait();
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(other.pid_), pid_there_(other.pid_there_), out_(other.out_), in_(other.in_) {
  // Emptied so that the destructor of the moved-from object neither kills the process nor closes
  // the pipes.
  other.pid_ = -1;
  other.out_ = nullptr;
  other.in_ = -1;
}

PeerProcess::~PeerProcess() {
  if (pid_ >= 0) kill();
  if (in_ >= 0) ::close(in_);
  if (out_) std::fclose(out_);
}

}  // namespace vx::test

#pragma once
// Runs a measurement in a fresh child process and hands back what it wrote:
// each run starts from a process that has held nothing yet, so its peak
// memory is its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace vx::bench {

struct ChildResult {
  std::string text;  // what `body` returned
  int exit_code = 0;
};

// `body` in a forked child, its text sent back through a pipe. The child
// exits with `exit_code()` after `body`, or 1 when `body` throws (said on
// stderr after `tool`); with `prints_to_stderr` the child's own prints go
// to stderr. Nothing when no child could be made or it did not exit.
inline std::optional<ChildResult> run_in_child(const char* tool,
                                               const std::function<std::string()>& body,
                                               const std::function<int()>& exit_code,
                                               bool prints_to_stderr) {
  int fd[2];
  if (pipe(fd) != 0) return std::nullopt;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fd[0]);
    if (prints_to_stderr) dup2(STDERR_FILENO, STDOUT_FILENO);
    int rc = 0;
    try {
      const std::string text = body();
      size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = write(fd[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      rc = exit_code();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", tool, e.what());
      rc = 1;
    }
    close(fd[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  close(fd[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) result.text.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return std::nullopt;
  result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vx::bench

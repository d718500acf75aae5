#pragma once
// A real limit on the tasks a test's child process may start, as a user's
// process limit (ulimit -u) sets it: past it, pthread_create and fork fail
// with EAGAIN, whichever library calls them.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace vx::test {

// Why a child cannot be given a process limit of its own here; empty when it
// can. The limit counts every task of a user, so the child becomes a user no
// other process runs as, which takes root.
inline std::string why_no_process_limit() {
  if (::geteuid() != 0) return "a process limit of a user of its own needs root";
  return "";
}

// Makes the calling process (a test's child, started as root) the one
// process of a user of its own whose process limit lets it start `more`
// threads or processes; false when the system refuses. Only the real user
// changes: the effective one stays root, so files are read and written as
// before, but the capabilities that exempt from the limit (CAP_SYS_RESOURCE,
// CAP_SYS_ADMIN) go, also for programs it starts. `tasks`: the threads the
// process has, when known (1 in a child that is to start a program: then
// nothing is allocated); else they are counted.
inline bool limit_tasks_to(size_t more, size_t tasks = 0) {
  for (const int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &head, caps) != 0) return false;
  for (const int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
    const unsigned bit = 1u << (cap % 32);
    caps[cap / 32].effective &= ~bit;
    caps[cap / 32].permitted &= ~bit;
    caps[cap / 32].inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &head, caps) != 0) return false;
  // One user id per process id: no other process runs as it.
  const uid_t user = 0x50000000u + static_cast<uid_t>(::getpid());
  if (::setresuid(user, 0, 0) != 0) return false;
  if (tasks == 0) {
    tasks = 1;
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
      if (key == "Threads:") {
        status >> tasks;
        break;
      }
    }
  }
  const rlimit limit{tasks + more, tasks + more};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace vx::test

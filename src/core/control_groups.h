#pragma once
// The process's control groups as /proc shows them: where a hierarchy is
// mounted, the process's group in it, and the folders of that group and of
// every group above it, whose limits all hold for the process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::control_groups {

// A mounted hierarchy: the folder of the hierarchy that is mounted, and where.
struct Mount {
  std::string root;
  std::string point;
};

// `controller` empty: the unified hierarchy (version 2); otherwise the
// version 1 hierarchy of that controller ("memory", "pids"). The first
// such mount of a mountinfo file (/proc/self/mountinfo).
std::optional<Mount> find_mount(const std::string& mountinfo_path, const std::string& controller);

// The same for this process (/proc/self/mountinfo), read once a controller:
// the system's mounts of the hierarchies do not move under a running
// program (a reading otherwise spends most of its time on the mount table).
std::optional<Mount> this_process_mount(const std::string& controller);

// The process's group in that hierarchy, from a cgroup file (/proc/self/cgroup).
std::optional<std::string> find_group(const std::string& cgroup_path,
                                      const std::string& controller);

// The folders of `group` and of each group above it up to the mount's
// top, the group's own first; `prefix` goes before the mount point.
std::vector<std::string> group_folders(const std::string& prefix, const Mount& mount,
                                       const std::string& group);

// The first number of a group's file (memory.max, pids.current, ...);
// none for "max" or a file that cannot be read.
std::optional<int64_t> file_number(const std::string& path);

}  // namespace vx::control_groups

/*
 * Parses the kernel's mount table and group list to find the folders whose limits hold for a
 * process. A Mount from find_mount() or this_process_mount() and a path from find_group() go into
 * group_folders(), and file_number() reads a limit or count from a file there. Lines that do not
 * fit the format are skipped, and what is not found comes back as nullopt.
 */
#include "core/control_groups.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace vx::control_groups {

namespace {

// A path of a mountinfo file with its octal escapes ("\040") undone.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether a comma-separated list (mount options, a group's controllers)
// names `controller`.
bool lists(const std::string& list, const std::string& controller) {
  // The added commas make only whole names match: "cpu" is not found in "cpuset,cpuacct".
  return ("," + list + ",").find("," + controller + ",") != std::string::npos;
}

}  // namespace

std::optional<Mount> find_mount(const std::string& mountinfo_path, const std::string& controller) {
  std::ifstream in(mountinfo_path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // The number of fields before the "-" varies, so the type and super-options are counted from
    // the dash, the root and mount point from the start.
    const auto dash = std::find(f.begin(), f.end(), "-");
    // ... mount-point options - type source super-options
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (controller.empty() ? type == "cgroup2" : (type == "cgroup" && lists(dash[3], controller))) {
      return Mount{unescape_mount_path(f[3]), unescape_mount_path(f[4])};
    }
  }
  return std::nullopt;
}

std::optional<Mount> this_process_mount(const std::string& controller) {
  static std::mutex lock;
  static std::map<std::string, std::optional<Mount>> mounts;
  // Held during the read as well, so threads asking together read the table once.
  const std::lock_guard<std::mutex> hold(lock);
  const auto it = mounts.find(controller);
  if (it != mounts.end()) return it->second;
  // A missing hierarchy is remembered too, as nullopt.
  return mounts[controller] = find_mount("/proc/self/mountinfo", controller);
}

std::optional<std::string> find_group(const std::string& cgroup_path,
                                      const std::string& controller) {
  std::ifstream in(cgroup_path);
  std::string line;
  while (std::getline(in, line)) {
    // id:controllers:path
    const size_t a = line.find(':');
    // Only the first two colons separate fields, so the path may contain more.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    // The unified hierarchy is the line with id 0 and no controllers, such as "0::/a/b".
    if (controller.empty() ? (line.compare(0, a, "0") == 0 && controllers.empty())
                           : lists(controllers, controller)) {
      return line.substr(b + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> group_folders(const std::string& prefix, const Mount& mount,
                                       const std::string& group) {
  std::string rel = group;
  // Group paths start at the hierarchy's top, but the mount may show only a part of it: with root
  // "/a", group "/a/b" lies at "/b" under the mount point.
  if (mount.root != "/" && rel.compare(0, mount.root.size(), mount.root) == 0) {
    rel = rel.substr(mount.root.size());
  }
  const std::string base = prefix + mount.point;
  std::vector<std::string> folders;
  // "/a/b" gives the folders of "/a/b", "/a" and the mount point itself, where the loop ends.
  for (;;) {
    folders.push_back(base + (rel == "/" ? "" : rel));
    if (rel.empty() || rel == "/") break;
    const size_t slash = rel.find_last_of('/');
    rel = slash == 0 || slash == std::string::npos ? "/" : rel.substr(0, slash);
  }
  return folders;
}

std::optional<int64_t> file_number(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // A number too large for int64 also gives nullopt; text after the digits is ignored.
  if (ec != std::errc() || end == word.data()) return std::nullopt;
  return v;
}

}  // namespace vx::control_groups

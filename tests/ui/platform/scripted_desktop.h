#pragma once
// A desktop for the real xdg-open made of temporary folders (no desktop
// detected, as on a bare display): with a handler for folders, a .desktop
// file whose command is a script that stays until the test releases it, as
// a file manager that does not fork does; or with none, where xdg-open
// finds no method (exit status 3).
#include <sys/types.h>

#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vx::test {

class ScriptedDesktop {
 public:
  explicit ScriptedDesktop(bool with_handler) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data" / "applications");
    fs::create_directories(dir_ / "system");
    if (!with_handler) return;
    const fs::path script = dir_ / "handler.sh";
    // Says it started (with its process id), waits for the release (at
    // most 30 s), tells whether the opener that ran it is still there,
    // then ends.
    write_file(script, R"(#!/bin/sh
d=$(dirname "$0")
echo $$ > "$d/started.part" && mv "$d/started.part" "$d/started"
i=0
while [ ! -e "$d/release" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
if kill -0 $PPID 2>/dev/null; then s=alive; else s=gone; fi
echo $s > "$d/ended.part" && mv "$d/ended.part" "$d/ended"
)");
    fs::permissions(script, fs::perms::owner_all);
    write_file(dir_ / "data" / "applications" / "vx-test-folders.desktop",
               "[Desktop Entry]\nType=Application\nName=Folder Handler\nExec=" + script.string() +
                   " %f\nMimeType=inode/directory;\n");
    write_file(dir_ / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=vx-test-folders.desktop\n");
  }

  static bool xdg_open_installed() { return !QStandardPaths::findExecutable("xdg-open").isEmpty(); }

  // Runs `start` (which starts the opener) with the environment of this
  // desktop, then puts the environment back as it was.
  void start(const std::function<void()>& start, const std::string& path_variable = "") const {
    const std::string d = dir_.path().string();
    std::vector<std::pair<std::string, std::string>> vars = {
        {"XDG_CURRENT_DESKTOP", "X-Generic"},
        {"DISPLAY", ":vx-test"},  // xdg-open only asks whether one is set
        {"XDG_CONFIG_HOME", d + "/config"},
        {"XDG_CONFIG_DIRS", d + "/system"},
        {"XDG_DATA_HOME", d + "/data"},
        {"XDG_DATA_DIRS", d + "/system"},
        {"BROWSER", "vx-no-such-browser"},
    };
    if (!path_variable.empty()) vars.emplace_back("PATH", path_variable);
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      before.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
    start();
    for (const auto& [name, old] : before) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  std::filesystem::path started() const { return dir_ / "started"; }
  // Written when the handler ends: "alive" when the opener that ran it was
  // still running then, "gone" when it had been ended.
  std::filesystem::path ended() const { return dir_ / "ended"; }
  void release() const { write_file(dir_ / "release", ""); }
  // The handler's process id, once it has started.
  pid_t handler_pid() const { return static_cast<pid_t>(std::stol(read_file(started()))); }

 private:
  TempDir dir_;
};

}  // namespace vx::test

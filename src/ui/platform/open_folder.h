#pragma once
// Opening a folder in the system's file manager.
#include <functional>
#include <optional>
#include <string>

namespace vx {

// Collapses repeated separators, drops "." and folds ".." into the component
// before it (as far as it goes), without a trailing separator; Windows rules
// also turn "/" into "\". "" gives ".".
std::string normalise_path_text(const std::string& path, bool windows_rules);

// Starts the folder opener ("explorer" on Windows, "open" on macOS,
// "xdg-open" elsewhere) with the path as its one argument (no shell) and
// waits for it. Returns the failure's description, or nothing on success;
// a non-zero exit status is a failure except on Windows.
std::optional<std::string> open_folder_in_file_manager(const std::string& path);

using FolderOpener = std::function<std::optional<std::string>(const std::string&)>;

}  // namespace vx

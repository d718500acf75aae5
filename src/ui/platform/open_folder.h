#pragma once
// Opening a folder in the system's file manager.
#include <functional>
#include <optional>
#include <string>

class QObject;

namespace vx {

// Collapses repeated separators, drops "." and folds ".." into the component
// before it (as far as it goes), without a trailing separator; Windows rules
// also turn "/" into "\". "" gives ".".
std::string normalise_path_text(const std::string& path, bool windows_rules);

// What became of a folder opener: the failure's description, or nothing
// when it opened the folder.
using FolderOpened = std::function<void(const std::optional<std::string>& failure)>;

// Starts the folder opener ("explorer" on Windows, "open" on macOS,
// "xdg-open" elsewhere) with the path as its one argument (no shell) and
// returns without waiting for it: where no desktop takes the folder over,
// the opener runs the file manager itself until that is closed. `opened` is
// called once, from this thread's event loop, when the opener has ended or
// could not be started; a non-zero exit status is a failure except on
// Windows. The opener runs in a session of its own, with nothing on its
// standard input and this program's standard output and error streams.
// When `owner` (the application when null) is destroyed first, the opener
// is let go: neither stopped nor waited for, and `opened` is not called.
void open_folder_in_file_manager(const std::string& path, FolderOpened opened,
                                 QObject* owner = nullptr);

using FolderOpener = std::function<void(const std::string& path, FolderOpened opened)>;

}  // namespace vx

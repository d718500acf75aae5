#pragma once
// File-system helpers shared by every layer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

namespace fs = std::filesystem;

// Turns an outside name (capture, image, operation or region name) into one
// safe path component: separators, reserved and control characters become
// "_", trailing dots and blanks are dropped, "." / ".." / "" and reserved
// device names cannot result. "Fv/Fm" -> "Fv_Fm".
std::string safe_path_component(std::string_view name);

// Case-insensitive wildcard match: "*", "?" and "[...]" classes ("[!...]").
bool wildcard_match(std::string_view pattern, std::string_view name);

// Entries of `dir` (files and folders, not recursive) whose names match
// `pattern`, sorted by name case-insensitively (ties by exact name), as
// Windows lists them. A missing or unreadable folder gives an empty list.
std::vector<fs::path> list_dir(const fs::path& dir, std::string_view pattern = "*");

// Compares names case-insensitively, then exactly.
bool name_less(const std::string& a, const std::string& b);

// Creates and returns the new folder `base`/`name`, or `name`_2, _3, ...
// when a folder of that name exists: each run gets a folder of its own,
// also when two start in the same second. Creates `base` when missing.
fs::path create_unique_folder(const fs::path& base, const std::string& name);

// Folder of the running executable (the working folder if unknown).
fs::path executable_folder();
// Root of the source tree the executable was built in (the folder holding
// "src/core/paths.cpp"), when it runs from a build inside one.
std::optional<fs::path> source_tree_root();

// Path as UTF-8 text.
std::string path_text(const fs::path& p);

// The user's home folder: $HOME (%USERPROFILE% on Windows), else the
// account's own. RuntimeError "Could not determine home directory." when
// there is none.
std::string user_home_folder();

}  // namespace vx

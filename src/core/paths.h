#pragma once
// File-system helpers shared by every layer.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

namespace fs = std::filesystem;

// The longest file or folder name the file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// Turns an outside name (capture, image, operation or region name) into one
// safe path component: separators, reserved and control characters become
// "_", trailing dots and blanks are dropped, "." / ".." / "" and reserved
// device names cannot result, and a long name is fitted to kMaxNameBytes
// (fit_name). "Fv/Fm" -> "Fv_Fm".
std::string safe_path_component(std::string_view name);

// `name` when it has at most `max` bytes; else its start, "~", twelve hex
// digits of a hash of the whole name, "~" and its last (up to) 100 bytes,
// `max` bytes in all: "*_vj_colormap.png" still finds the file, and names
// that differ anywhere stay apart. A character is never cut.
std::string fit_name(std::string_view name, size_t max = kMaxNameBytes);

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

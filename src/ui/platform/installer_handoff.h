#pragma once
// Handing the program over to a downloaded installer: the installation-scope
// test, the installer's signature check, starting it and ending the other
// running instances. Windows does all four (the machine-wide uninstall
// entries of the registry, Authenticode, the process starter, "taskkill");
// elsewhere installers are not started: the update flow only shows where
// the checked download is.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Whether the running program was installed for all users: a machine-wide
  // uninstall entry names the executable's folder as its "InstallLocation".
  virtual bool is_all_users_install() = 0;
  // Nothing when the file carries a valid Authenticode signature; else why not.
  virtual std::optional<std::string> verify_signature(const std::filesystem::path& installer) = 0;
  // Starts the installer without waiting for it; nothing on success, else why not.
  virtual std::optional<std::string> start(const std::filesystem::path& installer,
                                           const std::vector<std::string>& arguments) = 0;
  // Ends every other running "Verdexa.exe" (never this process) and waits
  // for the tool that does it.
  virtual void end_other_instances() = 0;
};

// The launcher of this platform.
std::unique_ptr<InstallerLauncher> platform_installer_launcher();

// A folder as the installation-scope test compares them: "/" becomes "\",
// letters lower case, no trailing "\".
std::string normalise_install_location(std::string_view folder);

// Whether one of `locations` names `exe_folder` (both normalised).
bool is_install_location_of(std::string_view exe_folder, const std::vector<std::string>& locations);

}  // namespace vx

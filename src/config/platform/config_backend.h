#pragma once
// Where the configuration store keeps its values on this platform.
#include <string>

namespace vx::platform {

struct SettingsLocation {
  std::string path;     // registry key path or INI file path
  bool native = false;  // true: the Windows registry; false: an INI file
};

// Windows: "HKEY_CURRENT_USER\SOFTWARE\<app_name>\Config" in the registry.
// Elsewhere: "<user's configuration folder>/<app_name>/Config.ini".
SettingsLocation config_settings_location(const std::string& app_name);

// The installation's store, which an administrator fills for every user
// (the program only reads it).
// Windows: "HKEY_LOCAL_MACHINE\SOFTWARE\<app_name>\Config" in the registry.
// Elsewhere: "<first system configuration folder>/<app_name>/Config.ini"
// (the first of $XDG_CONFIG_DIRS, by default /etc/xdg).
SettingsLocation system_config_settings_location(const std::string& app_name);

}  // namespace vx::platform

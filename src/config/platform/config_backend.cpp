/*
 * Builds the path of the user's and of the installation's settings store from the application
 * name, with a flag telling a Windows registry key from an INI file.
 */
#include "config/platform/config_backend.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace vx::platform {

SettingsLocation config_settings_location(const std::string& app_name) {
#ifdef _WIN32
  return {"HKEY_CURRENT_USER\\SOFTWARE\\" + app_name + "\\Config", true};
#else
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return {folder.toStdString() + "/" + app_name + "/Config.ini", false};
#endif
}

SettingsLocation system_config_settings_location(const std::string& app_name) {
#ifdef _WIN32
  return {"HKEY_LOCAL_MACHINE\\SOFTWARE\\" + app_name + "\\Config", true};
#else
  // The user's own folder comes first in the list, the system folders after it.
  QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
  // The user's folder is removed so that the system store does not resolve to the user's own file;
  // if nothing else is left, /etc/xdg is used.
  folders.removeAll(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
  const QString folder = folders.isEmpty() ? QStringLiteral("/etc/xdg") : folders.first();
  return {folder.toStdString() + "/" + app_name + "/Config.ini", false};
#endif
}

}  // namespace vx::platform

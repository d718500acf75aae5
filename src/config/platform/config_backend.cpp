#include "config/platform/config_backend.h"

#include <QStandardPaths>
#include <QString>

namespace vx::platform {

SettingsLocation config_settings_location(const std::string& app_name) {
#ifdef _WIN32
  return {"HKEY_CURRENT_USER\\SOFTWARE\\" + app_name + "\\Config", true};
#else
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return {folder.toStdString() + "/" + app_name + "/Config.ini", false};
#endif
}

}  // namespace vx::platform

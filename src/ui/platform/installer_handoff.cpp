/*
 * Implements the platform side of handing over to an installer. On Windows one launcher reads the
 * registry, checks the signature, starts the file and ends other instances; elsewhere its
 * counterpart refuses with a reason or does nothing. Each step is a separate call, and start()
 * does not itself check the signature, so the caller has to call verify_signature() first and act
 * on its answer.
 */
#include "ui/platform/installer_handoff.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <softpub.h>
#include <wintrust.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <cstdio>
#endif

namespace vx {

// For example, "C:/Program Files/App/" becomes "c:\program files\app". Just the ASCII letters are
// lowered; the other bytes, such as those of UTF-8 characters, pass unchanged.
std::string normalise_install_location(std::string_view folder) {
  std::string out;
  out.reserve(folder.size());
  for (const char c : folder) {
    if (c == '/') {
      out += '\\';
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool is_install_location_of(std::string_view exe_folder,
                            const std::vector<std::string>& locations) {
  // The whole folder has to match: an entry for a parent or a subfolder does not count.
  const std::string wanted = normalise_install_location(exe_folder);
  for (const std::string& location : locations) {
    if (normalise_install_location(location) == wanted) return true;
  }
  return false;
}

namespace {

#ifdef _WIN32

class WindowsInstallerLauncher : public InstallerLauncher {
 public:
  bool is_all_users_install() override {
    const QString exe_folder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    std::vector<std::string> locations;
    // Both registry views: an installer may have written either.
    for (const auto format : {QSettings::Registry64Format, QSettings::Registry32Format}) {
      QSettings uninstall(
          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", format);
      for (const QString& entry : uninstall.childGroups()) {
        const QVariant location = uninstall.value(entry + "/InstallLocation");
        // An entry without the value gives an invalid variant and is passed over.
        if (location.typeId() == QMetaType::QString) {
          locations.push_back(location.toString().toStdString());
        }
      }
    }
    return is_install_location_of(exe_folder.toStdString(), locations);
  }

  std::optional<std::string> verify_signature(const std::filesystem::path& installer) override {
    const std::wstring file = installer.wstring();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for the whole certificate chain, not for the signer's certificate
    // alone.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    // The verify call leaves state data behind in `data`. This second call releases it, whatever
    // the first one returned, so the verdict is kept in `status` beforehand.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    if (status == ERROR_SUCCESS) return std::nullopt;
    char code[16];
    // "0x", eight digits and the terminator take 11 of the 16 characters.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return std::string("it carries no valid signature (WinVerifyTrust ") + code + ")";
  }

  std::optional<std::string> start(const std::filesystem::path& installer,
                                   const std::vector<std::string>& arguments) override {
    QStringList args;
    for (const std::string& a : arguments) args << QString::fromStdString(a);
    if (!QProcess::startDetached(QString::fromStdWString(installer.wstring()), args)) {
      return "it could not be started";
    }
    return std::nullopt;
  }

  void end_other_instances() override {
    QProcess taskkill;
    // The second filter leaves out this process's own identifier; without it the program would end
    // itself.
    taskkill.start("taskkill", {"/F", "/IM", "Verdexa.exe", "/FI",
                                "PID ne " + QString::number(QCoreApplication::applicationPid())});
    // -1 waits without a time limit, so the caller goes on after the tool has finished.
    taskkill.waitForFinished(-1);
    taskkill.readAll();
  }
};

#else

// Installers are never started here: the update flow shows where the
// checked download lies instead.
class OtherInstallerLauncher : public InstallerLauncher {
 public:
  bool is_all_users_install() override { return false; }
  std::optional<std::string> verify_signature(const std::filesystem::path&) override {
    return "installer signatures are checked only on Windows";
  }
  std::optional<std::string> start(const std::filesystem::path&,
                                   const std::vector<std::string>&) override {
    return "installers are started only on Windows";
  }
  void end_other_instances() override {}
};

#endif

}  // namespace

std::unique_ptr<InstallerLauncher> platform_installer_launcher() {
#ifdef _WIN32
  return std::make_unique<WindowsInstallerLauncher>();
#else
  return std::make_unique<OtherInstallerLauncher>();
#endif
}

}  // namespace vx

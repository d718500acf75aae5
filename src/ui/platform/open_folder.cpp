#include "ui/platform/open_folder.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <vector>

namespace vx {

std::string normalise_path_text(const std::string& path, bool windows_rules) {
  const auto is_sep = [&](char c) { return c == '/' || (windows_rules && c == '\\'); };
  const char sep = windows_rules ? '\\' : '/';
  std::string prefix;  // drive and root
  size_t i = 0;
  if (windows_rules && path.size() >= 2 && path[1] == ':') {
    prefix = path.substr(0, 2);
    i = 2;
  }
  const bool absolute = i < path.size() && is_sep(path[i]);
  if (absolute) prefix += sep;
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(cur);
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; i < path.size(); ++i) {
    if (is_sep(path[i])) {
      flush();
    } else {
      cur += path[i];
    }
  }
  flush();
  std::string out = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> open_folder_in_file_manager(const std::string& path) {
#if defined(_WIN32)
  const QString program = "explorer";
  const bool status_counts = false;
#elif defined(__APPLE__)
  const QString program = "open";
  const bool status_counts = true;
#else
  const QString program = "xdg-open";
  const bool status_counts = true;
#endif
  QProcess proc;
  proc.setProgram(program);
  proc.setArguments(QStringList{QString::fromStdString(path)});
  proc.setProcessChannelMode(QProcess::ForwardedChannels);
  proc.start();
  if (!proc.waitForStarted()) {
    return program.toStdString() + " could not be started: " + proc.errorString().toStdString();
  }
  proc.waitForFinished(-1);
  if (proc.exitStatus() != QProcess::NormalExit) {
    return program.toStdString() + " ended abnormally";
  }
  if (status_counts && proc.exitCode() != 0) {
    return "Command '" + program.toStdString() + "' returned non-zero exit status " +
           std::to_string(proc.exitCode()) + ".";
  }
  return std::nullopt;
}

}  // namespace vx

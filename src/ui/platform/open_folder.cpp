#include "ui/platform/open_folder.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vx {

namespace {

// A folder opener's process. One still running when it is destroyed (the
// program quits) is let go, for the file manager it runs is the user's:
// QProcess's destructor stops and waits for a process it takes as running,
// and leaves one marked as not running alone.
class LetGoProcess : public QProcess {
 public:
  using QProcess::QProcess;
  ~LetGoProcess() override {
    if (state() != QProcess::NotRunning) setProcessState(QProcess::NotRunning);
  }
};

}  // namespace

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

void open_folder_in_file_manager(const std::string& path, FolderOpened opened, QObject* owner) {
#if defined(_WIN32)
  const std::string program = "explorer";
  const bool status_counts = false;
#elif defined(__APPLE__)
  const std::string program = "open";
  const bool status_counts = true;
#else
  const std::string program = "xdg-open";
  const bool status_counts = true;
#endif
  auto* proc = new LetGoProcess(owner ? owner : QCoreApplication::instance());
  proc->setProgram(QString::fromStdString(program));
  proc->setArguments(QStringList{QString::fromStdString(path)});
  proc->setProcessChannelMode(QProcess::ForwardedChannels);
  proc->setStandardInputFile(QProcess::nullDevice());
#ifndef _WIN32
  // Its own session: a terminal's interrupt or hang-up meant for this
  // program does not reach the file manager.
  proc->setChildProcessModifier([] { ::setsid(); });
#endif
  // Told from the event loop, never inside this call; the process object
  // goes with it.
  auto once = std::make_shared<FolderOpened>(std::move(opened));
  const auto end = [proc, once](std::optional<std::string> failure) {
    QMetaObject::invokeMethod(
        proc,
        [proc, once, failure = std::move(failure)] {
          proc->deleteLater();
          if (const FolderOpened told = std::exchange(*once, nullptr)) told(failure);
        },
        Qt::QueuedConnection);
  };
  QObject::connect(proc, &QProcess::errorOccurred, proc, [=](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      end(program + " could not be started: " + proc->errorString().toStdString());
  });
  QObject::connect(proc, &QProcess::finished, proc, [=](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit) {
      end(program + " ended abnormally");
    } else if (status_counts && code != 0) {
      end("Command '" + program + "' returned non-zero exit status " + std::to_string(code) + ".");
    } else {
      end(std::nullopt);
    }
  });
  proc->start();
}

}  // namespace vx

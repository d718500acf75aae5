#pragma once
// Test doubles for the shell: a prompter that answers without a modal loop
// and records what it was asked, and a resource folder of the test's own.
#include <QColor>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/prompter.h"

namespace vx::test {

class FakePrompter : public Prompter {
 public:
  struct Call {
    std::string kind;  // "question", "warning", "critical", "information", "about", "exec",
                       // "folder" (title: the caption, text: the start folder),
                       // "open" (title: the caption, text: the start folder),
                       // "color" (title: the title, text: the initial colour),
                       // "text" (title: the title, text: the label)
    std::string title;
    std::string text;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  };

  QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton default_button) override {
    take_the_activation();
    calls.push_back({"question", title.toStdString(), text.toStdString(), default_button});
    if (answers.empty()) return default_button;
    const auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    take_the_activation();
    calls.push_back({"warning", title.toStdString(), text.toStdString()});
  }
  void critical(QWidget*, const QString& title, const QString& text) override {
    take_the_activation();
    calls.push_back({"critical", title.toStdString(), text.toStdString()});
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    take_the_activation();
    calls.push_back({"information", title.toStdString(), text.toStdString()});
  }
  void about(QWidget*, const QString& title, const QString& text) override {
    take_the_activation();
    calls.push_back({"about", title.toStdString(), text.toStdString()});
  }
  int exec(QDialog& dialog) override {
    take_the_activation();
    calls.push_back({"exec", dialog.windowTitle().toStdString(), ""});
    if (on_exec) return on_exec(dialog);
    return exec_result;
  }

  QString get_existing_directory(QWidget*, const QString& caption, const QString& dir,
                                 bool native) override {
    take_the_activation();
    calls.push_back({"folder", caption.toStdString(), dir.toStdString()});
    folder_native.push_back(native);
    if (folders.empty()) return {};
    const QString f = folders.front();
    folders.pop_front();
    return f;
  }

  QString open_file_name(QWidget*, const QString& caption, const QString& dir,
                         const QString& filter, QFileDialog::Options) override {
    take_the_activation();
    calls.push_back({"open", caption.toStdString(), dir.toStdString()});
    file_filters.push_back(filter.toStdString());
    if (files.empty()) return {};
    const QString f = files.front();
    files.pop_front();
    return f;
  }

  // Answered from the same list as the open chooser.
  QString save_file_name(QWidget*, const QString& caption, const QString& dir,
                         const QString& filter, QFileDialog::Options) override {
    take_the_activation();
    calls.push_back({"save", caption.toStdString(), dir.toStdString()});
    file_filters.push_back(filter.toStdString());
    if (files.empty()) return {};
    const QString f = files.front();
    files.pop_front();
    return f;
  }

  QColor color(QWidget*, const QColor& initial, const QString& title) override {
    take_the_activation();
    calls.push_back({"color", title.toStdString(), initial.name().toStdString()});
    if (colors.empty()) return {};
    const QColor c = colors.front();
    colors.pop_front();
    return c;
  }

  std::optional<QString> get_text(QWidget*, const QString& title, const QString& label,
                                  QLineEdit::EchoMode echo) override {
    take_the_activation();
    calls.push_back({"text", title.toStdString(), label.toStdString()});
    text_echo.push_back(echo);
    if (texts.empty()) return std::nullopt;
    const std::optional<QString> t = texts.front();
    texts.pop_front();
    return t;
  }

  // When set, each box and chooser does what a platform's own dialog may
  // do: it takes the activation and, closing, leaves no window active.
  bool dialogs_take_the_activation = false;
  void take_the_activation() const {
    if (!dialogs_take_the_activation) return;
    QWidget dialog;
    dialog.show();
    dialog.activateWindow();
    (void)QTest::qWaitForWindowActive(&dialog);
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.kind);
    return out;
  }

  std::vector<Call> calls;
  std::deque<QMessageBox::StandardButton> answers;
  int exec_result = QDialog::Rejected;
  std::function<int(QDialog&)> on_exec;
  // Answers of the folder dialog, in order; none left: cancelled.
  std::deque<QString> folders;
  std::vector<bool> folder_native;
  // Answers of the file choosers (open and save), in order; none left:
  // cancelled.
  std::deque<QString> files;
  std::vector<std::string> file_filters;
  // Answers of the text prompt, in order (nullopt: cancelled); none left:
  // cancelled.
  std::deque<std::optional<QString>> texts;
  std::vector<QLineEdit::EchoMode> text_echo;
  // Answers of the colour chooser, in order; none left: cancelled.
  std::deque<QColor> colors;
};

// Points the resource lookup at a folder of the test's own while it lives.
class ScopedResourceFolder {
 public:
  explicit ScopedResourceFolder(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("VERDEXA_RESOURCE_DIR")) old_ = old;
    setenv("VERDEXA_RESOURCE_DIR", dir.c_str(), 1);
  }
  ~ScopedResourceFolder() {
    if (old_.empty()) {
      unsetenv("VERDEXA_RESOURCE_DIR");
    } else {
      setenv("VERDEXA_RESOURCE_DIR", old_.c_str(), 1);
    }
  }
  ScopedResourceFolder(const ScopedResourceFolder&) = delete;
  ScopedResourceFolder& operator=(const ScopedResourceFolder&) = delete;

 private:
  std::string old_;
};

}  // namespace vx::test

#pragma once
// Every question and message box of the shell goes through one Prompter, so
// tests can answer them without a modal loop. Texts are shown as plain text
// unless a method says otherwise. (A new call is forwarded, with the focus
// return, by the prompter() of prompter.cpp.)
#include <QColor>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <optional>

class QDialog;
class QWidget;

namespace vx {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title,
                                               const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton default_button);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  virtual void critical(QWidget* parent, const QString& title, const QString& text);
  virtual void information(QWidget* parent, const QString& title, const QString& text);
  // The standard about box; `text` is rich text.
  virtual void about(QWidget* parent, const QString& title, const QString& text);
  // Runs a dialog modally and returns its result code.
  virtual int exec(QDialog& dialog);
  // Asks for a folder (folders only), starting in `dir`: the platform's own
  // dialog when `native`, else Qt's. The empty text when cancelled.
  virtual QString get_existing_directory(QWidget* parent, const QString& caption,
                                         const QString& dir, bool native);
  // A file to open or to save to; the empty text when cancelled.
  virtual QString open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QFileDialog::Options options = {});
  virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QFileDialog::Options options = {});
  // A line of text from the standard input dialog, typed with `echo` (for
  // example masked for a password); nullopt when cancelled.
  virtual std::optional<QString> get_text(QWidget* parent, const QString& title,
                                          const QString& label, QLineEdit::EchoMode echo);
  // The standard colour chooser; an invalid colour when cancelled.
  virtual QColor color(QWidget* parent, const QColor& initial, const QString& title);
};

// Puts the text of `box` (as it is set) into a pane that scrolls when it is
// too tall to leave the box and its buttons on the screen; nothing changes
// for a text that fits.
void scroll_long_text(QMessageBox& box);

// The prompter in force (the real one unless a test installed its own).
// After each of its calls the window that was active is active again, with
// the focus on the control that had it.
Prompter& prompter();

// Installs `p` while it lives.
class ScopedPrompter {
 public:
  explicit ScopedPrompter(Prompter& p);
  ~ScopedPrompter();
  ScopedPrompter(const ScopedPrompter&) = delete;
  ScopedPrompter& operator=(const ScopedPrompter&) = delete;

 private:
  Prompter* previous_;
};

}  // namespace vx

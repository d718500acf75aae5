#include "ui/shell/prompter.h"

#include "ui/qt_bindings.h"

namespace vx {

namespace {

Prompter& real_prompter() {
  static Prompter p;
  return p;
}
Prompter* current = nullptr;

QMessageBox::StandardButton run_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(default_button);
  box.setAccessibleName(title);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QMessageBox::StandardButton Prompter::question(QWidget* parent, const QString& title,
                                               const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton default_button) {
  return run_box(QMessageBox::Question, parent, title, text, buttons, default_button);
}

void Prompter::warning(QWidget* parent, const QString& title, const QString& text) {
  run_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void Prompter::critical(QWidget* parent, const QString& title, const QString& text) {
  run_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void Prompter::information(QWidget* parent, const QString& title, const QString& text) {
  run_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void Prompter::about(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::about(parent, title, text);
}

int Prompter::exec(QDialog& dialog) { return dialog.exec(); }

QString Prompter::get_existing_directory(QWidget* parent, const QString& caption,
                                         const QString& dir, bool native) {
  QFileDialog::Options options = QFileDialog::ShowDirsOnly;
  if (!native) options |= QFileDialog::DontUseNativeDialog;
  return QFileDialog::getExistingDirectory(parent, caption, dir, options);
}

QString Prompter::open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QFileDialog::Options options) {
  return QFileDialog::getOpenFileName(parent, caption, dir, filter, nullptr, options);
}

QString Prompter::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QFileDialog::Options options) {
  return QFileDialog::getSaveFileName(parent, caption, dir, filter, nullptr, options);
}

std::optional<QString> Prompter::get_text(QWidget* parent, const QString& title,
                                          const QString& label, QLineEdit::EchoMode echo) {
  bool ok = false;
  const QString text = QInputDialog::getText(parent, title, label, echo, QString(), &ok);
  if (!ok) return std::nullopt;
  return text;
}

QColor Prompter::color(QWidget* parent, const QColor& initial, const QString& title) {
  return QColorDialog::getColor(initial, parent, title);
}

Prompter& prompter() { return current ? *current : real_prompter(); }

ScopedPrompter::ScopedPrompter(Prompter& p) : previous_(current) { current = &p; }
ScopedPrompter::~ScopedPrompter() { current = previous_; }

}  // namespace vx

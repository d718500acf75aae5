#include "ui/shell/prompter.h"

#include <QFileInfo>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QWindow>
#include <algorithm>

#include "ui/qt_bindings.h"

namespace vx {

namespace {

Prompter& real_prompter() {
  static Prompter p;
  return p;
}
Prompter* current = nullptr;

Prompter& installed() { return current ? *current : real_prompter(); }

// Whether the display's keyboard focus is on `window`, as Qt's window layer
// heard it.
bool focused_on_display(const QWidget& window) {
  const QWindow* handle = window.windowHandle();
  return handle && QGuiApplication::focusWindow() == handle;
}

// Brings QApplication's active window in line with the display's focus on
// `window`. The window manager's focus events for the window can reach Qt
// while the closing dialog's last popup (a file dialog's completer) is
// still open, and an activation in popup mode is dropped: the display's
// focus is on the window, QGuiApplication's too, yet QApplication has no
// active window and keys move nothing.
void align_active_window(QWidget& window) {
  if (QApplication::activeWindow() != &window) QApplication::setActiveWindow(&window);
}

// For a moment after a dialog closed, QApplication's active window follows
// the window manager's late focus events for the window that opened it; the
// focus goes back to `control` when no widget has it. It only follows the
// display: it never asks for the activation, so that a user who moved on
// to another program keeps it. Ends early once another window or dialog of
// the program takes the keyboard.
class ActivationKeeper : public QObject {
 public:
  static constexpr int kKeepMs = 1500;

  ActivationKeeper(QWidget& window, QWidget* control)
      : QObject(&window), window_(&window), control_(control) {
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &ActivationKeeper::keep_soon);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &ActivationKeeper::keep_soon);
    window.installEventFilter(this);
    keep_soon();
    QTimer::singleShot(kKeepMs, this, &QObject::deleteLater);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ &&
        (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::WindowActivate)) {
      keep_soon();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void keep_soon() {
    QTimer::singleShot(0, this, [this] { keep(); });
  }
  void keep() {
    QWidget* window = window_.data();
    if (!window || !window->isVisible()) return;
    // An open menu or popup has the keyboard.
    if (QApplication::activePopupWidget()) return;
    // Another dialog or window of the program is where the user is now.
    QWidget* modal = QApplication::activeModalWidget();
    QWindow* focus = QGuiApplication::focusWindow();
    if ((modal && modal != window) || (focus && focus != window->windowHandle())) {
      deleteLater();
      return;
    }
    // No focus window: the keyboard is with another program, or on its way.
    if (!focused_on_display(*window)) return;
    align_active_window(*window);
    QWidget* control = control_.data();
    if (!QApplication::focusWidget() && control && control->window() == window &&
        control->isVisible() && control->isEnabled()) {
      control->setFocus(Qt::OtherFocusReason);
    }
  }

  QPointer<QWidget> window_;
  QPointer<QWidget> control_;
};

// After a dialog, the window that opened it is active again, with the focus
// on the control that had it. Only then, as the dialog closes, is the window
// manager asked for the activation (a platform's own dialog may leave no
// window of the program active).
class FocusReturn {
 public:
  FocusReturn()
      : control_(QApplication::focusWidget()),
        window_(control_ ? control_->window() : QApplication::activeWindow()) {}
  ~FocusReturn() {
    QWidget* window = window_.data();
    if (!window || !window->isVisible()) return;
    if (focused_on_display(*window)) {
      align_active_window(*window);
    } else {
      window->activateWindow();
    }
    QWidget* control = control_.data();
    const bool usable =
        control && control->window() == window && control->isVisible() && control->isEnabled();
    if (usable) control->setFocus(Qt::OtherFocusReason);
    new ActivationKeeper(*window, usable ? control : nullptr);
  }
  FocusReturn(const FocusReturn&) = delete;
  FocusReturn& operator=(const FocusReturn&) = delete;

 private:
  QPointer<QWidget> control_;
  QPointer<QWidget> window_;
};

// Every call reaches the prompter in force and gives the focus back after.
class FocusReturningPrompter : public Prompter {
 public:
  QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton default_button) override {
    FocusReturn back;
    return installed().question(parent, title, text, buttons, default_button);
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    FocusReturn back;
    installed().warning(parent, title, text);
  }
  void critical(QWidget* parent, const QString& title, const QString& text) override {
    FocusReturn back;
    installed().critical(parent, title, text);
  }
  void information(QWidget* parent, const QString& title, const QString& text) override {
    FocusReturn back;
    installed().information(parent, title, text);
  }
  void about(QWidget* parent, const QString& title, const QString& text) override {
    FocusReturn back;
    installed().about(parent, title, text);
  }
  int exec(QDialog& dialog) override {
    FocusReturn back;
    return installed().exec(dialog);
  }
  QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir,
                                 bool native) override {
    FocusReturn back;
    return installed().get_existing_directory(parent, caption, dir, native);
  }
  QString open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter, QFileDialog::Options options) override {
    FocusReturn back;
    return installed().open_file_name(parent, caption, dir, filter, options);
  }
  QString save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter, QFileDialog::Options options) override {
    FocusReturn back;
    return installed().save_file_name(parent, caption, dir, filter, options);
  }
  std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                  QLineEdit::EchoMode echo) override {
    FocusReturn back;
    return installed().get_text(parent, title, label, echo);
  }
  QColor color(QWidget* parent, const QColor& initial, const QString& title) override {
    FocusReturn back;
    return installed().color(parent, initial, title);
  }
};

// The popups still open when a modal dialog is done are its own: the
// windows under it took no input. Qt leaves a file dialog's name completer
// open when Enter accepts the dialog, holding the keyboard until the dialog
// is destroyed, and taking a file dialog down can take a while (it stores
// its state in a settings file another program may be writing). The keys
// typed meanwhile went to the completer and were lost. They are closed with
// the dialog, and the display told at once.
void close_leftover_popups() {
  bool closed = false;
  while (QWidget* popup = QApplication::activePopupWidget()) {
    popup->close();
    closed = true;
  }
  if (closed) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Runs a file dialog as QFileDialog's static functions do: the local path
// chosen, the empty text when cancelled.
QString run_file_dialog(QWidget* parent, const QString& caption, const QString& dir,
                        const QString& filter, QFileDialog::FileMode mode,
                        QFileDialog::AcceptMode accept, QFileDialog::Options options) {
  QFileDialog dialog(parent, caption, dir, filter);
  dialog.setFileMode(mode);
  dialog.setOptions(options);
  // A start naming a file selects it in its folder.
  const QFileInfo start(dir);
  if (!dir.isEmpty() && !start.isDir()) dialog.selectFile(start.fileName());
  dialog.setSupportedSchemes({QStringLiteral("file")});
  dialog.setAcceptMode(accept);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  close_leftover_popups();
  if (!accepted) return QString();
  const QUrl url = dialog.selectedUrls().value(0);
  return url.isLocalFile() || url.isEmpty() ? url.toLocalFile() : url.toString();
}

// Beside its title, a title bar holds the window's icon and its buttons.
constexpr int kTitleBarRoom = 160;

// The width a box needs for its whole title in a title bar (whose font the
// window manager chooses: the application's, bold, stands in for it).
int title_width(const QString& title) {
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + kTitleBarRoom;
}

QMessageBox::StandardButton run_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(default_button);
  box.setAccessibleName(title);
  scroll_long_text(box);
  // A message box sizes itself to its layout: a row as wide as the title.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(title_width(title), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void scroll_long_text(QMessageBox& box) {
  auto* label = box.findChild<QLabel*>("qt_msgbox_label");
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!label || !grid || grid->indexOf(label) < 0) return;
  const QWidget* near = box.parentWidget() ? box.parentWidget() : &box;
  const QScreen* screen = near->screen() ? near->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect room = screen->availableGeometry();
  // As wide as a message box wraps its text; half the screen's height at
  // most, which leaves room for the icon, the buttons and the frame.
  const int width = std::min(label->sizeHint().width(), std::min(room.width() / 2, 500));
  const int height = room.height() / 2;
  const bool wrapped = label->wordWrap();
  label->setWordWrap(true);
  if (label->heightForWidth(width) <= height) {
    label->setWordWrap(wrapped);
    return;
  }
  int row = 0, column = 0, rows = 0, columns = 0;
  grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
  grid->removeWidget(label);
  auto* pane = new QScrollArea(&box);
  pane->setObjectName("message_text_pane");
  pane->setFrameShape(QFrame::NoFrame);
  pane->setWidgetResizable(true);
  pane->setWidget(label);
  pane->setMinimumSize(width + pane->verticalScrollBar()->sizeHint().width(), height);
  grid->addWidget(pane, row, column, rows, columns);
}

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
  return run_file_dialog(parent, caption, dir, QString(), QFileDialog::Directory,
                         QFileDialog::AcceptOpen, options);
}

QString Prompter::open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QFileDialog::Options options) {
  return run_file_dialog(parent, caption, dir, filter, QFileDialog::ExistingFile,
                         QFileDialog::AcceptOpen, options);
}

QString Prompter::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QFileDialog::Options options) {
  return run_file_dialog(parent, caption, dir, filter, QFileDialog::AnyFile,
                         QFileDialog::AcceptSave, options);
}

std::optional<QString> Prompter::get_text(QWidget* parent, const QString& title,
                                          const QString& label, QLineEdit::EchoMode echo) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setTextEchoMode(echo);
  dialog.setAccessibleName(title);
  const QSize hint = dialog.sizeHint();
  dialog.resize(std::max(hint.width(), title_width(title)), hint.height());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

QColor Prompter::color(QWidget* parent, const QColor& initial, const QString& title) {
  return QColorDialog::getColor(initial, parent, title);
}

Prompter& prompter() {
  static FocusReturningPrompter p;
  return p;
}

ScopedPrompter::ScopedPrompter(Prompter& p) : previous_(current) { current = &p; }
ScopedPrompter::~ScopedPrompter() { current = previous_; }

}  // namespace vx

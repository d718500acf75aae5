/*
 * Puts a settings form behind a password prompt and moves its values to and from the configuration
 * store. The constructor builds the widgets with the form hidden and asks for the password
 * straight away; a match sets `authenticated`, which shows the form, fills it and lets OK save it.
 * The stored password comes from helpers that look in the user's store first and the system store
 * second, and that give back either the text to compare with or a reason to display. Because both
 * stores are read again on each attempt, the Authenticate button can succeed once an administrator
 * has changed them. Failed writes come back as results, not as exceptions, and on OK they keep the
 * dialog open.
 */
#include "ui/dialogs/settings_dialog.h"

#include <QKeyEvent>
#include <QScreen>
#include <QStringDecoder>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "config/password_digest.h"
#include "config/platform/config_backend.h"
#include "config/settings_store.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "ui/qt_bindings.h"
#include "ui/shell/prompter.h"
#include "ui/widgets/ui_widgets_kit.h"

namespace vx {

namespace {

// Return or Enter in a field runs the field's own action instead of the
// dialog's default button, so a typed new password is never dropped by OK.
class ReturnKeyAction : public QObject {
 public:
  // The parent owns the filter, so both go together. Constructing it does not install it: the
  // caller still has to pass it to installEventFilter.
  ReturnKeyAction(QObject* parent, std::function<void()> action)
      : QObject(parent), action_(std::move(action)) {}

 protected:
  // Runs before the watched field sees the event. Returning true ends delivery, so neither the
  // field nor the dialog's default button gets the key press; other events take the normal path.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Qt reports the main key as Key_Return and the one on the numeric keypad as Key_Enter, so
      // both have to be tested.
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        action_();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> action_;
};

// The same key name is looked up in the user's store and in the system store, and new digests are
// written under it.
constexpr const char* kPasswordKey = "config_password";
// These texts are both the combo's items and the stored values: saving writes currentText and
// loading looks for an exact match. If one is renamed, a value stored under the old name falls
// back to INFO.
const char* const kLogLevels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// "color: <colour>; " and the rest of a style sheet, the colour made
// readable on the dialog's background.
QString color_style(const BrenlowColor& color, const char* rest) {
  // `rest` follows the colour's semicolon, so it has to be made of whole declarations, such as
  // "font-weight: bold;".
  return qs("color: " + readable_text(color, {BrenlowColors::DARK_GRAY}) + "; " + rest);
}

std::string home_path() { return QDir::homePath().toStdString(); }

// A stored value as the text it holds.
QString stored_text(const char* key, const std::string& dflt) {
  return qs(text::str(config_get(key, Value(dflt))));
}

bool native_dialogs_stored() {
  // Case is ignored, so "True" and "TRUE" both mean on. Other texts, "1" and "yes" included, mean
  // off, and with nothing stored the default "True" applies.
  return text::lower(text::str(config_get("use_native_dialogs", Value("True")))) == "true";
}

bool is_utf8(std::string_view bytes) {
  // Stateless makes a sequence cut off at the end of the bytes count as an error; otherwise the
  // decoder would keep it and wait for more input.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() gives a lazy object; the conversion to QString is what runs the decoder. Without this
  // assignment hasError() would have nothing to report.
  const QString decoded =
      decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !decoder.hasError();
}

// Strips spaces and tabs at both ends and returns a view into `s`, whose characters must outlive
// the result. For "  ab " the first kept index is 2 and the last 3, so substr(2, 2) gives "ab"; a
// text of blanks alone gives an empty view.
std::string_view without_blanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The digest a line of the installation's store holds, when it holds one:
// copied from a user's store it may keep the quotes QSettings writes around
// a digest and blanks around them.
std::optional<std::string> digest_as_written(std::string_view text) {
  std::string_view digest = without_blanks(text);
  // Takes off one pair of quotes, then the blanks inside it. The size test leaves out a lone
  // quote, which is both front and back, and an empty pair.
  if (digest.size() > 2 && digest.front() == '"' && digest.back() == '"') {
    digest = without_blanks(digest.substr(1, digest.size() - 2));
  }
  // The stripped form counts only when it is a digest. For other texts the caller keeps the
  // original, because quotes and blanks may belong to a password written in clear.
  if (is_password_digest(digest)) return std::string(digest);
  return std::nullopt;
}

platform::SettingsLocation system_store_location() {
  return platform::system_config_settings_location(get_system_config().app_name);
}

// Why the initial password cannot be read: the installation's store at
// `path` and what is wrong with it.
QString initial_password_unreadable(const std::string& path, const char* what) {
  // `what` continues the sentence after the path, so it starts with a verb, as in "is not UTF-8
  // text."
  return "The initial configuration password cannot be read: the system configuration file\n" +
         qs(path) + "\n" + what;
}

// The file could not be read (`cause`: "cannot be read: Permission denied",
// "is larger than 1 MB").
QString unreadable_problem(const std::string& cause) {
  // The shift by 20 turns bytes into whole megabytes: 1048576 becomes 1. The temporary string
  // behind c_str() lives until the call returns, by which time its text is part of the QString.
  return initial_password_unreadable(
      system_store_location().path, (cause + ". An administrator makes it a text file of at most " +
                                     std::to_string(kMaxIniTextBytes >> 20) +
                                     " MB that every user can read, then press Authenticate.")
                                        .c_str());
}

// The installation's store as a file: what keeps its initial password from
// being read, said plainly; nullopt when nothing does.
std::optional<QString> system_file_problem() {
  const platform::SettingsLocation where = system_store_location();
  // A native store, such as the registry, has no file to examine.
  if (where.native) return std::nullopt;
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::status(where.path, ec).type();
  // A missing file is no problem here; it means that no initial password is set, and the user then
  // gets the setup hint. This test comes before the one on `ec`, since the lookup may set `ec` for
  // a missing file too.
  if (type == std::filesystem::file_type::not_found) return std::nullopt;
  if (!ec && type == std::filesystem::file_type::regular) return std::nullopt;
  // Not looked at (a folder on the way the user cannot enter): no type known.
  if (ec) return unreadable_problem("cannot be read: " + ec.message());
  return initial_password_unreadable(
      where.path,
      "is not a regular file. An administrator replaces it by a text file, then press "
      "Authenticate.");
}

QString not_utf8_problem() {
  return initial_password_unreadable(
      system_store_location().path,
      "is not UTF-8 text. An administrator saves it as UTF-8, then press Authenticate.");
}

// The password entries are checked against, as stored: the user's own, else
// the installation's initial one, exactly as the administrator wrote it (a
// digest without the quotes and blanks around it); nullopt when neither is
// set. `problem`: why the installation's one cannot be read.
std::optional<std::string> stored_password(std::optional<QString>& problem) {
  // Clears the reason left by an earlier call, so that an empty `problem` beside an empty result
  // reliably means that no password is set.
  problem.reset();
  std::optional<std::string> text = get_config().get_text(kPasswordKey);
  // An empty entry in the user's store counts as none, so the installation's password applies
  // again.
  if (!text || text->empty()) {
    // Assigns and tests in one step: a reason fills the out-parameter and ends the lookup before
    // the file is read.
    if ((problem = system_file_problem())) return std::nullopt;
    std::string failure;
    text = get_system_config().get_text_as_written(kPasswordKey, &failure);
    // A non-empty `failure` means the read itself went wrong, which has to be told apart from a
    // store that simply lacks the key.
    if (!failure.empty()) {
      problem = unreadable_problem(failure);
      return std::nullopt;
    }
    // The typed entry is compared as UTF-8 bytes, so a file in another encoding could not match:
    // an e with acute accent is the single byte E9 in Latin-1 but C3 A9 when typed.
    if (text && !is_utf8(*text)) {
      problem = not_utf8_problem();
      return std::nullopt;
    }
    if (text) {
      if (std::optional<std::string> digest = digest_as_written(*text)) text = std::move(digest);
    }
  }
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// Stores a digest of `password`; the reason when that failed.
std::optional<std::string> store_password_digest(const std::string& password) {
  // The result is the reverse of a success flag: nullopt means stored, a text says why not. A
  // refused write and an exception both end as such a text, so callers need no try block.
  try {
    if (config_set(kPasswordKey, Value(make_password_digest(password)))) return std::nullopt;
    return "the configuration store could not be written";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// Builds the text for the kind of store in use: a registry value for a native one, a line in the
// [General] section for a file. Both variants end just before the path, which is added afterwards.
QString config_password_setup_hint() {
  const platform::SettingsLocation where = system_store_location();
  const QString place = where.native
                            ? "the string value \"config_password\" under the registry key:\n"
                            : "a line \"config_password=\" followed by the password, exactly as "
                              "it is to be typed, in the [General] section of:\n";
  return "No configuration password has been set, so the settings cannot be opened.\n\n"
         "An administrator sets the initial password as " +
         place + qs(where.path) + "\n\nThen press Authenticate.";
}

SimpleConfigDialog::SimpleConfigDialog(QWidget* parent) : QDialog(parent) {
  authenticated = false;
  setWindowTitle("Verdexa Configuration");
  setAccessibleName("Verdexa Configuration");
  setModal(true);
  resize(600, 300);
  // The widgets must exist before the password is asked for, because authenticate_user() writes to
  // the labels and shows the form. The prompt is answered inside the constructor, so
  // `authenticated` is already settled when it returns.
  setup_ui();
  authenticate_user();
}

void SimpleConfigDialog::setup_ui() {
  auto* layout = new QVBoxLayout(this);

  auto* header = new QLabel("Verdexa Configuration", this);
  header->setFont(QFont("Arial", 12, QFont::Bold));
  header->setAlignment(Qt::AlignCenter);
  layout->addWidget(header);

  auth_label = new QLabel(this);
  auth_label->setStyleSheet(color_style(BrenlowColors::RED, "font-weight: bold;"));
  auth_label->setAccessibleName("Authentication status");
  set_auth_text("Authentication Required");
  layout->addWidget(auth_label);

  setup_hint_label = new QLabel(this);
  // The hint contains file paths and system messages; as plain text, characters such as "<" or "&"
  // in them are shown and not taken for markup.
  setup_hint_label->setTextFormat(Qt::PlainText);
  setup_hint_label->setWordWrap(true);
  setup_hint_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setup_hint_label->setAccessibleName("How to set a configuration password");
  setup_hint_label->hide();
  layout->addWidget(setup_hint_label);

  main_widget = new QGroupBox("Settings", this);
  main_widget->setAccessibleName("Settings");
  main_widget->hide();
  // Uses main_widget as the parent of the form, so it has to come after its creation.
  setup_main_content();
  layout->addWidget(main_widget);

  auto* row = new QHBoxLayout();
  auth_button = new QPushButton("Authenticate", this);
  connect(auth_button, &QPushButton::clicked, this, [this] { authenticate_user(); });
  row->addWidget(auth_button);
  row->addStretch();
  button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(button_box, &QDialogButtonBox::accepted, this, &SimpleConfigDialog::accept);
  // Cancel goes straight to reject() and drops edits to the folders and the log level. A changed
  // password or native-dialog flag is stored by then and stays.
  connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  row->addWidget(button_box);
  layout->addLayout(row);
}

void SimpleConfigDialog::setup_main_content() {
  auto* form = new QFormLayout(main_widget);

  const auto folder_row = [&](const char* label, const char* placeholder, const char* name,
                              void (SimpleConfigDialog::*browse)()) {
    auto* row = new QHBoxLayout();
    auto* edit = new QLineEdit(main_widget);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(name);
    auto* button = new QPushButton("Browse...", main_widget);
    button->setAccessibleName(QString("Browse for the ") + name);
    // This lambda runs long after folder_row has returned, so it copies the member pointer
    // `browse` instead of holding a reference to the parameter.
    connect(button, &QPushButton::clicked, this, [this, browse] { (this->*browse)(); });
    row->addWidget(edit);
    row->addWidget(button);
    form->addRow(label, row);
    return edit;
  };
  input_folder_edit = folder_row("Default Input Folder:", "Select default input data folder...",
                                 "default input folder", &SimpleConfigDialog::browse_input_folder);
  results_folder_edit =
      folder_row("Default Results Folder:", "Select default results folder...",
                 "default results folder", &SimpleConfigDialog::browse_results_folder);

  use_native_dialogs_checkbox = new QCheckBox(main_widget);
  use_native_dialogs_checkbox->setAccessibleName("Use native file/folder dialogs");
  const QString native_tip =
      "Toggle between native Windows dialogs and simple QT dialogs for file/folder selection. "
      "Sometimes native dialogs can be slow to load especially on machines with many network "
      "drives. Unchecking this will use simpler dialogs that load faster but have a more basic "
      "interface.";
  use_native_dialogs_checkbox->setToolTip(native_tip);
#ifndef _WIN32
  // What a reader hears names this system's dialogs, not Windows'.
  use_native_dialogs_checkbox->setAccessibleDescription(
      QString(native_tip).replace("native Windows dialogs", "the system's native dialogs"));
#endif
  // Set before the change is connected: building the form writes nothing.
  use_native_dialogs_checkbox->setChecked(native_dialogs_stored());
  // From here on a change of the tick is written to the store at once, without waiting for OK.
  connect(use_native_dialogs_checkbox, &QCheckBox::stateChanged, this,
          &SimpleConfigDialog::toggle_native_dialogs);
  form->addRow("Use native file/folder dialogs:", use_native_dialogs_checkbox);

  log_level_combo = new QComboBox(main_widget);
  for (const char* level : kLogLevels) log_level_combo->addItem(level);
  log_level_combo->setToolTip("Select minimum log level to display in log viewer");
  set_combo_box_name(log_level_combo, "Log level filter");
  form->addRow("Log Level Filter:", log_level_combo);

  auto* password_row = new QHBoxLayout();
  password_edit = new QLineEdit(main_widget);
  password_edit->setEchoMode(QLineEdit::Password);
  password_edit->setPlaceholderText("Enter new password to change...");
  password_edit->setAccessibleName("New configuration password");
  set_password_button = new QPushButton("Set Password", main_widget);
  connect(set_password_button, &QPushButton::clicked, this, [this] { change_password(); });
  // Gives Return in the field the same effect as the Set Password button. The field is the
  // filter's parent and so deletes it.
  password_edit->installEventFilter(
      new ReturnKeyAction(password_edit, [this] { change_password(); }));
  password_row->addWidget(password_edit);
  password_row->addWidget(set_password_button);
  form->addRow("Configuration Password:", password_row);

  current_pass_label = new QLabel(main_widget);
  current_pass_label->setStyleSheet(color_style(BrenlowColors::GRAY, "font-style: italic;"));
  current_pass_label->setAccessibleName("Current configuration password");
  form->addRow("", current_pass_label);
  update_password_label();
}

// Places the dialog by hand over its parent's top-level window or, without a parent, in the middle
// of its own screen. Leaves the position alone when no screen is known.
void SimpleConfigDialog::centre_over_asking_window() {
  const QWidget* asker = parentWidget() ? parentWidget()->window() : nullptr;
  QScreen* on = asker ? asker->screen() : screen();
  if (!on) return;
  // The available geometry leaves out areas such as the task bar, so the dialog is not placed
  // beneath them.
  const QRect room = on->availableGeometry();
  QRect frame(QPoint(), size());
  frame.moveCenter(asker ? asker->frameGeometry().center() : room.center());
  // Kept on the screen, as Qt keeps a dialog it places itself.
  frame.moveLeft(std::max(room.left(), std::min(frame.left(), room.right() - frame.width())));
  // The outer max decides when the dialog does not fit. With a room from 0 to 767 and a frame 900
  // high, min gives at most -133 and max lifts it to 0, so the top edge stays in view. The
  // horizontal clamp works alike.
  frame.moveTop(std::max(room.top(), std::min(frame.top(), room.bottom() - frame.height())));
  move(frame.topLeft());
}

// The labels' texts are read by assistive technology too, beside their
// fixed names.
void SimpleConfigDialog::set_auth_text(const QString& text) {
  auth_label->setText(text);
  auth_label->setAccessibleDescription(text);
}

void SimpleConfigDialog::show_setup_hint(const QString& text) {
  setup_hint_label->setText(text);
  setup_hint_label->setAccessibleDescription(text);
  setup_hint_label->setVisible(!text.isEmpty());
}

// One attempt at unlocking. Each early return leaves the form hidden and the Authenticate button
// in place, so the user can try again.
void SimpleConfigDialog::authenticate_user() {
  // The prompt and its boxes open over this dialog, which has no place of
  // its own yet when it asks before it is shown.
  if (!isVisible()) centre_over_asking_window();
  std::optional<QString> problem;
  const std::optional<std::string> stored = stored_password(problem);
  if (!stored) {
    if (problem) {
      logger.warning("SimpleConfigDialog: " + problem->toStdString());
    } else {
      logger.warning("SimpleConfigDialog: No configuration password is set");
    }
    // A specific reason goes before the general setup hint, which is for the case where no
    // password is set at all.
    show_setup_hint(problem.value_or(config_password_setup_hint()));
    return;
  }
  // Removes a hint left by an earlier attempt, now that there is a password to check against.
  show_setup_hint(QString());
  const std::optional<QString> entry = prompter().get_text(
      this, "Configuration Access", "Enter configuration password:", QLineEdit::Password);
  // A cancelled prompt and an empty entry end the attempt without a warning or a log line.
  if (!entry || entry->isEmpty()) return;

  const std::string typed = entry->toStdString();
  const StoredPasswordMatch match = match_stored_password(typed, *stored);
  if (match == StoredPasswordMatch::no_match) {
    logger.warning("SimpleConfigDialog: Authentication failed - invalid password");
    prompter().warning(this, "Authentication Failed", "Invalid password!");
    return;
  }
  logger.debug("SimpleConfigDialog: User authenticated successfully");
  // An initial password the administrator wrote in clear comes this way too. If storing the digest
  // fails, that is logged and the unlock goes on, since the entry did match.
  if (match == StoredPasswordMatch::clear_text) {
    // A password an older store kept in clear: from now on only its digest.
    if (const auto failure = store_password_digest(typed)) {
      logger.warning(
          "SimpleConfigDialog: Could not store the configuration password as a digest - " +
          *failure);
    } else {
      logger.info("SimpleConfigDialog: Configuration password stored as a digest");
    }
  }
  // Has to be set before load_config_values(), which returns at once while it is false.
  authenticated = true;
  set_auth_text("Authenticated Successfully");
  // The palette's mid green: its dark green is not readable on the dark theme.
  auth_label->setStyleSheet(color_style(BrenlowColors::MID_GREEN, "font-weight: bold;"));
  main_widget->show();
  auth_button->hide();
  load_config_values();
}

void SimpleConfigDialog::load_config_values() {
  if (!authenticated) return;
  input_folder_edit->setText(stored_text("default_input_folder", home_path()));
  results_folder_edit->setText(stored_text("default_results_folder", home_path()));
  // Fires toggle_native_dialogs() only if the stored flag has changed since the form was built;
  // the value written back is then the one just read.
  use_native_dialogs_checkbox->setChecked(native_dialogs_stored());
  int level = log_level_combo->findText(stored_text("log_level_filter", "INFO"), Qt::MatchExactly);
  // A level that is not one of the four shows the default.
  if (level < 0) level = log_level_combo->findText("INFO", Qt::MatchExactly);
  log_level_combo->setCurrentIndex(level);
}

QStringList SimpleConfigDialog::save_config_values() {
  // While locked this returns the same empty list as a full success, so accept() tests
  // `authenticated` itself before calling it.
  if (!authenticated) return {};
  QStringList failed;
  // The writes are independent: one that fails adds its label to the list and the remaining ones
  // are still tried.
  const auto store = [&](const char* key, const QString& value, const char* label) {
    if (!config_set(key, Value(value.toStdString()))) failed.push_back(label);
  };
  store("default_input_folder", input_folder_edit->text(), "Default Input Folder");
  store("default_results_folder", results_folder_edit->text(), "Default Results Folder");
  store("log_level_filter", log_level_combo->currentText(), "Log Level Filter");
  store("use_native_dialogs", use_native_dialogs_checkbox->isChecked() ? "True" : "False",
        "Use native file/folder dialogs");
  if (failed.empty()) {
    logger.info("SimpleConfigDialog: Configuration values saved");
  } else {
    logger.error("SimpleConfigDialog: Configuration values not saved - could not store " +
                 failed.join(", ").toStdString());
  }
  // Whatever was stored is to be read again.
  emit config_changed();
  return failed;
}

void SimpleConfigDialog::change_password() {
  // Blanks at the ends are not part of the new password, so "  abc " is stored as "abc" and must
  // be typed that way at the next unlock.
  const QString password = password_edit->text().trimmed();
  if (password.isEmpty()) {
    prompter().warning(this, "Error", "Please enter a new password!");
    return;
  }
  // Counts code points, not UTF-16 units: two emoji take four units in a QString but count as 2
  // here and are refused.
  if (password.toUcs4().size() < 3) {
    prompter().warning(this, "Error", "Password must be at least 3 characters long!");
    return;
  }
  if (const auto failure = store_password_digest(password.toStdString())) {
    logger.error("SimpleConfigDialog: Configuration password not changed - " + *failure);
    prompter().critical(this, "Error",
                        "The configuration password could not be changed: " + qs(*failure) +
                            ".\n\nThe previous password still applies.");
    return;
  }
  logger.info("SimpleConfigDialog: Configuration password changed");
  prompter().information(this, "Password Changed",
                         "Configuration password has been changed successfully.\n\n"
                         "This password will be required to access configuration settings.");
  // Reached only after a successful write; on failure the typed text stays in the field for
  // another try.
  password_edit->clear();
  update_password_label();
}

void SimpleConfigDialog::update_password_label() {
  // A fixed mask, so the label reveals neither the password nor its length.
  current_pass_label->setText("Current: ********");
}

// Starts from the text in the field, even if unsaved, and from the stored folder when the field is
// empty. The choice goes into the field alone; the store changes on OK.
void SimpleConfigDialog::browse_folder(QLineEdit* edit, const char* key, const QString& title) {
  QString start = edit->text();
  if (start.isEmpty()) start = stored_text(key, home_path());
  // The toolkit's own choice of dialog, whatever use_native_dialogs says.
  const QString folder = prompter().get_existing_directory(this, title, start, true);
  if (!folder.isEmpty()) edit->setText(folder);
}

void SimpleConfigDialog::browse_input_folder() {
  browse_folder(input_folder_edit, "default_input_folder", "Select Default Input Folder");
}

void SimpleConfigDialog::browse_results_folder() {
  browse_folder(results_folder_edit, "default_results_folder", "Select Default Results Folder");
}

// A failed write is logged and the box keeps its new state; OK writes the flag again and reports a
// failure there.
void SimpleConfigDialog::toggle_native_dialogs(int state) {
  const std::string flag = state == Qt::Checked ? "True" : "False";
  if (config_set("use_native_dialogs", Value(flag))) {
    logger.info("SimpleConfigDialog: Set use_native_dialogs to " + flag);
  } else {
    logger.error("SimpleConfigDialog: Could not set use_native_dialogs to " + flag +
                 " - the configuration store could not be written");
  }
}

void SimpleConfigDialog::accept() {
  // Nothing to save while locked, and nothing was: the caller sees Rejected.
  if (!authenticated) {
    QDialog::reject();
    return;
  }
  const QStringList failed = save_config_values();
  // Returning without QDialog::accept() keeps the dialog open with its edits, so the user can
  // press OK again.
  if (!failed.empty()) {
    prompter().critical(this, "Error",
                        "These settings could not be stored: " + failed.join(", ") +
                            ".\n\nThe configuration store could not be written.");
    return;
  }
  prompter().information(this, "Saved", "Configuration saved successfully!");
  QDialog::accept();
}

}  // namespace vx

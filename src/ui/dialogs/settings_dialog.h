#pragma once
// The configuration dialog: default input and results folders, native or
// Qt file dialogs, the log viewer's level filter and the configuration
// password. The settings stay hidden until the password has been entered;
// the constructor asks for it (through the prompter) before the dialog is
// shown.
//
// The password is kept only as a salted digest. Where the user's store
// holds none, the installation's initial password (the administrator's
// "config_password" in the system store) stands in; where there is neither,
// the dialog says how an administrator sets one. A password an older store
// kept in clear matches by its stored text and is stored as a digest on the
// first unlock.
//
// The password and the native-dialog flag are stored when changed; the
// folders and the log level on OK, which closes the dialog only when they
// were stored. OK while locked closes it as rejected.
#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vx {

class SimpleConfigDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SimpleConfigDialog(QWidget* parent = nullptr);

  void setup_ui();
  void setup_main_content();
  // The password guard: asks for the password and unlocks on a match.
  void authenticate_user();
  void load_config_values();
  // Stores the folders, the log level and the native-dialog flag and emits
  // config_changed. The settings (their row labels) that could not be
  // stored; empty when all were.
  QStringList save_config_values();
  void change_password();
  void update_password_label();
  void browse_input_folder();
  void browse_results_folder();
  void toggle_native_dialogs(int state);
  void accept() override;

  bool authenticated = false;
  QLabel* auth_label = nullptr;
  // How to set a password when none is set, or why the installation's
  // cannot be read.
  QLabel* setup_hint_label = nullptr;
  QPushButton* auth_button = nullptr;
  QGroupBox* main_widget = nullptr;
  QDialogButtonBox* button_box = nullptr;
  QLineEdit* input_folder_edit = nullptr;
  QLineEdit* results_folder_edit = nullptr;
  QCheckBox* use_native_dialogs_checkbox = nullptr;
  QComboBox* log_level_combo = nullptr;
  QLineEdit* password_edit = nullptr;
  QPushButton* set_password_button = nullptr;
  QLabel* current_pass_label = nullptr;

 signals:
  void config_changed();

 private:
  void browse_folder(QLineEdit* edit, const char* key, const QString& title);
  // Centred over the window that asked for the dialog (or the screen).
  void centre_over_asking_window();
  // The label's text, also as its accessible description.
  void set_auth_text(const QString& text);
  // The hint shown (hidden when empty).
  void show_setup_hint(const QString& text);
};

// What the dialog says when neither the user's store nor the installation
// holds a configuration password: where an administrator sets one.
QString config_password_setup_hint();

}  // namespace vx
